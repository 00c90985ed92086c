// No edge-triggered loop on this platform: relays wait through Asio.
#include "net/edge_loop.hpp"

namespace corvane::net {

struct EdgeLoop::State {};

EdgeLoop* EdgeLoop::Of(const boost::asio::any_io_executor&) { return nullptr; }

EdgeLoop::EdgeLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}
EdgeLoop::~EdgeLoop() = default;
void EdgeLoop::attach(EdgeWatcher&) {}
Status EdgeLoop::watch(Descriptor, EdgeWatcher&, int) { return Error("no edge-triggered loop on this platform"); }
void EdgeLoop::forget(Descriptor) {}
void EdgeLoop::close(Descriptor) {}
void EdgeLoop::retire(EdgeWatcher& watcher) { watcher.onRetired(); }
const boost::asio::any_io_executor& EdgeLoop::executor() const noexcept {
  static const boost::asio::any_io_executor none;
  return none;
}

}  // namespace corvane::net
