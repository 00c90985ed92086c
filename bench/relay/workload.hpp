// What the load tool and the backend agree on. Every connection starts with a game
// handshake for kHost; a login handshake is followed by one mode byte that tells the
// backend what to do with the rest of the connection. A status handshake gets the
// server-list exchange (that is also what Corvane's health probe sees).
#pragma once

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

}  // namespace corvane::bench
