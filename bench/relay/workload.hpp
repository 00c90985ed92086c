// What the load tool and the backend agree on. Every connection starts with a game
// handshake for kHost; a login handshake is followed by one mode byte that tells the
// backend what to do with the rest of the connection. A status handshake gets the
// server-list exchange (that is also what Corvane's health probe sees).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::bench {

inline constexpr std::string_view kHost = "bench.example.com";
inline constexpr std::size_t kCycleBytes = 32;

enum class Mode : char {
  Sink = 's',    // discards everything; the backend counts the bytes
  Source = 'o',  // the backend writes without end; the client counts
  Echo = 'e',    // everything, the mode byte included, comes back
  // 32 bytes in all (the mode byte included) come back, then the backend closes. The
  // backend closing first keeps TIME_WAIT on the accepting sides, so the load tool's
  // ephemeral ports never run out and the connect path measures the relay, not the
  // kernel's port search.
  Cycle = 'c',
};

// The handshake frame with next state 2 (login) or 1 (status).
std::vector<std::uint8_t> LoginHandshake();
std::vector<std::uint8_t> StatusHandshake();

// Sends all of `data` on a blocking socket; false once the connection fails or stalls.
bool SendAll(int fd, const void* data, std::size_t size);
// Drops up to 4 MiB of what a blocking socket has received, in the kernel (recv with
// MSG_TRUNC), without copying it out: the count, 0 at the end of the stream or once the
// connection fails or stalls.
std::size_t DiscardSome(int fd);

// The p-quantile (0 to 1) of values, the nearest rank below; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// The number of whole game frames (VarInt length, then the body) at the start of bytes.
inline std::size_t CompleteFrames(const std::vector<std::uint8_t>& bytes) {
  std::size_t frames = 0;
  std::size_t at = 0;
  for (;;) {
    std::size_t length = 0;
    int shift = 0;
    std::size_t i = at;
    for (;; ++i, shift += 7) {
      if (i >= bytes.size() || shift > 28) return frames;
      length |= static_cast<std::size_t>(bytes[i] & 0x7F) << shift;
      if ((bytes[i] & 0x80) == 0) break;
    }
    if (bytes.size() - (i + 1) < length) return frames;
    at = i + 1 + length;
    ++frames;
  }
}

}  // namespace corvane::bench
