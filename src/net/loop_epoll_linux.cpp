// The edge-triggered loop on epoll: one epoll set per context, waited on as a single
// Asio wait on the set's own descriptor, kept while any connection has a watcher (so
// that the context's run() returns once nothing waits). Events of connections nobody
// watches stay in the set until the next turn, which keeps their readiness for them.
// Each turn drains the set without blocking, hands every event to its connection's
// watcher and waits again, so a burst of events on many sockets costs the context one
// wake-up.
// A connection is registered once, for reads (writes are added the first time a write
// waits, or from the start when that is its first wait), and a wait is then only a
// flag: no system call and no operation object per wait. (Asio's reactor re-arms a
// socket's registration on every wait and keeps an operation object per wait.)
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/reason.hpp"
#include "net/loop_backends.hpp"
#include "net/shared_descriptors.hpp"

namespace corvane::net {

namespace asio = boost::asio;

namespace {

// Events drawn per turn; more wait for the next turn, which follows at once.
constexpr int kEventsPerTurn = 128;

struct EpollSlot final : LoopSlot {
  bool writes = false;  // writability is reported too
};

std::uint32_t eventsFor(bool writes) { return EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u); }

Error epollError(int err) {
  const boost::system::error_code ec(err, boost::system::system_category());
  return Error("epoll_ctl: " + core::ReasonOf(ec), ec);
}

class EpollLoop final : public Loop {
 public:
  EpollLoop(const asio::any_io_executor& executor, int epollFd) : Loop(executor), epoll_(executor, epollFd) {}
  ~EpollLoop() override {
    for (EpollSlot* slot : closed_) delete slot;
  }

  Kind kind() const noexcept override { return Kind::Edge; }

 private:
  Result<LoopSlot*> join(Descriptor fd, Want first) override {
    auto slot = std::make_unique<EpollSlot>();
    slot->writes = first == Want::Write;
    epoll_event ev{};
    ev.events = eventsFor(slot->writes);
    ev.data.ptr = slot.get();
    if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return epollError(errno);
    return static_cast<LoopSlot*>(slot.release());
  }

  Adopted adopt(asio::ip::tcp::socket socket) noexcept override {
    // Out of Asio's reactor: the descriptor is bare until it first waits.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    const Descriptor fd = ec ? kNoDescriptor : socket.release(ec);
    if (ec) {
      CloseQuietly(socket);
      return {};
    }
    return {fd, nullptr};
  }

  void watch(LoopSlot& slot, ReadyWatcher* watcher, int tag) noexcept override {
    if (slot.watcher == nullptr && watcher != nullptr && watched_++ == 0 && !armed_ && !dispatching_) armWait();
    if (slot.watcher != nullptr && watcher == nullptr && --watched_ == 0) disarm();
    slot.watcher = watcher;
    slot.tag = tag;
  }

  Status arm(LoopSlot& base, Descriptor fd, Want want) noexcept override {
    // Reads are always reported; a write's first wait adds writability for good, and the
    // loop reports at once when there is room already.
    auto& slot = static_cast<EpollSlot&>(base);
    if (want == Want::Read || slot.writes) return Status{};
    epoll_event ev{};
    ev.events = eventsFor(true);
    ev.data.ptr = &slot;
    if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_MOD, fd, &ev) != 0) return epollError(errno);
    slot.writes = true;
    return Status{};
  }

  void leave(LoopSlot& base, Descriptor fd) noexcept override {
    auto* slot = static_cast<EpollSlot*>(&base);
    if (DescriptorsMayBeShared()) {
      epoll_event ignored{};
      ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd, &ignored);
    }
    ::close(fd);  // which takes it out of the epoll set, unless a copy is open elsewhere
    watch(*slot, nullptr, 0);
    // A slot named by an event of the turn under way goes after the turn.
    if (dispatching_) {
      closed_.push_back(slot);
    } else {
      delete slot;
    }
  }

  void armWait() {
    armed_ = true;
    const std::uint64_t armedAs = ++generation_;
    epoll_.async_wait(asio::posix::stream_descriptor::wait_read, [this, armedAs](const boost::system::error_code& ec) {
      // A wait given up by disarm (the generation moved on) or by the context's end.
      if (ec || armedAs != generation_) return;
      armed_ = false;
      turn();
    });
  }

  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++generation_;
    boost::system::error_code ignored;
    epoll_.cancel(ignored);
  }

  void turn() {
    dispatching_ = true;
    int n;
    do {
      n = ::epoll_wait(epoll_.native_handle(), events_, kEventsPerTurn, 0);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
      auto& slot = *static_cast<EpollSlot*>(events_[i].data.ptr);
      const std::uint32_t happened = events_[i].events;
      const bool failed = (happened & (EPOLLERR | EPOLLHUP)) != 0;
      Readiness became;
      became.readable = failed || (happened & EPOLLIN) != 0;
      became.writable = failed || (happened & EPOLLOUT) != 0;
      became.closing = failed || (happened & EPOLLRDHUP) != 0;
      became.failed = failed;
      slot.ready |= became;
      if (slot.watcher != nullptr) slot.watcher->onReady(slot.tag, became);
    }
    dispatching_ = false;
    // Only now may a slot closed during the turn go: later events of the same turn could
    // still have named it.
    for (EpollSlot* slot : closed_) delete slot;
    closed_.clear();
    if (watched_ > 0 && !armed_) armWait();
  }

  asio::posix::stream_descriptor epoll_;  // owns the epoll set
  std::size_t watched_ = 0;               // connections with a watcher
  bool armed_ = false;
  bool dispatching_ = false;
  std::uint64_t generation_ = 0;
  std::vector<EpollSlot*> closed_;
  epoll_event events_[kEventsPerTurn];
};

}  // namespace

std::unique_ptr<Loop> MakeEdgeLoop(const asio::any_io_executor& executor) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  // Out of descriptors: this context waits through Asio instead; later ones try again.
  if (fd < 0) return nullptr;
  return std::make_unique<EpollLoop>(executor, fd);
}

}  // namespace corvane::net
