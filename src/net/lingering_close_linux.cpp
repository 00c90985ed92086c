// The lingering close on the relays' edge-triggered loop: one watcher per loop holds
// every socket lingering on it, each still registered as it was, and one timer ends the
// oldest when the bound passes (every socket has the same bound, so the oldest is the
// first due).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/descriptor_io.hpp"
#include "net/lingering_close.hpp"

namespace corvane::net {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// More than any receive buffer holds: one call takes all that waits.
constexpr std::size_t kWholeQueue = std::size_t{1} << 30;

class Lingerer final : public EdgeWatcher {
 public:
  explicit Lingerer(EdgeLoop& loop) : loop_(loop), timer_(loop.executor()) {}
  ~Lingerer() {
    // The context is going away: what still lingers closes now.
    for (Entry& entry : entries_) {
      if (!entry.socket.isOpen()) continue;
      entry.socket.close();
      detail::GiveLingerPlace();
    }
  }

  // Takes socket over, with a place among the lingering sockets already taken.
  void add(EdgeSocket socket, Lingering how) {
    std::uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    Entry& entry = entries_[slot];
    entry.socket = std::move(socket);
    entry.unsent = std::move(how.unsent);
    entry.sentAt = 0;
    entry.discardLeft = how.bound.discarded;
    entry.shutDown = false;
    entry.drained = how.inputDrained;
    ++entry.generation;
    if (live_++ == 0) loop_.attach(*this);
    byDue_.push_back({Clock::now() + how.bound.time, slot, entry.generation});
    if (byDue_.size() == 1) armTimer();
    entry.socket.handTo(this, static_cast<int>(slot));
    step(slot);
  }

 private:
  struct Entry {
    EdgeSocket socket;
    std::string unsent;
    std::size_t sentAt = 0;
    std::size_t discardLeft = 0;
    bool shutDown = false;
    bool drained = false;
    std::uint32_t generation = 0;  // tells a due time of this entry from one of a slot's earlier use
  };
  struct Due {
    Clock::time_point at;
    std::uint32_t slot;
    std::uint32_t generation;
  };

  void onEdge(int tag, Edge) noexcept override { step(static_cast<std::uint32_t>(tag)); }
  void onRetired() noexcept override {}

  // Goes as far as the socket lets it without waiting: the unsent bytes, the shutdown,
  // then discarding until the socket is drained. Ends the entry at the peer's end, an
  // error or the discard bound.
  void step(std::uint32_t slot) noexcept {
    Entry& entry = entries_[slot];
    if (!entry.socket.isOpen()) return;
    const Descriptor fd = entry.socket.descriptor();
    while (entry.sentAt < entry.unsent.size()) {
      const ssize_t sent = SendSome(fd, entry.unsent.data() + entry.sentAt, entry.unsent.size() - entry.sentAt);
      if (sent < 0) return end(slot);
      if (sent == 0) {
        if (!entry.socket.watchWrites().ok()) end(slot);
        return;
      }
      entry.sentAt += static_cast<std::size_t>(sent);
    }
    if (!entry.shutDown) {
      std::string().swap(entry.unsent);
      ::shutdown(fd, SHUT_WR);
      entry.shutDown = true;
      if (entry.drained) return;  // the next edge tells of more
      // What had arrived before the end goes on top of the bound, which counts what
      // still arrives: the receive buffer's size bounds it already.
      const ssize_t queued = ReceiveSome(fd, nullptr, kWholeQueue, MSG_TRUNC);
      if (queued == 0 || (queued < 0 && !WouldBlock(errno))) return end(slot);
      if (queued < 0) return;
    }
    for (;;) {
      // MSG_TRUNC: TCP drops the bytes without copying them anywhere.
      const ssize_t n = ReceiveSome(fd, nullptr, entry.discardLeft, MSG_TRUNC);
      if (n < 0 && WouldBlock(errno)) return;
      if (n <= 0) return end(slot);  // the peer's end, or an error
      const auto taken = static_cast<std::size_t>(n);
      if (taken >= entry.discardLeft) return end(slot);
      entry.discardLeft -= taken;
    }
  }

  void end(std::uint32_t slot) noexcept {
    Entry& entry = entries_[slot];
    entry.socket.close();
    std::string().swap(entry.unsent);
    ++entry.generation;
    free_.push_back(slot);
    detail::GiveLingerPlace();
    if (--live_ > 0) return;
    // Nothing lingers: no timer may keep the context running.
    byDue_.clear();
    timer_.cancel();
    loop_.retire(*this);
  }

  void armTimer() {
    timer_.expires_at(byDue_.front().at);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      onTimer();
    });
  }

  void onTimer() {
    const Clock::time_point now = Clock::now();
    while (!byDue_.empty() && byDue_.front().at <= now) {
      const Due due = byDue_.front();
      byDue_.pop_front();
      if (entries_[due.slot].generation == due.generation && entries_[due.slot].socket.isOpen()) end(due.slot);
    }
    if (!byDue_.empty()) armTimer();
  }

  EdgeLoop& loop_;
  asio::steady_timer timer_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  std::deque<Due> byDue_;
  std::size_t live_ = 0;
};

// One lingerer per context, made with the first lingering socket there, kept as long as
// the context lives.
class LingererService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LingererService(asio::execution_context& context) : asio::execution_context::service(context) {}

  Lingerer& lingererFor(EdgeLoop& loop) {
    if (!lingerer_) lingerer_ = std::make_unique<Lingerer>(loop);
    return *lingerer_;
  }

 private:
  void shutdown() override { lingerer_.reset(); }

  std::unique_ptr<Lingerer> lingerer_;
};

asio::execution_context::id LingererService::id;

}  // namespace

void CloseLingering(EdgeSocket socket, Lingering how) {
  if (!socket.isOpen()) return;
  if (how.closesAtOnce() || !detail::TakeLingerPlace()) return socket.close();
  EdgeLoop& loop = *socket.loop();
  asio::execution_context& context = asio::query(loop.executor(), asio::execution::context);
  asio::use_service<LingererService>(context).lingererFor(loop).add(std::move(socket), std::move(how));
}

void CloseLingering(LazySocket socket, Lingering how) {
  if (!socket.isOpen()) return;
  if (how.closesAtOnce()) return socket.close();
  EdgeLoop* loop = socket.nonBlocking() ? EdgeLoop::Of(socket.executor()) : nullptr;
  if (loop == nullptr) {
    if (auto asioSocket = std::move(socket).intoAsio()) CloseLingering(std::move(*asioSocket), std::move(how));
    return;
  }
  const Descriptor fd = std::move(socket).release();  // out of Asio's reactor, if it was ever in it
  auto registered = EdgeSocket::Register(*loop, fd, EdgeInterest::Reads);
  if (!registered) {
    ::close(fd);
    return;
  }
  CloseLingering(std::move(*registered), std::move(how));
}

}  // namespace corvane::net
