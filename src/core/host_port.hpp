// Splitting "host:port" text, by the rules of the program's address settings.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::core {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // the text after the last colon, not checked
};

// Splits "host:port", "[v6]:port" or ":port". On failure the error text is
//   address <addr>: <reason>
// with reason one of "missing port in address", "missing ']' in address",
// "too many colons in address", "unexpected '[' in address", "unexpected ']' in address".
// Neither part is checked further: an empty host, an empty port and a port that is not a
// number all pass.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace corvane::core
