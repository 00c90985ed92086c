// Winsock's own calls on a socket Asio has made non-blocking (ioctlsocket FIONBIO).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>

#include "core/reason.hpp"
#include "net/descriptor_io.hpp"

namespace corvane::net {

namespace {

int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

IoResult fromCall(int n, std::size_t size) {
  if (n > 0 || (n == 0 && size == 0)) return IoResult::Moved(static_cast<std::size_t>(n));
  if (n == 0) return IoResult::Ended();
  const int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK ? IoResult::WouldBlock() : IoResult::Failed(err);
}

}  // namespace

IoResult Receive(Descriptor fd, boost::asio::mutable_buffer into) noexcept {
  return fromCall(::recv(fd, static_cast<char*>(into.data()), chunk(into.size()), 0), into.size());
}

IoResult Peek(Descriptor fd, boost::asio::mutable_buffer into) noexcept {
  return fromCall(::recv(fd, static_cast<char*>(into.data()), chunk(into.size()), MSG_PEEK), into.size());
}

IoResult Discard(Descriptor fd, std::size_t most) noexcept {
  thread_local std::array<char, 16 * 1024> sink;
  return fromCall(::recv(fd, sink.data(), chunk(std::min(most, sink.size())), 0), most);
}

IoResult Send(Descriptor fd, boost::asio::const_buffer bytes) noexcept {
  return fromCall(::send(fd, static_cast<const char*>(bytes.data()), chunk(bytes.size()), 0), bytes.size());
}

IoResult SendGathered(Descriptor fd, std::span<const boost::asio::const_buffer> buffers) noexcept {
  std::array<WSABUF, 8> parts;
  const std::size_t count = std::min(buffers.size(), parts.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].buf = static_cast<char*>(const_cast<void*>(buffers[i].data()));
    parts[i].len = static_cast<ULONG>(buffers[i].size());
    size += buffers[i].size();
  }
  DWORD sent = 0;
  if (::WSASend(fd, parts.data(), static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0)
    return fromCall(-1, size);
  return fromCall(static_cast<int>(sent), size);
}

void ShutdownSend(Descriptor fd) noexcept { ::shutdown(fd, SD_SEND); }

void SetNoDelay(Descriptor fd) noexcept {
  const BOOL one = TRUE;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void CloseDescriptor(Descriptor fd) noexcept { ::closesocket(fd); }

boost::system::error_code PendingError(Descriptor fd) noexcept {
  int err = 0;
  int size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &size) != 0) err = ::WSAGetLastError();
  return {err, boost::system::system_category()};
}

Result<boost::asio::ip::tcp::endpoint> LocalEndpoint(Descriptor fd) {
  boost::asio::ip::tcp::endpoint local;
  int size = static_cast<int>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) {
    const boost::system::error_code ec(::WSAGetLastError(), boost::system::system_category());
    return Error("getsockname: " + core::ReasonOf(ec), ec);
  }
  local.resize(static_cast<std::size_t>(size));
  return local;
}

}  // namespace corvane::net
