// Process signals beyond the stop requests, each behind one call that does nothing
// where the platform has no such signal.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace corvane::app {

// Calls onHangup on context's thread at every SIGHUP for as long as the returned handle
// lives, and keeps SIGHUP from ending the process meanwhile. Where there is no SIGHUP
// (Windows) it registers nothing and the handle is empty.
std::shared_ptr<void> OnHangup(boost::asio::io_context& context, std::function<void()> onHangup);

// Calls onUpgrade on context's thread at every SIGUSR2 for as long as the returned handle
// lives, as OnHangup does for SIGHUP. Where there is no SIGUSR2 (Windows) it registers
// nothing and the handle is empty.
std::shared_ptr<void> OnUpgradeRequest(boost::asio::io_context& context, std::function<void()> onUpgrade);

}  // namespace corvane::app
