/*
 * Fetches the system's or Boost's message text and passes it through one shared helper.
 */
#include "core/reason.hpp"

#include <system_error>

namespace corvane::core {

namespace {

std::string lowerFirst(std::string text) {
  // ASCII is compared by hand, so the locale plays no part.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string OsReason(int errnum) { return lowerFirst(std::generic_category().message(errnum)); }

std::string ReasonOf(const boost::system::error_code& ec) { return lowerFirst(ec.message()); }

}  // namespace corvane::core
