// No edge-triggered loop on this platform: EdgeLoop::Of gives none, so nothing else here
// is ever called, and relays wait through Asio.
#include <boost/asio/error.hpp>

#include "net/dial.hpp"
#include "net/edge_loop.hpp"

namespace corvane::net {

// Empty, yet it has to be defined before the constructor and destructor below: destroying a
// unique_ptr<State> needs the complete type.
struct EdgeLoop::State {};

EdgeLoop* EdgeLoop::Of(const boost::asio::any_io_executor&) { return nullptr; }

EdgeLoop::EdgeLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}
EdgeLoop::~EdgeLoop() = default;
void EdgeLoop::attach(EdgeWatcher&) {}
// Answers at once, as the epoll loop does outside a turn, so a watcher that counts on onRetired
// still gets it.
void EdgeLoop::retire(EdgeWatcher& watcher) { watcher.onRetired(); }
// Returns a reference, so the empty executor is a static that outlives the call. It has no context
// behind it and cannot run work.
const boost::asio::any_io_executor& EdgeLoop::executor() const noexcept {
  static const boost::asio::any_io_executor none;
  return none;
}

// Fails without touching the descriptor, which stays the caller's to close, just as after a failed
// epoll_ctl.
Result<EdgeSocket> EdgeSocket::Register(EdgeLoop&, Descriptor, EdgeInterest) {
  return Error("no edge-triggered loop on this platform");
}
EdgeSocket::EdgeSocket(EdgeSocket&&) noexcept {}
EdgeSocket& EdgeSocket::operator=(EdgeSocket&&) noexcept { return *this; }
Edge EdgeSocket::handTo(EdgeWatcher*, int) noexcept { return {}; }
void EdgeSocket::dropPort() noexcept {}
void EdgeSocket::close() noexcept {}
Status EdgeSocket::watchWrites() noexcept { return Error("no edge-triggered loop on this platform"); }
Descriptor EdgeSocket::release() && noexcept { return fd_; }
Result<boost::asio::ip::tcp::socket> EdgeSocket::toAsio(const boost::asio::any_io_executor&) && {
  return Error("no edge-triggered loop on this platform");
}

Result<std::size_t> SendSome(EdgeSocket&, std::span<const std::uint8_t>) {
  return Error("no edge-triggered loop on this platform");
}

// Being a coroutine, it delivers the error when awaited, not at the call.
boost::asio::awaitable<Result<Edge>> AwaitEdge(EdgeSocket&, EdgeWait, std::chrono::steady_clock::time_point) {
  co_return Error("no edge-triggered loop on this platform");
}

// No socket is opened before the error, so there is nothing to clean up.
boost::asio::awaitable<Result<EdgeSocket>> ConnectOnLoop(EdgeLoop&, std::string_view,
                                                         const boost::asio::ip::tcp::endpoint&,
                                                         std::chrono::steady_clock::duration) {
  co_return Error("no edge-triggered loop on this platform");
}

}  // namespace corvane::net
