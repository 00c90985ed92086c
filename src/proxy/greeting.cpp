#include "proxy/greeting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"
#include "net/socket.hpp"
#include "protocol/stream.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A handshake frame looked at where it waits in the player's receive queue.
struct Peeked {
  enum Kind {
    Whole,    // the frame is complete and valid: handshake and frameSize are set
    Nothing,  // no byte has arrived yet
    Read,     // anything else (part of a frame, a fault, the end): read it for real
  };
  Kind kind = Read;
  protocol::FramedHandshake framed;
  bool statusBurstBehind = false;
};

// Looks at the player's first bytes without taking any (the socket is non-blocking).
// Only a whole, valid frame counts; every other case goes to protocol::ReadHandshake,
// which takes exactly the frame and gives the errors it always gives.
Peeked peekHandshake(net::LazySocket& player) {
  // Room for a status burst behind the longest frame: a server-list ping answered from
  // the cache then needs no second look.
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame + protocol::kStatusBurstSize> bytes;
  boost::system::error_code ec;
  const std::size_t n = player.peek(asio::buffer(bytes), ec);
  Peeked peeked;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    peeked.kind = Peeked::Nothing;
    return peeked;
  }
  if (ec) return peeked;
  const std::span<const std::uint8_t> seen(bytes.data(), n);
  if (auto framed = protocol::DecodeHandshakeFrame(seen)) {
    peeked.kind = Peeked::Whole;
    peeked.statusBurstBehind = framed->handshake.IsStatus() && protocol::IsStatusBurst(seen.subspan(framed->frameSize));
    peeked.framed = std::move(*framed);
  }
  return peeked;
}

Greeting unreadGreeting(Peeked peeked) {
  Greeting greeting;
  greeting.handshake = std::move(peeked.framed.handshake);
  greeting.unread = peeked.framed.frameSize;
  greeting.statusBurstBehind = peeked.statusBurstBehind;
  return greeting;
}

// The slow path: waits for the frame, then peeks or reads it, with the socket closed
// when `due` passes. Closing, not cancelling: a cancel only reaches a read that is
// waiting, so one that had just completed would leave the next read without any limit.
asio::awaitable<Result<Greeting>> awaitGreeting(net::LazySocket& player, std::chrono::steady_clock::time_point due) {
  auto waitable = player.waitable();
  if (!waitable) co_return waitable.error();
  tcp::socket& socket = **waitable;
  net::Deadline deadline(co_await asio::this_coro::executor);
  deadline.arm(due - std::chrono::steady_clock::now(), [&socket] { net::CloseQuietly(socket); });
  Peeked peeked;
  peeked.kind = Peeked::Nothing;
  while (peeked.kind == Peeked::Nothing) {
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, net::use_tuple);
    if (waitError) break;  // the read below reports it
    peeked = peekHandshake(player);
  }
  if (peeked.kind == Peeked::Whole) co_return unreadGreeting(std::move(peeked));

  protocol::HandshakeResult read = co_await protocol::ReadHandshake(socket);
  deadline.cancel();
  if (deadline.expired()) co_return Error("read: i/o timeout", asio::error::timed_out);
  if (!read.status) co_return read.status.error();
  co_return Greeting{std::move(read.handshake), std::move(read.raw), 0};
}

}  // namespace

asio::awaitable<Result<Greeting>> ReadGreeting(net::LazySocket& player, std::chrono::steady_clock::time_point due) {
  // Only a wait for the frame needs the deadline and its timer.
  Peeked peeked = peekHandshake(player);
  if (peeked.kind == Peeked::Whole) co_return unreadGreeting(std::move(peeked));
  co_return co_await awaitGreeting(player, due);
}

void TakeUnreadGreeting(net::LazySocket& player, Greeting& greeting) {
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame> bytes;
  std::size_t left = std::exchange(greeting.unread, 0);
  // The bytes were seen, so they are all there.
  while (left > 0) {
    boost::system::error_code ec;
    const std::size_t n = player.receive(asio::buffer(bytes.data(), left), ec);
    if (ec || n == 0) return;  // the answer's own reads and writes see the fault
    left -= n;
  }
}

std::array<asio::const_buffer, 2> StatusAnswer::rest() const {
  const std::size_t fromResponse = std::min(sent, response.size());
  const std::size_t fromPong = std::min(sent - fromResponse, pong.size());
  return {asio::buffer(response.data() + fromResponse, response.size() - fromResponse),
          asio::buffer(pong.data() + fromPong, pong.size() - fromPong)};
}

std::optional<StatusAnswer> AnswerWaitingStatus(net::LazySocket& player, Greeting& greeting,
                                                std::span<const std::uint8_t> response) {
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame + protocol::kStatusBurstSize> bytes;
  const std::size_t wanted = greeting.unread + protocol::kStatusBurstSize;
  const std::span<const std::uint8_t> burst(bytes.data() + greeting.unread, protocol::kStatusBurstSize);
  boost::system::error_code ec;
  if (!greeting.statusBurstBehind) {
    const std::size_t seen = player.peek(asio::buffer(bytes.data(), wanted), ec);
    if (ec || seen < wanted || !protocol::IsStatusBurst(burst)) return std::nullopt;
  }
  // The bytes were seen, so one read takes them all.
  const std::size_t taken = player.receive(asio::buffer(bytes.data(), wanted), ec);
  greeting.unread = 0;
  greeting.statusBurstBehind = false;
  StatusAnswer answer{response};
  const auto pong = protocol::PongForStatusBurst(burst);
  if (ec || taken != wanted || !pong) {
    answer.sent = answer.size();  // the connection failed: nothing to write
    return answer;
  }
  answer.pong = *pong;
  const auto buffers = answer.rest();
  const std::size_t sent = player.send(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return answer;
  answer.sent = ec ? answer.size() : sent;
  return answer;
}

}  // namespace corvane::proxy
