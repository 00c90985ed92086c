/*
 * Carries out the bare side of LazySocket with direct system calls and turns their results into
 * the error codes Asio's synchronous calls give. A negative count becomes errno's error with 0
 * bytes, and success clears ec. A count of 0 is read by direction: end of stream when receiving, a
 * full socket when sending.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/error.hpp>

#include "net/bare_socket.hpp"
#include "net/descriptor_io.hpp"

namespace corvane::net::bare {

namespace {

// Must run before another call can overwrite errno. In the system category, EWOULDBLOCK compares
// equal to Asio's would_block.
boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

std::size_t Receive(Descriptor fd, void* data, std::size_t size, Look look, boost::system::error_code& ec) {
  const ssize_t n = ReceiveSome(fd, data, size, look == Look::Peek ? MSG_PEEK : 0);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  // A request for 0 bytes also returns 0, which says nothing about the stream's end, hence the
  // size test.
  ec = (n == 0 && size > 0) ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
  return static_cast<std::size_t>(n);
}

std::size_t Send(Descriptor fd, const void* data, std::size_t size, boost::system::error_code& ec) {
  const ssize_t n = SendSome(fd, data, size);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  // A full socket: Asio's call says so as would_block.
  ec = (n == 0 && size > 0) ? boost::system::error_code(boost::asio::error::would_block) : boost::system::error_code();
  return static_cast<std::size_t>(n);
}

std::size_t SendGathered(Descriptor fd, std::span<const boost::asio::const_buffer> buffers,
                         boost::system::error_code& ec) {
  // Callers gather a few buffers; beyond these the send is simply a partial one.
  std::array<iovec, 8> parts;
  // With 10 buffers, the first 8 go out and the returned count covers only those, so the caller
  // resumes from there.
  const std::size_t count = std::min(buffers.size(), parts.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // iovec has no const form; sending only reads the bytes.
    parts[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
    // Counts only the buffers passed on, so a result of 0 means a full socket only if there was
    // something to send.
    size += buffers[i].size();
  }
  const ssize_t n = SendSomeGathered(fd, parts.data(), count);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  ec = (n == 0 && size > 0) ? boost::system::error_code(boost::asio::error::would_block) : boost::system::error_code();
  return static_cast<std::size_t>(n);
}

boost::asio::ip::tcp::endpoint LocalEndpoint(Descriptor fd, boost::system::error_code& ec) {
  boost::asio::ip::tcp::endpoint local;
  // Goes in as the room available and comes back as the address's length, on Linux 16 for IPv4 and
  // 28 for IPv6, which resize() then records.
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) {
    ec = lastError();
    return {};
  }
  local.resize(size);
  ec = {};
  return local;
}

void Close(Descriptor fd) { ::close(fd); }

}  // namespace corvane::net::bare
