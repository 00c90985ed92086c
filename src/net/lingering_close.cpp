// The lingering close of a socket of Asio's, and the process-wide count of lingering
// sockets.
#include "net/lingering_close.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "net/deadline.hpp"
#include "net/socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::atomic<std::size_t> lingering{0};

// What is discarded is never looked at, so one buffer per thread serves every lingering
// socket on it.
asio::mutable_buffer threadSink() {
  thread_local std::array<char, 16 * 1024> sink;
  return asio::buffer(sink);
}

// The steps after the place is taken: write, shut down, discard, close. `how` is the
// caller's, who waits for this (by reference: g++ 12 mishandles an aggregate passed by
// value to a coroutine).
asio::awaitable<void> linger(tcp::socket& socket, const Lingering& how) {
  Deadline deadline(co_await asio::this_coro::executor);
  deadline.arm(how.bound.time, [&socket] { CloseQuietly(socket); });
  if (!how.unsent.empty()) {
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(how.unsent), use_tuple);
    if (writeError) co_return CloseQuietly(socket);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // What had arrived before the end is discarded on top of the bound, which counts what
  // still arrives: the receive buffer's size bounds it already.
  const std::size_t waiting = how.inputDrained ? 0 : socket.available(ignored);
  std::size_t left = how.bound.discarded > SIZE_MAX - waiting ? SIZE_MAX : how.bound.discarded + waiting;
  while (left > 0) {
    auto [readError, n] = co_await socket.async_read_some(threadSink(), use_tuple);
    if (readError || n >= left) break;
    left -= n;
  }
  CloseQuietly(socket);
}

}  // namespace

namespace detail {

bool TakeLingerPlace() noexcept {
  if (lingering.fetch_add(1, std::memory_order_relaxed) < kMaxLingeringSockets) return true;
  lingering.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void GiveLingerPlace() noexcept { lingering.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace detail

std::size_t LingeringSockets() noexcept { return lingering.load(std::memory_order_relaxed); }

asio::awaitable<void> LingerThenClose(tcp::socket& socket, LingerBound bound) {
  Lingering how;
  how.bound = bound;
  if (!socket.is_open()) co_return;
  if (!detail::TakeLingerPlace()) co_return CloseQuietly(socket);
  co_await linger(socket, how);
  detail::GiveLingerPlace();
}

}  // namespace corvane::net
