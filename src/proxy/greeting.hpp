// The first phase of a player connection: its handshake, read within a time limit.
// Usually the whole frame has already arrived, and it is then only looked at, not
// taken: it stays in the socket and reaches the backend with the relay's first splice,
// with no read into memory and no write out of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/lazy_socket.hpp"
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
};

// Reads the handshake from player by `due`, never taking a byte beyond its frame.
// Fails with the handshake reader's error (end of stream, a malformed or oversized
// frame, a legacy ping), or "read: i/o timeout" when `due` passes first, which closes
// the socket. player must stay alive until the operation completes; it joins Asio's
// reactor only when the frame has not arrived whole at the first look.
boost::asio::awaitable<Result<Greeting>> ReadGreeting(net::LazySocket& player,
                                                      std::chrono::steady_clock::time_point due);

// Takes a frame that ReadGreeting left unread out of the socket, before the proxy
// answers the player itself: the answer's reads start after it, and closing with unread
// bytes would reset the connection under the answer. Does nothing when none is left.
void TakeUnreadGreeting(net::LazySocket& player, Greeting& greeting);

// Answers a server-list ping at once when the status request and the ping already wait
// whole behind the handshake (protocol::AnswerStatusBurst): one look, one read and one
// write, with no timer. Then both frames and the burst are taken, and the result holds
// what the socket did not take of the answer (usually nothing), for the caller to write
// within its deadline. nullopt, with nothing taken, for anything else.
std::optional<protocol::Bytes> AnswerWaitingStatus(net::LazySocket& player, Greeting& greeting,
                                                   std::string_view statusJson);

}  // namespace corvane::proxy
