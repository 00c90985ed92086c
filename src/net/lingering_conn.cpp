// The lingering close of a worker's connections: one watcher per loop holds every
// connection lingering on it, each still registered as it was, and one timer ends the
// oldest when the bound passes (every connection has the same bound, so the oldest is
// the first due).
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/lingering_close.hpp"

namespace corvane::net {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// More than any receive buffer holds: one call takes all that waits.
constexpr std::size_t kWholeQueue = std::size_t{1} << 30;

class Lingerer final : public ReadyWatcher {
 public:
  explicit Lingerer(Loop& loop) : timer_(loop.executor()) {}
  ~Lingerer() {
    // The context is going away: what still lingers closes now.
    for (Entry& entry : entries_) {
      if (!entry.conn.isOpen()) continue;
      entry.conn.close();
      detail::GiveLingerPlace();
    }
  }

  // Takes conn over, with a place among the lingering sockets already taken.
  void add(Conn conn, Lingering how) {
    std::uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    Entry& entry = entries_[slot];
    entry.conn = std::move(conn);
    entry.unsent = std::move(how.unsent);
    entry.sentAt = 0;
    entry.discardLeft = how.bound.discarded;
    entry.shutDown = false;
    entry.drained = how.inputDrained;
    ++entry.generation;
    ++live_;
    byDue_.push_back({Clock::now() + how.bound.time, slot, entry.generation});
    if (byDue_.size() == 1) armTimer();
    if (!entry.conn.watch(this, static_cast<int>(slot)).ok()) return end(slot);
    step(slot);
  }

 private:
  struct Entry {
    Conn conn;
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

  void onReady(int tag, Readiness) noexcept override { step(static_cast<std::uint32_t>(tag)); }

  // Waits for `want` unless the loop knows the connection ready already; false when it
  // is ready, and the step goes on.
  bool waitFor(std::uint32_t slot, Want want) noexcept {
    auto armed = entries_[slot].conn.arm(want);
    if (!armed) {
      end(slot);
      return true;
    }
    return !*armed;
  }

  // Goes as far as the connection lets it without waiting: the unsent bytes, the
  // shutdown, then discarding until it is drained. Ends the entry at the peer's end, an
  // error or the discard bound.
  void step(std::uint32_t slot) noexcept {
    Entry& entry = entries_[slot];
    if (!entry.conn.isOpen()) return;
    while (entry.sentAt < entry.unsent.size()) {
      const IoResult sent = entry.conn.send(asio::buffer(entry.unsent) + entry.sentAt);
      if (sent.wouldBlock()) {
        if (waitFor(slot, Want::Write)) return;
        continue;
      }
      if (!sent.moved()) return end(slot);
      entry.sentAt += sent.bytes;
    }
    if (!entry.shutDown) {
      std::string().swap(entry.unsent);
      entry.conn.shutdownSend();
      entry.shutDown = true;
      // What had arrived before the end goes on top of the bound, which counts what
      // still arrives: the receive buffer's size bounds it already. When all of it had
      // been read, the next readiness tells of more.
      if (entry.drained) {
        if (waitFor(slot, Want::Read)) return;
      } else {
        const IoResult queued = entry.conn.discard(kWholeQueue);
        if (!queued.moved() && !queued.wouldBlock()) return end(slot);
      }
    }
    for (;;) {
      const IoResult discarded = entry.conn.discard(entry.discardLeft);
      if (discarded.wouldBlock()) {
        if (waitFor(slot, Want::Read)) return;
        continue;
      }
      if (!discarded.moved()) return end(slot);  // the peer's end, or an error
      if (discarded.bytes >= entry.discardLeft) return end(slot);
      entry.discardLeft -= discarded.bytes;
    }
  }

  void end(std::uint32_t slot) noexcept {
    Entry& entry = entries_[slot];
    entry.conn.close();
    std::string().swap(entry.unsent);
    ++entry.generation;
    free_.push_back(slot);
    detail::GiveLingerPlace();
    if (--live_ > 0) return;
    // Nothing lingers: no timer may keep the context running.
    byDue_.clear();
    timer_.cancel();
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
      if (entries_[due.slot].generation == due.generation && entries_[due.slot].conn.isOpen()) end(due.slot);
    }
    if (!byDue_.empty()) armTimer();
  }

  asio::steady_timer timer_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> free_;
  std::deque<Due> byDue_;
  std::size_t live_ = 0;
};

// One lingerer per context, made with the first lingering connection there, kept as
// long as the context lives.
class LingererService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LingererService(asio::execution_context& context) : asio::execution_context::service(context) {}

  Lingerer& lingererFor(Loop& loop) {
    if (!lingerer_) lingerer_ = std::make_unique<Lingerer>(loop);
    return *lingerer_;
  }

 private:
  void shutdown() override { lingerer_.reset(); }

  std::unique_ptr<Lingerer> lingerer_;
};

asio::execution_context::id LingererService::id;

}  // namespace

void CloseLingering(Conn conn, Lingering how) {
  if (!conn.isOpen()) return;
  if (how.closesAtOnce() || !detail::TakeLingerPlace()) return conn.close();
  Loop& loop = conn.loop();
  asio::execution_context& context = asio::query(loop.executor(), asio::execution::context);
  asio::use_service<LingererService>(context).lingererFor(loop).add(std::move(conn), std::move(how));
}

}  // namespace corvane::net
