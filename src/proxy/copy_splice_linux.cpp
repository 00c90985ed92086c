// Linux zero-copy pump: bytes move socket -> pipe -> socket inside the kernel with
// splice(2), so they never cross into user space.
//
// Small bursts, most of a game's traffic, are the exception: one read into the worker's
// scratch buffer and one send cost less than two splices and a pipe. Only a burst that
// fills the scratch buffer marks a bulk stream, whose rest and next bursts are spliced
// until one falls short again. What the destination does not take of a small burst
// waits in a pooled buffer until it is writable.
//
// A direction holds a pipe only while bytes are in flight. It drains its pipe
// completely before it reads again, so when the source has nothing more to give the pipe
// is empty and goes back to the worker's pool. Idle relays, the common case for game
// connections, therefore cost two sockets and no pipe descriptors.
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "net/descriptor_io.hpp"
#include "proxy/relay.hpp"
#include "proxy/worker.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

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
    Worker::Current().pipes().release(pipe);
  } else {
    Worker::Current().pipes().discard(pipe);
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
  if (PipePool::TakeParkedPlace()) {
    d.pipeParked = true;
    PipeFds pipe{d.pipeRead, d.pipeWrite, d.pipeCapacity, d.pipeGrown};
    Worker::Current().pipes().grow(pipe);
    d.pipeCapacity = pipe.capacity;
    d.pipeGrown = pipe.grown;
    return;
  }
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
  PipePool::GiveParkedPlace();
}

Relay::Step Relay::copySmallBurst(Direction& d) {
  char* scratch = Worker::Current().scratch();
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
        const PipeFds pipe = Worker::Current().pipes().acquire();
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
