/*
 * Keeps one TCP socket in one of two forms, a bare descriptor or an Asio socket, and sends each
 * call to whichever holds it. The bare side is tested first; with neither form, the I/O calls
 * report bad_descriptor. The change goes one way: waitable() moves a bare descriptor into Asio,
 * and intoAsio() builds on it. Ownership moves with the form, so the descriptor has one owner at a
 * time.
 */
#include "net/lazy_socket.hpp"

#include <utility>

#include <boost/asio/error.hpp>

#include "core/reason.hpp"
#include "net/bare_socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

// The executor is read while the argument still holds its socket, before the move below. protocol_
// keeps its default, since only a bare socket's waitable() reads it.
LazySocket::LazySocket(tcp::socket socket) : executor_(socket.get_executor()) {
  boost::system::error_code ignored;
  // Said once, here: the calls below and the relay's then never wait in the socket.
  socket.non_blocking(true, ignored);
  asio_.emplace(std::move(socket));
}

// Nothing here checks or changes fd: nonBlocking() takes the flag on the caller's word. The
// protocol is kept because assign() needs it later.
LazySocket LazySocket::Bare(const asio::any_io_executor& executor, Descriptor fd, const tcp& protocol) {
  LazySocket socket;
  socket.executor_ = executor;
  socket.protocol_ = protocol;
  socket.bare_ = fd;
  return socket;
}

// The exchange leaves the source without the descriptor, or both destructors would close it.
LazySocket::LazySocket(LazySocket&& other) noexcept
    : executor_(other.executor_),
      protocol_(other.protocol_),
      bare_(std::exchange(other.bare_, kNoDescriptor)),
      asio_(std::move(other.asio_)) {
  // A moved-from optional still holds a value, so it is reset for the source to count as empty.
  other.asio_.reset();
}

LazySocket& LazySocket::operator=(LazySocket&& other) noexcept {
  if (this != &other) {
    // Without this, overwriting bare_ would leak the descriptor held so far.
    close();
    executor_ = other.executor_;
    protocol_ = other.protocol_;
    bare_ = std::exchange(other.bare_, kNoDescriptor);
    asio_ = std::move(other.asio_);
    other.asio_.reset();
  }
  return *this;
}

bool LazySocket::isOpen() const noexcept { return bare_ != kNoDescriptor || (asio_ && asio_->is_open()); }

bool LazySocket::nonBlocking() const noexcept { return bare_ != kNoDescriptor || (asio_ && asio_->non_blocking()); }

Descriptor LazySocket::descriptor() const noexcept {
  if (bare_ != kNoDescriptor) return bare_;
  // native_handle() is not const in Asio, though reading it changes nothing here.
  return asio_ ? static_cast<Descriptor>(const_cast<tcp::socket&>(*asio_).native_handle()) : kNoDescriptor;
}

std::size_t LazySocket::peek(asio::mutable_buffer into, boost::system::error_code& ec) {
  if (bare_ != kNoDescriptor) return bare::Receive(bare_, into.data(), into.size(), bare::Look::Peek, ec);
  if (asio_) return asio_->receive(into, tcp::socket::message_peek, ec);
  ec = asio::error::bad_descriptor;
  return 0;
}

std::size_t LazySocket::receive(asio::mutable_buffer into, boost::system::error_code& ec) {
  if (bare_ != kNoDescriptor) return bare::Receive(bare_, into.data(), into.size(), bare::Look::Take, ec);
  if (asio_) return asio_->receive(into, 0, ec);
  ec = asio::error::bad_descriptor;
  return 0;
}

std::size_t LazySocket::send(asio::const_buffer bytes, boost::system::error_code& ec) {
  if (bare_ != kNoDescriptor) return bare::Send(bare_, bytes.data(), bytes.size(), ec);
  if (asio_) return asio_->send(bytes, 0, ec);
  ec = asio::error::bad_descriptor;
  return 0;
}

std::size_t LazySocket::send(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) {
  if (bare_ != kNoDescriptor) return bare::SendGathered(bare_, buffers, ec);
  if (asio_) return asio_->send(buffers, 0, ec);
  ec = asio::error::bad_descriptor;
  return 0;
}

tcp::endpoint LazySocket::localEndpoint(boost::system::error_code& ec) const {
  if (bare_ != kNoDescriptor) return bare::LocalEndpoint(bare_, ec);
  if (asio_) return asio_->local_endpoint(ec);
  ec = asio::error::bad_descriptor;
  return {};
}

// The pointer leads into asio_, so it lasts only until this object is moved from, given away or
// destroyed. Later calls return the same socket without registering again.
Result<tcp::socket*> LazySocket::waitable() {
  if (asio_) return &*asio_;
  if (bare_ == kNoDescriptor)
    return Error("assign: " + core::ReasonOf(asio::error::bad_descriptor), asio::error::bad_descriptor);
  tcp::socket socket(executor_);
  boost::system::error_code ec;
  socket.assign(protocol_, bare_, ec);
  if (ec) {
    // A failed assign leaves the descriptor with bare_, so it is closed from there.
    close();
    return Error("assign: " + core::ReasonOf(ec), ec);
  }
  // Cleared only once assign has succeeded: from here the Asio socket closes the descriptor.
  bare_ = kNoDescriptor;
  // The descriptor is non-blocking already; Asio must know it too, or its synchronous
  // calls would wait for readiness instead of failing with would_block.
  socket.non_blocking(true, ec);
  asio_.emplace(std::move(socket));
  return &*asio_;
}

Result<tcp::socket> LazySocket::intoAsio() && {
  auto socket = waitable();
  if (!socket) return socket.error();
  tcp::socket taken = std::move(**socket);
  asio_.reset();
  return taken;
}

Descriptor LazySocket::release() && noexcept {
  if (bare_ != kNoDescriptor) return std::exchange(bare_, kNoDescriptor);
  if (!asio_) return kNoDescriptor;
  boost::system::error_code ignored;
  const Descriptor fd = asio_->release(ignored);
  asio_.reset();
  return fd;
}

void LazySocket::close() noexcept {
  // Clearing bare_ as it is closed makes a repeated call harmless, such as the destructor's after
  // an explicit close; the number may belong to another descriptor by then.
  if (bare_ != kNoDescriptor) bare::Close(std::exchange(bare_, kNoDescriptor));
  if (asio_) CloseQuietly(*asio_);
}

}  // namespace corvane::net
