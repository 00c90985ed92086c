// Small socket helpers shared by every module that holds sockets, and the one
// completion token of the program's coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::net {

// The completion token of every co_await on an Asio operation: the operation's error
// comes back as a value in a tuple, never as an exception.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A socket's descriptor as the system names it: an int on POSIX, a SOCKET on Windows.
// (Asio's native_handle_type is a wrapper class on Windows; this is what it wraps.)
using Descriptor = boost::asio::detail::socket_type;
// What stands for no descriptor at all.
inline constexpr Descriptor kNoDescriptor = boost::asio::detail::invalid_socket;

// Sends small writes at once (TCP_NODELAY): game packets are small and latency-bound.
// A failure is ignored: the connection works without it, only slower.
void SetNoDelay(boost::asio::ip::tcp::socket& socket);

// Whether an accepted socket takes TCP_NODELAY over from its listener (Linux), so that
// setting it on the listener once spares a system call per connection.
#if defined(__linux__)
inline constexpr bool kAcceptedSocketsInheritNoDelay = true;
#else
inline constexpr bool kAcceptedSocketsInheritNoDelay = false;
#endif

// Whether SO_REUSEADDR on a listener only allows a restart while old connections linger
// in TIME_WAIT (POSIX). On Windows the same option would let a second process bind a
// port already in use, so it is left off there.
#if defined(_WIN32)
inline constexpr bool kReuseAddressOnlyRebinds = false;
#else
inline constexpr bool kReuseAddressOnlyRebinds = true;
#endif

// Whether a listener may be handed to another process (an upgrade, POSIX), which then
// shares it with this one.
#if defined(_WIN32)
inline constexpr bool kListenersMayBeHandedOn = false;
#else
inline constexpr bool kListenersMayBeHandedOn = true;
#endif

// Whether a socket's pending wait for an error is cheap: a flag in the reactor's
// registration (POSIX). On Windows Asio serves such waits from one select() thread over
// every waiting socket, so they are not made there.
#if defined(_WIN32)
inline constexpr bool kErrorWaitsAreCheap = false;
#else
inline constexpr bool kErrorWaitsAreCheap = true;
#endif

// Closes socket, ignoring any error; closing twice is harmless.
void CloseQuietly(boost::asio::ip::tcp::socket& socket);

}  // namespace corvane::net
