// The edge-triggered loop on epoll: one epoll set per io_context, registered once with
// the context's own reactor. Each turn drains the set without blocking, hands every
// event to its watcher and waits again, so a burst of events on many sockets costs the
// context one wake-up. Also the connect that puts a backend socket straight onto it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/reason.hpp"
#include "net/descriptor_io.hpp"
#include "net/dial.hpp"
#include "net/edge_loop.hpp"
#include "net/socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;

namespace {

// Events drawn per turn; more wait for the next turn, which follows at once.
constexpr int kEventsPerTurn = 128;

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
      EdgePort& port = *static_cast<EdgePort*>(events[i].data.ptr);
      const std::uint32_t happened = events[i].events;
      const bool failed = (happened & (EPOLLERR | EPOLLHUP)) != 0;
      Edge edge;
      edge.readable = failed || (happened & EPOLLIN) != 0;
      edge.writable = failed || (happened & EPOLLOUT) != 0;
      edge.closing = failed || (happened & EPOLLRDHUP) != 0;
      edge.failed = failed;
      if (port.watcher == nullptr) {
        port.missed.readable |= edge.readable;
        port.missed.writable |= edge.writable;
        port.missed.closing |= edge.closing;
        port.missed.failed |= edge.failed;
        continue;
      }
      port.watcher->onEdge(port.tag, edge);
    }
    dispatching = false;
    // Only now may a watcher retired or a port closed during the turn go: later events
    // of the same turn could still have named them.
    for (EdgePort* port : closedPorts) delete port;
    closedPorts.clear();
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
  std::vector<EdgePort*> closedPorts;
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

namespace corvane::net {

namespace {

std::uint32_t eventsFor(bool writes) { return EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u); }

}  // namespace

Result<EdgeSocket> EdgeSocket::Register(EdgeLoop& loop, Descriptor fd, EdgeInterest interest) {
  auto port = std::make_unique<EdgePort>();
  port->writes = interest == EdgeInterest::ReadsAndWrites;
  epoll_event ev{};
  ev.events = eventsFor(port->writes);
  ev.data.ptr = port.get();
  if (::epoll_ctl(loop.state_->epoll.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Error("epoll_ctl: " + ec.message(), ec);
  }
  EdgeSocket socket;
  socket.loop_ = &loop;
  socket.port_ = port.release();
  socket.fd_ = fd;
  return socket;
}

EdgeSocket::EdgeSocket(EdgeSocket&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), port_(std::exchange(other.port_, nullptr)), fd_(other.fd_) {}

EdgeSocket& EdgeSocket::operator=(EdgeSocket&& other) noexcept {
  if (this != &other) {
    close();
    loop_ = std::exchange(other.loop_, nullptr);
    port_ = std::exchange(other.port_, nullptr);
    fd_ = other.fd_;
  }
  return *this;
}

Edge EdgeSocket::handTo(EdgeWatcher* watcher, int tag) noexcept {
  port_->watcher = watcher;
  port_->tag = tag;
  return std::exchange(port_->missed, Edge{});
}

Status EdgeSocket::watchWrites() noexcept {
  if (port_->writes) return Status{};
  epoll_event ev{};
  ev.events = eventsFor(true);
  ev.data.ptr = port_;
  if (::epoll_ctl(loop_->state_->epoll.native_handle(), EPOLL_CTL_MOD, fd_, &ev) != 0) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Error("epoll_ctl: " + ec.message(), ec);
  }
  port_->writes = true;
  return Status{};
}

void EdgeSocket::dropPort() noexcept {
  EdgeLoop::State& loop = *loop_->state_;
  EdgePort* port = std::exchange(port_, nullptr);
  port->watcher = nullptr;
  // A port named by an event of the turn under way goes after the turn.
  if (loop.dispatching) {
    loop.closedPorts.push_back(port);
  } else {
    delete port;
  }
}

void EdgeSocket::close() noexcept {
  if (port_ == nullptr) return;
  ::close(fd_);  // which takes it out of the epoll set
  dropPort();
}

Descriptor EdgeSocket::release() && noexcept {
  epoll_event ignored{};
  ::epoll_ctl(loop_->state_->epoll.native_handle(), EPOLL_CTL_DEL, fd_, &ignored);
  dropPort();
  return fd_;
}

Result<asio::ip::tcp::socket> EdgeSocket::toAsio(const asio::any_io_executor& executor) && {
  const Descriptor fd = std::move(*this).release();
  // Asio wants the family, which only this rare path needs to look up.
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.ss_family == AF_INET6;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error("assign: " + ec.message(), ec);
  }
  return socket;
}

Result<std::size_t> SendSome(EdgeSocket& socket, std::span<const std::uint8_t> bytes) {
  const ssize_t n = SendSome(socket.descriptor(), bytes.data(), bytes.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  const boost::system::error_code ec(errno, boost::system::system_category());
  return Error("write: " + core::ReasonOf(ec), ec);
}

namespace {

// Waits for one edge of a socket, in the waiting coroutine's frame: the timer is both
// the time limit and the wake-up, cancelled by the edge it waits for.
class EdgeWaiter final : public EdgeWatcher {
 public:
  EdgeWaiter(const asio::any_io_executor& executor, EdgeWait wanted) : timer(executor), wanted_(wanted) {}
  void onEdge(int, Edge edge) noexcept override {
    if (got || !(wanted_ == EdgeWait::Readable ? edge.readable : edge.writable)) return;
    got = edge;
    timer.cancel();
  }
  void onRetired() noexcept override {}

  asio::steady_timer timer;
  std::optional<Edge> got;

 private:
  EdgeWait wanted_;
};

}  // namespace

asio::awaitable<Result<Edge>> AwaitEdge(EdgeSocket& socket, EdgeWait wanted,
                                        std::chrono::steady_clock::time_point due) {
  EdgeLoop& loop = *socket.loop();
  EdgeWaiter waiter(loop.executor(), wanted);
  waiter.timer.expires_at(due);
  const Edge missed = socket.handTo(&waiter, 0);
  if (wanted == EdgeWait::Readable ? missed.readable : missed.writable) {
    socket.handTo(nullptr, 0);
    co_return missed;
  }
  loop.attach(waiter);
  // The edge's cancel resumes the coroutine by a post, after the loop's turn.
  (void)co_await waiter.timer.async_wait(use_tuple);
  if (socket.isOpen()) socket.handTo(nullptr, 0);
  loop.retire(waiter);
  if (!waiter.got) co_return Error("i/o timeout", asio::error::timed_out);
  co_return *waiter.got;
}

}  // namespace corvane::net

namespace corvane::net {

asio::awaitable<Result<EdgeSocket>> ConnectOnLoop(EdgeLoop& loop, std::string_view address,
                                                  const asio::ip::tcp::endpoint& endpoint,
                                                  std::chrono::steady_clock::duration timeout) {
  const auto failed = [address](int err) {
    const boost::system::error_code ec(err, boost::system::system_category());
    return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(ec), ec);
  };
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return failed(errno);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int connected = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  if (connected != 0 && errno != EINPROGRESS && errno != EINTR) {
    const int err = errno;
    ::close(fd);
    co_return failed(err);
  }
  // Registered only once the connect is under way: before it, the new socket would
  // report itself hung up at once.
  auto registered = EdgeSocket::Register(loop, fd, EdgeInterest::ReadsAndWrites);
  if (!registered) {
    ::close(fd);
    co_return Error("dial tcp " + std::string(address) + ": " + registered.error().text(), registered.error());
  }
  EdgeSocket socket = std::move(*registered);
  if (connected == 0) co_return socket;
  auto edge = co_await AwaitEdge(socket, EdgeWait::Writable, std::chrono::steady_clock::now() + timeout);
  if (!edge) co_return Error("dial tcp " + std::string(address) + ": i/o timeout", asio::error::timed_out);
  // Only a failed connect reports more than writability; SO_ERROR then says why.
  if (edge->closing) {
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err != 0) co_return failed(err);
  }
  co_return socket;
}

}  // namespace corvane::net
