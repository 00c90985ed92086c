// The edge-triggered loop on epoll: one epoll set per io_context, registered once with
// the context's own reactor. Each turn drains the set without blocking, hands every
// event to its watcher and waits again, so a burst of events on many sockets costs the
// context one wake-up.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>

#include "net/edge_loop.hpp"

namespace corvane::net {

namespace asio = boost::asio;

namespace {

// Events drawn per turn; more wait for the next turn, which follows at once.
constexpr int kEventsPerTurn = 128;
// A watcher's address leaves its low bits free for the tag (it holds a vtable pointer).
constexpr std::uint64_t kTagMask = 7;

bool forcedPortable() {
  static const bool forced = [] {
    const char* value = std::getenv("CORVANE_PORTABLE_RELAY");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return forced;
}

}  // namespace

struct EdgeLoop::State {
  State(asio::any_io_executor ex, int epollFd) : executor(std::move(ex)), epoll(executor, epollFd) {}

  void arm() {
    armed = true;
    const std::uint64_t armedAs = ++generation;
    epoll.async_wait(asio::posix::stream_descriptor::wait_read, [this, armedAs](const boost::system::error_code& ec) {
      // A wait given up by retire (the generation moved on) or by the context's end.
      if (ec || armedAs != generation) return;
      armed = false;
      turn();
    });
  }

  void disarm() {
    if (!armed) return;
    armed = false;
    ++generation;
    boost::system::error_code ignored;
    epoll.cancel(ignored);
  }

  void turn() {
    dispatching = true;
    int n;
    do {
      n = ::epoll_wait(epoll.native_handle(), events, kEventsPerTurn, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      auto* watcher = reinterpret_cast<EdgeWatcher*>(static_cast<std::uintptr_t>(key & ~kTagMask));
      const std::uint32_t happened = events[i].events;
      const bool failed = (happened & (EPOLLERR | EPOLLHUP)) != 0;
      Edge edge;
      edge.readable = failed || (happened & EPOLLIN) != 0;
      edge.writable = failed || (happened & EPOLLOUT) != 0;
      edge.closing = failed || (happened & EPOLLRDHUP) != 0;
      watcher->onEdge(static_cast<int>(key & kTagMask), edge);
    }
    dispatching = false;
    // Only now may a watcher retired during the turn go: later events of the same turn
    // could still have named it.
    std::vector<EdgeWatcher*> done;
    done.swap(retired);
    for (EdgeWatcher* watcher : done) watcher->onRetired();
    if (watchers > 0 && !armed) arm();
  }

  asio::any_io_executor executor;
  asio::posix::stream_descriptor epoll;  // owns the epoll set
  std::size_t watchers = 0;
  bool armed = false;
  bool dispatching = false;
  std::uint64_t generation = 0;
  std::vector<EdgeWatcher*> retired;
  epoll_event events[kEventsPerTurn];
};

// Keeps a context's loop for as long as the context lives.
class EdgeLoopService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EdgeLoopService(asio::execution_context& context) : asio::execution_context::service(context) {}

  EdgeLoop* loopFor(const asio::any_io_executor& executor) {
    if (!loop_ && !failed_) {
      const int fd = ::epoll_create1(EPOLL_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: this context's relays use Asio's waits instead. Later
        // contexts try again.
        failed_ = true;
        return nullptr;
      }
      loop_.reset(new EdgeLoop(std::make_unique<EdgeLoop::State>(executor, fd)));
    }
    return loop_.get();
  }

 private:
  // The context is going away: its pending wait is dropped with it, and watchers still
  // attached stay as they are, just as operations pending in Asio's reactor do.
  void shutdown() override { loop_.reset(); }

  std::unique_ptr<EdgeLoop> loop_;
  bool failed_ = false;
};

asio::execution_context::id EdgeLoopService::id;

EdgeLoop* EdgeLoop::Of(const asio::any_io_executor& executor) {
  if (forcedPortable()) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<EdgeLoopService>(context).loopFor(executor);
}

EdgeLoop::EdgeLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

EdgeLoop::~EdgeLoop() = default;

void EdgeLoop::attach(EdgeWatcher&) {
  ++state_->watchers;
  if (!state_->armed && !state_->dispatching) state_->arm();
}

Status EdgeLoop::watch(Descriptor fd, EdgeWatcher& watcher, int tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&watcher)) |
                (static_cast<std::uint64_t>(tag) & kTagMask);
  if (::epoll_ctl(state_->epoll.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Error("epoll_ctl: " + ec.message(), ec);
  }
  return Status{};
}

void EdgeLoop::forget(Descriptor fd) {
  epoll_event ignored{};
  ::epoll_ctl(state_->epoll.native_handle(), EPOLL_CTL_DEL, fd, &ignored);
}

void EdgeLoop::close(Descriptor fd) { ::close(fd); }

void EdgeLoop::retire(EdgeWatcher& watcher) {
  State& s = *state_;
  --s.watchers;
  if (s.dispatching) {
    s.retired.push_back(&watcher);
    return;
  }
  if (s.watchers == 0) s.disarm();
  watcher.onRetired();
}

const asio::any_io_executor& EdgeLoop::executor() const noexcept { return state_->executor; }

}  // namespace corvane::net
