// Linux zero-copy pump: bytes move socket -> pipe -> socket inside the kernel with
// splice(2), so they never cross into user space.
//
// Small bursts, most of a game's traffic, are the exception: one read into a per-thread
// scratch buffer and one send cost less than two splices and a pipe. Only a burst that
// fills the scratch buffer marks a bulk stream, whose rest and next bursts are spliced
// until one falls short again. What the destination does not take of a small burst
// waits in a pooled buffer until it is writable.
//
// A direction holds a pipe only while bytes are in flight. It drains its pipe
// completely before it reads again, so when the source has nothing more to give the pipe
// is empty and goes back to a per-thread pool. Idle relays, the common case for game
// connections, therefore cost two sockets and no pipe descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "net/descriptor_io.hpp"
#include "proxy/relay.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

// A pipe starts at the kernel's default size: 16 slots, 64 KiB with 4 KiB pages (the
// figure below is only what is assumed when the kernel does not say). While the
// destination keeps up, small bursts let the source, the relay and the destination work
// at once; against peers that block in send and recv, pipes grown from the start cost
// more CPU per byte on one stream, and slow it down.
//
// A pipe grows once its destination has been found full: the destination then sets the
// pace, and bursts of up to 1 MiB cost less CPU per byte when many streams load every
// core (sizes in between gain little). The kernel counts pipe capacity against a
// per-user allowance, past which it hands out tiny pipes, so only a few pipes per
// thread may be grown at a time, and a grown pipe shrinks back when it is pooled.
constexpr std::size_t kDefaultPipeSize = 64 * 1024;
constexpr std::size_t kGrownPipeSize = 1024 * 1024;
constexpr std::size_t kGrownPipesPerThread = 2;
// Empty pipes kept per thread for the next burst; more are closed.
constexpr std::size_t kPooledPipesPerThread = 32;

struct PipeFds {
  int read = -1;
  int write = -1;
  std::size_t capacity = kDefaultPipeSize;
  bool grown = false;  // counted in its thread's share of grown pipes
};

// Over the whole process, since the kernel's allowance is per user.
std::atomic<std::size_t> pipesOpen{0};
std::atomic<std::size_t> pipesParked{0};

void closePipe(const PipeFds& p) {
  ::close(p.read);
  ::close(p.write);
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
}

// A place among the process's pipes, or false when they are all taken.
bool takePipePlace() {
  if (pipesOpen.fetch_add(1, std::memory_order_relaxed) < kMaxPipes) return true;
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Per thread, since a relay's handlers all run on its executor's one thread.
class PipePool {
 public:
  ~PipePool() {
    for (const auto& p : free_) closePipe(p);
  }
  // Gives an empty pipe of the default size, or one with read == -1 when none can be made
  // (the process has its share, or no descriptors are left).
  PipeFds acquire() {
    if (!free_.empty()) {
      const PipeFds p = free_.back();
      free_.pop_back();
      return p;
    }
    if (!takePipePlace()) return {};
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      pipesOpen.fetch_sub(1, std::memory_order_relaxed);
      return {};
    }
    const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (size > 0) defaultCapacity_ = static_cast<std::size_t>(size);
    return {fds[0], fds[1], defaultCapacity_};
  }
  // Grows a pipe in use, unless it is as large already, the thread has its share of
  // grown pipes or the kernel refuses.
  void grow(PipeFds& p) {
    if (p.grown || p.capacity >= kGrownPipeSize || grownInUse_ >= kGrownPipesPerThread) return;
    const int grown = ::fcntl(p.write, F_SETPIPE_SZ, static_cast<int>(kGrownPipeSize));
    if (grown <= 0) return;
    ++grownInUse_;
    p.capacity = static_cast<std::size_t>(grown);
    p.grown = true;
  }
  // Takes back an empty pipe.
  void release(PipeFds p) {
    if (p.grown) {
      --grownInUse_;
      const int shrunk = ::fcntl(p.write, F_SETPIPE_SZ, static_cast<int>(defaultCapacity_));
      if (shrunk <= 0 || static_cast<std::size_t>(shrunk) > defaultCapacity_) return closePipe(p);
      p = {p.read, p.write, static_cast<std::size_t>(shrunk)};
    }
    if (free_.size() >= kPooledPipesPerThread) return closePipe(p);
    free_.push_back(p);
  }
  // Closes a pipe that may still hold bytes.
  void discard(const PipeFds& p) {
    if (p.grown) --grownInUse_;
    closePipe(p);
  }

 private:
  std::vector<PipeFds> free_;
  std::size_t defaultCapacity_ = kDefaultPipeSize;  // as the kernel last made one
  std::size_t grownInUse_ = 0;
};

PipePool& threadPipes() {
  thread_local PipePool pool;
  return pool;
}

// Per thread: a burst is read and sent within one handler.
char* threadScratch() {
  thread_local char scratch[kCopyBufferSize];
  return scratch;
}

// Reads up to size bytes that wait in a relay's (non-blocking) pipe into `into`; the count
// read, all of them unless the pipe fails.
std::size_t readPipe(int pipeRead, char* into, std::size_t size) {
  std::size_t taken = 0;
  while (taken < size) {
    const ssize_t n = ::read(pipeRead, into + taken, size - taken);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

// splice(2) of up to size bytes that never waits.
net::IoResult spliceSome(int from, int to, std::size_t size) {
  for (;;) {
    const ssize_t n = ::splice(from, nullptr, to, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) return net::IoResult::Moved(static_cast<std::size_t>(n));
    if (n == 0) return net::IoResult::Ended();
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? net::IoResult::WouldBlock() : net::IoResult::Failed(errno);
  }
}

}  // namespace

void Relay::releaseSpliceResources(Direction& d) {
  if (d.pipeRead < 0) return;
  unpark(d);
  const PipeFds pipe{d.pipeRead, d.pipeWrite, d.pipeCapacity, d.pipeGrown};
  // A pipe that may still hold bytes (the relay ended in the middle of a burst) is
  // closed rather than pooled.
  if (d.inPipe == 0) {
    threadPipes().release(pipe);
  } else {
    threadPipes().discard(pipe);
  }
  d.pipeRead = d.pipeWrite = -1;
  d.inPipe = 0;
  d.pipeGrown = false;
}

std::string Relay::takeFromPipe(Direction& d) {
  std::string unsent;
  if (d.inPipe == 0) return unsent;
  unsent.resize(d.inPipe);
  const std::size_t taken = readPipe(d.pipeRead, unsent.data(), unsent.size());
  unsent.resize(taken);
  // Emptied, the pipe can go back to the pool.
  if (taken == d.inPipe) d.inPipe = 0;
  return unsent;
}

void Relay::parkOrSpill(Direction& d) {
  if (pipesParked.fetch_add(1, std::memory_order_relaxed) < kMaxParkedPipes) {
    d.pipeParked = true;
    PipeFds pipe{d.pipeRead, d.pipeWrite, d.pipeCapacity, d.pipeGrown};
    threadPipes().grow(pipe);
    d.pipeCapacity = pipe.capacity;
    d.pipeGrown = pipe.grown;
    return;
  }
  pipesParked.fetch_sub(1, std::memory_order_relaxed);
  // A pipe of the default size holds at most 64 KiB: the buffer costs no more than the
  // pipe did, and only memory, not the allowance.
  const std::size_t size = d.inPipe;
  auto spilled = std::make_unique<char[]>(size);
  const std::size_t taken = readPipe(d.pipeRead, spilled.get(), size);
  assert(taken == size);  // the relay's own pipe, holding exactly these bytes
  d.inPipe = 0;
  releaseSpliceResources(d);
  releaseBuffer(d);
  d.buffer = spilled.release();
  d.bufferOwned = true;
  d.held = taken;
  d.heldAt = 0;
  d.mode = CopyMode::Buffered;
}

void Relay::unpark(Direction& d) {
  if (!std::exchange(d.pipeParked, false)) return;
  pipesParked.fetch_sub(1, std::memory_order_relaxed);
}

Relay::Step Relay::copySmallBurst(Direction& d) {
  char* scratch = threadScratch();
  const net::IoResult in = d.from->receive(asio::buffer(scratch, kCopyBufferSize));
  if (!in.moved()) {
    if (in.kind == net::IoResult::Kind::Ended) {
      endOfStream(d);
    } else if (in.wouldBlock()) {
      waitReadable(d);
    } else {
      end(d);
    }
    return Step::Done;
  }
  const net::IoResult sent = d.to->send(asio::buffer(scratch, in.bytes));
  if (!sent.moved() && !sent.wouldBlock()) {
    end(d);
    return Step::Done;
  }
  const std::size_t taken = sent.moved() ? sent.bytes : 0;
  moved(d, static_cast<std::int64_t>(taken));
  if (taken < in.bytes) {
    acquireBuffer(d);
    d.held = in.bytes - taken;
    d.heldAt = 0;
    std::memcpy(d.buffer, scratch + taken, d.held);
    waitWritable(d);
    return Step::Done;
  }
  if (in.bytes < kCopyBufferSize) {
    // Short of the buffer: the read took all there was, so wait rather than read.
    waitReadable(d);
    return Step::Done;
  }
  d.bulk = true;
  return Step::Continue;
}

void Relay::pumpSplice(Direction& d) {
  unpark(d);  // the destination has room again, or the relay ends
  if (d.held > 0 && writeHeld(d) == Step::Done) return;
  if (!d.bulk && d.inPipe == 0 && copySmallBurst(d) == Step::Done) return;
  bool shortBurst = false;  // the last read took well under the pipe's room
  std::size_t burst = 0;    // what it took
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
      const net::IoResult in = spliceSome(d.from->descriptor(), d.pipeWrite, d.pipeCapacity);
      if (in.kind == net::IoResult::Kind::Ended) return endOfStream(d);
      if (in.wouldBlock()) {
        d.from->noteDrained();
        releaseSpliceResources(d);  // empty: every burst is drained before the next read
        return waitReadable(d);
      }
      if (!in.moved()) return end(d);
      d.inPipe = burst = in.bytes;
      // A pipe counts its room in slots, one per socket buffer fragment, so a full pipe
      // may hold well under its size in bytes: half of it marks a bulk stream.
      shortBurst = d.inPipe < d.pipeCapacity / 2;
    }
    // Drain the burst into the destination before reading more, so a slow reader holds
    // back the writer: the pipe is the only buffer.
    const net::IoResult out = spliceSome(d.pipeRead, d.to->descriptor(), d.inPipe);
    if (out.wouldBlock()) {
      d.to->noteFull();
      parkOrSpill(d);
      return waitWritable(d);
    }
    if (!out.moved()) return end(d);  // failed, or the destination takes nothing more
    d.inPipe -= out.bytes;
    moved(d, static_cast<std::int64_t>(out.bytes));
    // A burst well short of the pipe's room has most likely emptied the socket: rather
    // than read at once, let the wait (or the other connections) come first.
    if (d.inPipe == 0 && shortBurst) {
      releaseSpliceResources(d);
      // Only a burst the small copy would have taken whole ends the bulk stream.
      if (burst < kCopyBufferSize) d.bulk = false;
      return waitReadable(d);
    }
  }
  yieldThenPump(d);
}

}  // namespace corvane::proxy
