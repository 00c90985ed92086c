/*
 * Cuts an address at its last colon once brackets and colons are known to stand only where a
 * bracketed IPv6 literal allows them; the first rule broken decides the error.
 */
#include "core/host_port.hpp"

#include <utility>

namespace corvane::core {

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto fail = [address](std::string_view reason) {
    std::string text = "address ";
    text += address;
    text += ": ";
    text += reason;
    return Error(std::move(text));
  };
  constexpr auto npos = std::string_view::npos;
  const std::size_t lastColon = address.rfind(':');
  // Catches the empty address too, on which front() below would be undefined.
  if (lastColon == npos) return fail("missing port in address");

  std::string_view host;
  std::size_t openFrom = 0;   // where a '[' is no longer allowed
  std::size_t closeFrom = 0;  // where a ']' is no longer allowed
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket: "[::1]:80" has close 4 and lastColon 5,
    // while in "[::1]80" the last colon lies inside the brackets, so the port is missing.
    if (close + 1 != lastColon) {
      return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != npos) return fail("too many colons in address");
  }
  if (address.find('[', openFrom) != npos) return fail("unexpected '[' in address");
  if (address.find(']', closeFrom) != npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

}  // namespace corvane::core
