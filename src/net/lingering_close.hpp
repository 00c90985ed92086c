// The close that follows bytes this program sent. A socket closed while bytes it
// received wait unread makes the system answer with a reset instead of an end of
// stream, and a reset destroys whatever still waits in the peer's receive queue: the
// last of a relayed stream, a refusal's message. So the socket is closed in steps:
// what was taken for the peer is written out, the sending side is shut down (the peer
// reads an end of stream behind the last byte), what still arrives is read and
// discarded until the peer ends its side, and only then is the socket closed; all of it
// within one bound counted from the call.
//
// A connection lingers on its worker's loop, registered where it was, so that on the
// edge-triggered loop the wait costs no system call of its own (lingering_conn.cpp); a
// socket of Asio's (the admin API's) lingers through Asio (lingering_close.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/conn.hpp"

namespace corvane::net {

// How long a lingering close lasts at most, and how much of what arrives after the call
// it discards before it closes anyway (what had arrived already, which the receive
// buffer bounds, is discarded on top).
struct LingerBound {
  std::chrono::steady_clock::duration time = std::chrono::seconds(2);
  std::size_t discarded = 64 * 1024;
};

// Sockets lingering at once in the process, at most; beyond it a close is immediate,
// so that a flood of closes cannot hold descriptors for the bound's time each.
inline constexpr std::size_t kMaxLingeringSockets = 1024;

// What a socket about to close still owes its peer and knows of it.
struct Lingering {
  std::string unsent;  // bytes taken for the peer and not yet written
  // The peer's end of stream has been read, so nothing is left unread: with nothing to
  // send either, the socket closes at once.
  bool inputEnded = false;
  // Everything that had arrived has been read (the last read found nothing more), so the
  // close waits for what arrives next without looking first.
  bool inputDrained = false;
  LingerBound bound{};

  // Nothing is left unread and nothing is owed: the close may be a plain one.
  bool closesAtOnce() const noexcept { return inputEnded && unsent.empty(); }
};

// Takes the connection over and returns at once; the close goes on on the connection's
// loop (a closed connection is simply dropped).
void CloseLingering(Conn conn, Lingering how);

// The same close, with nothing unsent, for a coroutine that waits for it (the socket
// stays the caller's, closed when this completes). It takes a place among the
// lingering sockets like the others.
boost::asio::awaitable<void> LingerThenClose(boost::asio::ip::tcp::socket& socket, LingerBound bound = {});

// Sockets lingering now, over the whole process.
std::size_t LingeringSockets() noexcept;

namespace detail {
// A place among the lingering sockets, or false when they are all taken.
bool TakeLingerPlace() noexcept;
void GiveLingerPlace() noexcept;
}  // namespace detail

}  // namespace corvane::net
