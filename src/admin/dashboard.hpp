// The dashboard page, compiled into the program from dashboard.html.
#pragma once

#include <string_view>

namespace corvane::admin {

// The bytes of dashboard.html as they were at build time.
std::string_view DashboardPage() noexcept;

}  // namespace corvane::admin
