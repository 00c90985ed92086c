// Linux zero-copy pump: bytes move socket -> pipe -> socket inside the kernel with
// splice(2), so they never cross into user space.
//
// A direction holds a pipe only while bytes are in flight. It drains its pipe
// completely before it reads again, so when the source has nothing more to give the pipe
// is empty and goes back to a per-thread pool. Idle relays, the common case for game
// connections, therefore cost two sockets and no pipe descriptors.
#include "proxy/copy.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvane::proxy {

namespace {

// A new pipe's capacity (the kernel's default), and what a pipe grows to once a burst
// has (nearly) filled it: a bulk stream then needs a quarter of the splice calls. Only pipes that
// carry bulk grow, since the kernel counts pipe capacity against a per-user allowance,
// past which it hands out tiny pipes; where it refuses, the pipe keeps its size.
constexpr std::size_t kDefaultPipeSize = 64 * 1024;
constexpr std::size_t kBulkPipeSize = 256 * 1024;
// Empty pipes kept per thread for the next burst; more are closed.
constexpr std::size_t kPooledPipesPerThread = 32;

struct PipeFds {
  int read = -1;
  int write = -1;
  std::size_t capacity = kDefaultPipeSize;
};

void closePipe(const PipeFds& p) {
  ::close(p.read);
  ::close(p.write);
}

// Per thread, since a relay's handlers all run on its executor's one thread.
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
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    return {fds[0], fds[1], size > 0 ? static_cast<std::size_t>(size) : kDefaultPipeSize};
  }
  // Takes back a pipe; it must be empty.
  void release(PipeFds p) {
    if (free_.size() < kPooledPipesPerThread) {
      free_.push_back(p);
    } else {
      closePipe(p);
    }
  }

 private:
  std::vector<PipeFds> free_;
};

PipePool& threadPipes() {
  thread_local PipePool pool;
  return pool;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void Relay::releaseSpliceResources(Direction& d) {
  if (d.pipeRead < 0) return;
  const PipeFds pipe{d.pipeRead, d.pipeWrite, d.pipeCapacity};
  // A pipe that may still hold bytes (the relay ended in the middle of a burst) is
  // closed rather than pooled.
  if (d.inPipe == 0) {
    threadPipes().release(pipe);
  } else {
    closePipe(pipe);
  }
  d.pipeRead = d.pipeWrite = -1;
  d.inPipe = 0;
}

void Relay::pumpSplice(Direction& d) {
  bool shortBurst = false;  // the last read took well under the pipe's room
  for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
    if (d.inPipe == 0) {
      if (d.pipeRead < 0) {
        const PipeFds pipe = threadPipes().acquire();
        if (pipe.read < 0) {
          // Out of descriptors for a pipe: the buffered copy carries this direction on.
          d.mode = CopyMode::Buffered;
          return pumpBuffered(d);
        }
        d.pipeRead = pipe.read;
        d.pipeWrite = pipe.write;
        d.pipeCapacity = pipe.capacity;
      }
      const ssize_t in = ::splice(d.from.native_handle(), nullptr, d.pipeWrite, nullptr, d.pipeCapacity,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (in == 0) return end(d);  // end of stream
      if (in < 0) {
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) return end(d);
        releaseSpliceResources(d);  // empty: every burst is drained before the next read
        return waitReadable(d);
      }
      d.inPipe = static_cast<std::size_t>(in);
      shortBurst = d.inPipe < d.pipeCapacity / 2;
      // A pipe counts its room in slots, one per socket buffer fragment, so a full pipe
      // may hold well under its size in bytes: half of it marks a bulk stream.
      if (!shortBurst && d.pipeCapacity < kBulkPipeSize) {
        const int grown = ::fcntl(d.pipeWrite, F_SETPIPE_SZ, static_cast<int>(kBulkPipeSize));
        if (grown > 0) d.pipeCapacity = static_cast<std::size_t>(grown);
      }
    }
    // Drain the burst into the destination before reading more, so a slow reader holds
    // back the writer: the pipe is the only buffer.
    const ssize_t out =
        ::splice(d.pipeRead, nullptr, d.to.native_handle(), nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (out < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return end(d);
      return waitWritable(d);
    }
    if (out == 0) return end(d);  // the destination takes nothing more
    d.inPipe -= static_cast<std::size_t>(out);
    d.copied += out;
    // A burst well short of the pipe's room has most likely emptied the socket: rather
    // than a read that would only say so, wait; a readiness wait completes at once when
    // bytes are in fact there.
    if (d.inPipe == 0 && shortBurst) {
      releaseSpliceResources(d);
      return waitReadable(d);
    }
  }
  yieldThenPump(d);
}

}  // namespace corvane::proxy

#else  // no splice(2): every direction is buffered

namespace corvane::proxy {

void Relay::releaseSpliceResources(Direction&) {}

void Relay::pumpSplice(Direction& d) {
  d.mode = CopyMode::Buffered;
  pumpBuffered(d);
}

}  // namespace corvane::proxy

#endif  // __linux__
