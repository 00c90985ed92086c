/*
 * Writes the "refused" and "disconnected" lines and keeps each worker's running relays findable
 * for a drain or the list of players. A LoggedRelay joins its worker's doubly linked list in
 * attach and leaves it when the relay ends, when a drain reports it or when it is destroyed. The
 * links run through the objects themselves, so the list owns nothing. Whichever of ended and
 * drained comes first writes the line, if one is wanted, and written_ silences the other.
 */
#include "proxy/access_log.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "logging/log.hpp"
#include "proxy/relay.hpp"
#include "proxy/worker.hpp"

namespace corvane::proxy {

RefusalLog::RefusalLog(logging::Logger& log, logging::LogThrottle::Now now)
    : log_(log), throttle_(std::chrono::seconds(1), logging::LogThrottle::kDefaultCapacity, std::move(now)) {}

void RefusalLog::write(const Refusal& refusal) {
  const std::string_view reason = RefusalReasonName(refusal.reason);
  // The newline keeps reason and server apart in the key; without a known server the key ends in
  // it.
  std::string key;
  key.reserve(reason.size() + 1 + (refusal.server != nullptr ? refusal.server->size() : 0));
  key.append(reason).append(1, '\n');
  if (refusal.server != nullptr) key.append(*refusal.server);
  // An empty result holds this line back; otherwise the number tells how many were held back
  // before it, and 0 adds no suppressed attribute.
  const auto admitted = throttle_.Admit(key);
  if (!admitted) return;
  std::array<logging::Attr, 5> attrs{logging::Attr{"remote", refusal.remote}, {"", ""}, {"", ""}, {"", ""}, {"", ""}};
  std::size_t n = 1;
  if (refusal.host != nullptr) attrs[n++] = {"host", *refusal.host};
  if (refusal.server != nullptr) attrs[n++] = {"server", *refusal.server};
  attrs[n++] = {"reason", reason};
  if (*admitted > 0) attrs[n++] = {"suppressed", *admitted};
  log_.logAttrs(logging::Level::Info, "refused", std::span<const logging::Attr>(attrs.data(), n));
}

LoggedRelay::LoggedRelay(LoggedRelay&& other) noexcept
    : log_(other.log_),
      line_(std::move(other.line_)),
      relay_(std::exchange(other.relay_, nullptr)),
      list_(std::exchange(other.list_, nullptr)),
      prev_(std::exchange(other.prev_, nullptr)),
      next_(std::exchange(other.next_, nullptr)),
      written_(other.written_) {
  // The neighbours, or the list's head, still point at the old object and must be turned to this
  // one. The old one's list_ is already null, so its destructor's unlink does nothing.
  if (list_ == nullptr) return;
  if (prev_ != nullptr) {
    prev_->next_ = this;
  } else {
    list_->first_ = this;
  }
  if (next_ != nullptr) next_->prev_ = this;
}

void LoggedRelay::attach(const Relay& relay) {
  relay_ = &relay;
  Worker::Current().loggedRelays().add(*this);
}

void LoggedRelay::unlink() noexcept {
  if (list_ == nullptr) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    list_->first_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  // A null list_ makes a second unlink a no-op, which the destructor relies on after ended or
  // drained.
  list_ = nullptr;
  prev_ = next_ = nullptr;
}

void LoggedRelay::ended(const RelayEnd& end) {
  // The relay is gone.
  unlink();
  relay_ = nullptr;
  if (!written_ && line_.writesLine) write(end);
}

void LoggedRelay::drained() {
  unlink();
  if (relay_ != nullptr && !written_ && line_.writesLine) write(relay_->progress(EndedBy::Drain));
}

void LoggedRelay::write(const RelayEnd& end) {
  written_ = true;
  const auto duration = std::chrono::steady_clock::now() - line_.accepted;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (line_.player) {
    log_->info("disconnected", {{"remote", line_.remote},
                                {"server", line_.server},
                                {"player", *line_.player},
                                {"host", line_.host},
                                {"duration_ms", ms},
                                {"bytes_in", end.toBackend},
                                {"bytes_out", end.toPlayer},
                                {"ended_by", EndedByName(end.by)}});
    return;
  }
  log_->info("disconnected", {{"remote", line_.remote},
                              {"server", line_.server},
                              {"host", line_.host},
                              {"duration_ms", ms},
                              {"bytes_in", end.toBackend},
                              {"bytes_out", end.toPlayer},
                              {"ended_by", EndedByName(end.by)}});
}

void LoggedRelays::add(LoggedRelay& relay) noexcept {
  // Leaves prev_ null, as the new head needs, even if the relay was in a list before.
  relay.unlink();
  relay.list_ = this;
  relay.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &relay;
  first_ = &relay;
}

PlayerListing LoggedRelay::listing() const {
  // Only the counts of the relay's progress are read; it has not ended.
  const RelayEnd moved = relay_ != nullptr ? relay_->progress(EndedBy::Drain) : RelayEnd{};
  return PlayerListing{line_.player, line_.server,    line_.host,    line_.remote,
                       line_.since,  moved.toBackend, moved.toPlayer};
}

void LoggedRelays::list(std::vector<PlayerListing>& out) const {
  for (const LoggedRelay* relay = first_; relay != nullptr; relay = relay->next_) out.push_back(relay->listing());
}

// Each drained call unlinks the head, so first_ moves on and the loop ends. Stepping along next_
// would stop after one relay, since unlink clears it.
void LoggedRelays::drainAll() {
  while (first_ != nullptr) first_->drained();
}

}  // namespace corvane::proxy
