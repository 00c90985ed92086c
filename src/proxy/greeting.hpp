// The first phase of a player connection: its handshake, read within a time limit.
// Usually the whole frame has already arrived, and it is then only looked at, not
// taken: it stays in the socket and reaches the backend with the relay's first splice,
// with no read into memory and no write out of it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/conn.hpp"
#include "protocol/protocol.hpp"

namespace corvane::proxy {

// A player's handshake as the connection handler holds it.
struct Greeting {
  protocol::Handshake handshake;
  // The frame as read, length prefix included, when it was taken from the socket; empty
  // while the frame is still unread there (then unread is its size).
  protocol::Bytes raw;
  std::size_t unread = 0;
  // A status handshake's look also saw the status request and the ping waiting behind
  // the frame (protocol::IsStatusBurst).
  bool statusBurstBehind = false;
  // What the handshake's look found of the Login Start behind a login handshake, when
  // it was far enough to tell: LookAtLoginName gives it without looking again.
  std::optional<Result<std::string>> loginName = std::nullopt;
};

// How a read of the handshake failed, for the refusals' count.
enum class GreetingFault : std::uint8_t {
  Left,       // the connection ended (or failed) before its first byte came
  TimedOut,   // no whole frame by the deadline
  Malformed,  // bytes came that are no handshake: a bad or cut frame, a legacy ping
};

// Reads the handshake from player by `due`, never taking a byte beyond its frame.
// Fails with the handshake reader's error (end of stream, a malformed or oversized
// frame, a legacy ping), or "read: i/o timeout" when `due` passes first, which closes
// the connection; then *fault, when given, tells which it was. player (and fault) must
// stay alive until the operation completes; player joins its loop only when the frame
// has not arrived whole at the first look.
boost::asio::awaitable<Result<Greeting>> ReadGreeting(net::Conn& player, std::chrono::steady_clock::time_point due,
                                                      GreetingFault* fault = nullptr);

// The player's name, from the Login Start frame that follows a login handshake
// (protocol::LookAtLoginStartName), looked at where it waits in the socket: nothing is
// taken, so every byte still reaches the backend as it came. nullopt while the frame has
// not arrived far enough to tell; an error for a frame that is not a valid Login Start.
// What the handshake's own look told (Greeting::loginName) is given without a look.
std::optional<Result<std::string>> LookAtLoginName(net::Conn& player, const Greeting& greeting);

// LookAtLoginName until it tells, waiting for the player's bytes until `due`; nullopt
// when `due` passes first or the player sends no more. player must stay alive until the
// operation completes.
boost::asio::awaitable<std::optional<Result<std::string>>> AwaitLoginName(net::Conn& player, const Greeting& greeting,
                                                                          std::chrono::steady_clock::time_point due);

// Takes a frame that ReadGreeting left unread out of the socket, before the proxy
// answers the player itself: the answer's reads start after it, and closing with unread
// bytes would reset the connection under the answer. Does nothing when none is left.
void TakeUnreadGreeting(net::Conn& player, Greeting& greeting);

// An answer to a status burst: the shared status response, then the connection's own
// pong, and how much of them the socket has taken. What is left is a position in the
// response, never a copy of it.
struct StatusAnswer {
  // The framed status response (protocol::StatusResponse), owned by the caller, who keeps
  // it alive and unchanged while the answer is written.
  std::span<const std::uint8_t> response;
  protocol::StatusBurstPong pong{};
  std::size_t sent = 0;  // bytes taken by the socket, of the response and then of the pong

  std::size_t size() const { return response.size() + pong.size(); }
  bool done() const { return sent >= size(); }
  // The bytes still to write, as two buffers for one gathered write: the response from
  // `sent` on (empty once it is all taken), then what is left of the pong.
  std::array<boost::asio::const_buffer, 2> rest() const;
};

// Answers a server-list ping at once when the status request and the ping already wait
// whole behind the handshake (protocol::PongForStatusBurst): one look, one read and one
// gathered send of response and pong, with no timer. Then both frames and the burst are
// taken, and the answer says what the socket did not take (usually nothing), for the
// caller to write within its deadline; when the connection failed it is done, with
// nothing left to write. nullopt, with nothing taken, for anything else. response is the
// framed status response, which the result refers to.
std::optional<StatusAnswer> AnswerWaitingStatus(net::Conn& player, Greeting& greeting,
                                                std::span<const std::uint8_t> response);

}  // namespace corvane::proxy
