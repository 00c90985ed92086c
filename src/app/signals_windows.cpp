#include "app/signals.hpp"

namespace corvane::app {

// Windows has no SIGHUP: a reload comes from the watcher or a save.
std::shared_ptr<void> OnHangup(boost::asio::io_context&, std::function<void()>) { return nullptr; }

// Nor SIGUSR2: Windows has no upgrade in place.
std::shared_ptr<void> OnUpgradeRequest(boost::asio::io_context&, std::function<void()>) { return nullptr; }

}  // namespace corvane::app
