#include "proxy/refusal.hpp"

namespace corvane::proxy {

std::string_view RefusalReasonName(RefusalReason reason) noexcept {
  switch (reason) {
    case RefusalReason::UnknownHost:
      return "unknown_host";
    case RefusalReason::Full:
      return "full";
    case RefusalReason::Offline:
      return "offline";
    case RefusalReason::PerIPLimit:
      return "per_ip_limit";
    case RefusalReason::RateLimit:
      return "rate_limit";
    case RefusalReason::BadHandshake:
      return "bad_handshake";
    case RefusalReason::Timeout:
      return "timeout";
    case RefusalReason::Denied:
      return "denied";
    case RefusalReason::Maintenance:
      return "maintenance";
    case RefusalReason::Starting:
      return "starting";
  }
  return "unknown";
}

}  // namespace corvane::proxy
