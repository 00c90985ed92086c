// Systems without a notifying service manager (Windows: its service control manager
// is not told through a socket).
#include "sys/notify.hpp"

namespace corvane::sys {

Status NotifyServiceManager(std::string_view) { return {}; }

}  // namespace corvane::sys
