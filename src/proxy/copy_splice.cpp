// Linux zero-copy relay: bytes move socket -> pipe -> socket inside the kernel with
// splice(2), driven by Asio readiness waits, so they never cross into user space.
//
// A relay holds a pipe only while bytes are in flight. Each direction drains its pipe
// completely before it reads again, so when the source has nothing more to give the pipe
// is empty and goes back to a per-thread pool. Idle relays, the common case for game
// connections, therefore cost two sockets and no pipe descriptors.
#include "proxy/copy.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

// The most one splice call moves; the pipe's default capacity.
constexpr std::size_t kSpliceChunk = 64 * 1024;
// Empty pipes kept per thread for the next burst; more are closed.
constexpr std::size_t kPooledPipesPerThread = 32;

struct PipeFds {
  int read = -1;
  int write = -1;
};

class PipePool {
 public:
  ~PipePool() {
    for (const auto& p : free_) closePipe(p);
  }
  // Gives an empty pipe, or one with read == -1 when none can be made.
  PipeFds acquire() {
    if (!free_.empty()) {
      const PipeFds p = free_.back();
      free_.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    return {fds[0], fds[1]};
  }
  // Takes back a pipe; it must be empty.
  void release(PipeFds p) {
    if (free_.size() < kPooledPipesPerThread) {
      free_.push_back(p);
    } else {
      closePipe(p);
    }
  }
  static void closePipe(const PipeFds& p) {
    ::close(p.read);
    ::close(p.write);
  }

 private:
  std::vector<PipeFds> free_;
};

PipePool& threadPipes() {
  thread_local PipePool pool;
  return pool;
}

// A pipe borrowed for one burst. A pipe that may still hold bytes (the copy ended in
// the middle of a burst) is closed rather than pooled.
class PipeLease {
 public:
  PipeLease() = default;
  ~PipeLease() {
    if (held()) PipePool::closePipe(fds_);
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  bool held() const { return fds_.read >= 0; }
  bool take() {
    fds_ = threadPipes().acquire();
    return held();
  }
  // Only for an empty pipe.
  void giveBack() {
    threadPipes().release(fds_);
    fds_ = {};
  }
  int readEnd() const { return fds_.read; }
  int writeEnd() const { return fds_.write; }

 private:
  PipeFds fds_;
};

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

asio::awaitable<std::int64_t> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, CopyMode mode) {
  if (mode == CopyMode::Buffered) co_return co_await copyBuffered(from, to);
  boost::system::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) co_return co_await copyBuffered(from, to);

  std::int64_t copied = 0;
  PipeLease pipe;
  for (;;) {
    if (!from.is_open() || !to.is_open()) co_return copied;
    if (!pipe.held() && !pipe.take()) {
      // Out of descriptors for a pipe: the plain copy still relays the rest.
      co_return copied + co_await copyBuffered(from, to);
    }
    // Fill the pipe from the source.
    const ssize_t in = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, kSpliceChunk,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in == 0) co_return copied;  // end of stream
    if (in < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) co_return copied;
      pipe.giveBack();  // empty: every burst is drained before the next read
      auto [waitError] = co_await from.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (waitError) co_return copied;
      continue;
    }
    // Drain the burst into the destination before reading more, so a slow reader holds
    // back the writer: the pipe is the only buffer.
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
}

}  // namespace corvane::proxy

#endif  // __linux__
