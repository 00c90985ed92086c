// The far end of the scale workloads: game backends on several ports and a port that
// accepts and closes, in a process of their own so that their descriptors count against
// a limit of their own. What they see is counted in memory shared with the parent.
//
// A login connection starts with the handshake and a stamp: 't' and the 8-byte
// CLOCK_MONOTONIC time (nanoseconds, native order) its player began to connect. The
// backend records how long that took to arrive, answers one byte ('k') and echoes
// everything after. A status connection gets the server-list exchange.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::bench {

inline constexpr std::size_t kMaxStamps = 1 << 16;

struct BackendTally {
  std::atomic<std::uint64_t> accepted{0};  // on the game ports
  std::atomic<std::uint64_t> statusAnswers{0};
  std::atomic<std::uint64_t> stamps{0};  // login stamps seen; the first kMaxStamps are kept
  // Microseconds from the player's connect to the backend seeing its handshake, in the
  // order seen.
  std::array<std::atomic<std::uint32_t>, kMaxStamps> stampMicros{};
};

// The backend process, ended (SIGKILL, then reaped) when the handle goes. Start forks,
// so it must run before the caller starts any thread.
class BackendProcess {
 public:
  static std::optional<BackendProcess> Start(std::size_t gamePorts);
  ~BackendProcess();
  BackendProcess(BackendProcess&& other) noexcept;
  BackendProcess& operator=(BackendProcess&&) = delete;

  const std::vector<unsigned short>& gamePorts() const { return gamePorts_; }
  unsigned short closingPort() const { return closingPort_; }
  BackendTally& tally() const { return *tally_; }

 private:
  BackendProcess() = default;
  pid_t pid_ = -1;
  BackendTally* tally_ = nullptr;  // shared mapping
  std::vector<unsigned short> gamePorts_;
  unsigned short closingPort_ = 0;
};

// CLOCK_MONOTONIC now, in nanoseconds: the clock every process of the machine shares.
std::int64_t MonotonicNanos();

}  // namespace corvane::bench
