// What an accept loop does after an accept has failed. Both listeners (players and
// admin) follow this one policy, so an error that one of them survives never ends the
// other.
#pragma once

#include <algorithm>
#include <chrono>

#include <boost/system/error_code.hpp>

namespace corvane::net {

enum class AcceptAction {
  // Accept again at once, without a pause or a log line: a time-out, or a network error
  // that belongs to the connection that was being accepted and not to the listener
  // (accept(2) reports pending errors of the new socket this way on Linux).
  AcceptAgain,
  // Out of descriptors, buffers or memory, or a peer that gave up before the accept:
  // keep the connections already open and try again after a back-off.
  Retry,
  // Anything else: the listener is unusable and the loop ends with the error.
  Fail,
};

AcceptAction ClassifyAcceptError(const boost::system::error_code& ec);

// The pause before the next accept after a Retry: 5 ms, doubling with each failure in a
// row up to 1 s, and 5 ms again once an accept succeeds.
class AcceptBackoff {
 public:
  // The pause to take now; the next one is twice as long.
  std::chrono::milliseconds next() noexcept {
    const auto pause = pause_;
    pause_ = std::min(pause_ * 2, kLongest);
    return pause;
  }
  void reset() noexcept { pause_ = kShortest; }

 private:
  static constexpr std::chrono::milliseconds kShortest{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds pause_ = kShortest;
};

}  // namespace corvane::net
