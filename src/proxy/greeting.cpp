#include "proxy/greeting.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/error.hpp>

#include "net/socket.hpp"
#include "protocol/login_start.hpp"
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
  std::optional<Result<std::string>> loginName;
};

// Looks at the player's first bytes without taking any (the socket is non-blocking).
// Only a whole, valid frame counts; every other case goes to protocol::ReadHandshake,
// which takes exactly the frame and gives the errors it always gives.
Peeked peekHandshake(net::Conn& player) {
  // Room for a status burst, or as much of a Login Start as a look at its name takes,
  // behind the longest frame: a server-list ping answered from the cache, or a login's
  // name, then needs no second look.
  std::array<std::uint8_t,
             protocol::kLongestHandshakeFrame + std::max(protocol::kStatusBurstSize, protocol::kLoginStartLookBytes)>
      bytes;
  const net::IoResult looked = player.peek(asio::buffer(bytes));
  Peeked peeked;
  if (looked.wouldBlock()) {
    peeked.kind = Peeked::Nothing;
    return peeked;
  }
  if (!looked.moved()) return peeked;
  const std::span<const std::uint8_t> seen(bytes.data(), looked.bytes);
  if (auto framed = protocol::DecodeHandshakeFrame(seen)) {
    peeked.kind = Peeked::Whole;
    const std::span<const std::uint8_t> behind = seen.subspan(framed->frameSize);
    peeked.statusBurstBehind = framed->handshake.IsStatus() && protocol::IsStatusBurst(behind);
    // As much as LookAtLoginName would look at, so that what it tells is the same.
    if (framed->handshake.IsLogin()) {
      peeked.loginName =
          protocol::LookAtLoginStartName(behind.first(std::min(behind.size(), protocol::kLoginStartLookBytes)));
    }
    peeked.framed = std::move(*framed);
  }
  return peeked;
}

Greeting unreadGreeting(Peeked peeked) {
  Greeting greeting;
  greeting.handshake = std::move(peeked.framed.handshake);
  greeting.unread = peeked.framed.frameSize;
  greeting.statusBurstBehind = peeked.statusBurstBehind;
  greeting.loginName = std::move(peeked.loginName);
  return greeting;
}

// The slow path: waits for the frame, then peeks or reads it, all by `due`; past it the
// connection is closed.
asio::awaitable<Result<Greeting>> awaitGreeting(net::Conn& player, std::chrono::steady_clock::time_point due,
                                                GreetingFault& fault) {
  const auto timedOut = [&player, &fault] {
    player.close();
    fault = GreetingFault::TimedOut;
    return Error("read: i/o timeout", asio::error::timed_out);
  };
  Peeked peeked;
  peeked.kind = Peeked::Nothing;
  while (peeked.kind == Peeked::Nothing) {
    Status waited = co_await player.wait(net::Want::Read, due);
    if (!waited) {
      if (waited.error().code() == asio::error::timed_out) co_return timedOut();
      fault = GreetingFault::Left;
      co_return waited.error();
    }
    peeked = peekHandshake(player);
  }
  if (peeked.kind == Peeked::Whole) co_return unreadGreeting(std::move(peeked));

  net::TimedConn stream(player, due);
  protocol::HandshakeResult read = co_await protocol::ReadHandshake(stream);
  if (!read.status) {
    if (read.status.error().code() == asio::error::timed_out) co_return timedOut();
    // The reader keeps every byte it took, a legacy ping's first among them.
    fault = read.raw.empty() ? GreetingFault::Left : GreetingFault::Malformed;
    co_return read.status.error();
  }
  co_return Greeting{std::move(read.handshake), std::move(read.raw), 0};
}

}  // namespace

asio::awaitable<Result<Greeting>> ReadGreeting(net::Conn& player, std::chrono::steady_clock::time_point due,
                                               GreetingFault* fault) {
  // Only a wait for the frame needs the deadline and its timer.
  Peeked peeked = peekHandshake(player);
  if (peeked.kind == Peeked::Whole) co_return unreadGreeting(std::move(peeked));
  GreetingFault ignored = GreetingFault::Malformed;
  co_return co_await awaitGreeting(player, due, fault != nullptr ? *fault : ignored);
}

std::optional<Result<std::string>> LookAtLoginName(net::Conn& player, const Greeting& greeting) {
  if (greeting.loginName) return greeting.loginName;
  // The handshake frame when it is still in the socket, then the most a look needs.
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame + protocol::kLoginStartLookBytes> bytes;
  const std::size_t skip = greeting.unread;
  const net::IoResult looked = player.peek(asio::buffer(bytes.data(), skip + protocol::kLoginStartLookBytes));
  if (!looked.moved() || looked.bytes < skip) return std::nullopt;
  return protocol::LookAtLoginStartName(std::span<const std::uint8_t>(bytes.data() + skip, looked.bytes - skip));
}

asio::awaitable<std::optional<Result<std::string>>> AwaitLoginName(net::Conn& player, const Greeting& greeting,
                                                                   std::chrono::steady_clock::time_point due) {
  for (;;) {
    if (auto looked = LookAtLoginName(player, greeting)) co_return looked;
    // A player that has ended its stream sends nothing more to look at.
    if (player.readiness().closing) co_return std::nullopt;
    if (Status waited = co_await player.waitForMore(due); !waited) co_return std::nullopt;
  }
}

void TakeUnreadGreeting(net::Conn& player, Greeting& greeting) {
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame> bytes;
  std::size_t left = std::exchange(greeting.unread, 0);
  // The bytes were seen, so they are all there.
  while (left > 0) {
    const net::IoResult taken = player.receive(asio::buffer(bytes.data(), left));
    if (!taken.moved() || taken.bytes == 0) return;  // the answer's own reads and writes see the fault
    left -= taken.bytes;
  }
}

std::array<asio::const_buffer, 2> StatusAnswer::rest() const {
  const std::size_t fromResponse = std::min(sent, response.size());
  const std::size_t fromPong = std::min(sent - fromResponse, pong.size());
  return {asio::buffer(response.data() + fromResponse, response.size() - fromResponse),
          asio::buffer(pong.data() + fromPong, pong.size() - fromPong)};
}

std::optional<StatusAnswer> AnswerWaitingStatus(net::Conn& player, Greeting& greeting,
                                                std::span<const std::uint8_t> response) {
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame + protocol::kStatusBurstSize> bytes;
  const std::size_t wanted = greeting.unread + protocol::kStatusBurstSize;
  const std::span<const std::uint8_t> burst(bytes.data() + greeting.unread, protocol::kStatusBurstSize);
  if (!greeting.statusBurstBehind) {
    const net::IoResult seen = player.peek(asio::buffer(bytes.data(), wanted));
    if (!seen.moved() || seen.bytes < wanted || !protocol::IsStatusBurst(burst)) return std::nullopt;
  }
  // The bytes were seen, so one read takes them all.
  const net::IoResult taken = player.receive(asio::buffer(bytes.data(), wanted));
  greeting.unread = 0;
  greeting.statusBurstBehind = false;
  StatusAnswer answer{response};
  const auto pong = protocol::PongForStatusBurst(burst);
  if (!taken.moved() || taken.bytes != wanted || !pong) {
    answer.sent = answer.size();  // the connection failed: nothing to write
    return answer;
  }
  answer.pong = *pong;
  const auto buffers = answer.rest();
  const net::IoResult sent = player.send(buffers);
  if (sent.wouldBlock()) return answer;
  answer.sent = sent.moved() ? sent.bytes : answer.size();
  return answer;
}

}  // namespace corvane::proxy
