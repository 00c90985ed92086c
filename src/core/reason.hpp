// The operating system's reason for a failure as the program's messages show it after a
// colon: the system's text with its first letter lower-cased ("open corvane.json:
// permission denied", "dial tcp 127.0.0.1:25566: connection refused").
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace corvane::core {

// The reason for the C library error number errnum (an errno value).
std::string OsReason(int errnum);

// The reason that ec's message gives.
std::string ReasonOf(const boost::system::error_code& ec);

}  // namespace corvane::core
