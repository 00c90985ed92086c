// Linux zero-copy relay: bytes move socket -> pipe -> socket inside the kernel with
// splice(2), driven by Asio readiness waits, so they never cross into user space.
#include "proxy/copy.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

// The most one splice call moves; the pipe's default capacity.
constexpr std::size_t kSpliceChunk = 64 * 1024;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2];
};

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

asio::awaitable<std::int64_t> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, CopyMode mode) {
  Pipe pipe;
  if (mode == CopyMode::Buffered || !pipe.ok()) {
    // Out of descriptors for a pipe (or asked to): the plain copy still relays.
    co_return co_await copyBuffered(from, to);
  }
  boost::system::error_code ec;
  from.native_non_blocking(true, ec);
  to.native_non_blocking(true, ec);
  if (ec) co_return co_await copyBuffered(from, to);

  std::int64_t copied = 0;
  for (;;) {
    if (!from.is_open() || !to.is_open()) break;
    // Fill the pipe from the source.
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, kSpliceChunk,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) break;  // end of stream
    if (in < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) break;
      auto [waitError] = co_await from.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitError) break;
      continue;
    }
    // Drain what was taken into the destination before reading more, so a slow reader
    // holds back the writer (the pipe is the only buffer).
    std::size_t pending = static_cast<std::size_t>(in);
    while (pending > 0) {
      if (!to.is_open()) co_return copied;
      const ssize_t out = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, pending,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out < 0) {
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) co_return copied;
        auto [waitError] = co_await to.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (waitError) co_return copied;
        continue;
      }
      if (out == 0) co_return copied;  // the destination takes nothing more
      pending -= static_cast<std::size_t>(out);
      copied += out;
    }
  }
  co_return copied;
}

}  // namespace corvane::proxy

#endif  // __linux__
