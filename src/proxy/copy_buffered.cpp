// The portable pump: on readiness, read what is there into a buffer borrowed from a
// per-thread pool and write it out; the buffer goes back once the source has nothing
// more, so an idle direction holds none (on Windows it keeps one, see below). On POSIX
// the reads and writes are the system's own non-blocking calls, which serve both ways
// of waiting; the zero-copy pump keeps what a destination did not take here too.
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "proxy/relay.hpp"

#if !defined(_WIN32)
#include "net/descriptor_io.hpp"
#endif

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {

// Idle buffers kept per thread for the next burst; more are freed.
constexpr std::size_t kPooledBuffersPerThread = 64;

class BufferPool {
 public:
  char* acquire() {
    if (free_.empty()) return new char[kCopyBufferSize];
    char* b = free_.back().release();
    free_.pop_back();
    return b;
  }
  void release(char* b) {
    if (free_.size() < kPooledBuffersPerThread) {
      free_.emplace_back(b);
    } else {
      delete[] b;
    }
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

// Per thread, since a relay's handlers all run on its executor's one thread.
BufferPool& threadBuffers() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace

void Relay::acquireBuffer(Direction& d) {
  if (d.buffer == nullptr) d.buffer = threadBuffers().acquire();
}

void Relay::releaseBuffer(Direction& d) {
  if (d.buffer == nullptr) return;
  if (std::exchange(d.bufferOwned, false)) {
    delete[] d.buffer;
  } else {
    threadBuffers().release(d.buffer);
  }
  d.buffer = nullptr;
}

#if !defined(_WIN32)

Relay::Step Relay::writeHeld(Direction& d) {
  const ssize_t sent = net::SendSome(d.to, d.buffer + d.heldAt, d.held);
  if (sent < 0) {
    end(d);
    return Step::Done;
  }
  moved(d, sent);
  d.heldAt += static_cast<std::size_t>(sent);
  d.held -= static_cast<std::size_t>(sent);
  if (d.held > 0) {
    waitWritable(d);
    return Step::Done;
  }
  releaseBuffer(d);
  return Step::Continue;
}

void Relay::pumpBuffered(Direction& d) {
  for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
    if (d.held > 0 && writeHeld(d) == Step::Done) return;
    acquireBuffer(d);
    const ssize_t in = net::ReceiveSome(d.from, d.buffer, kCopyBufferSize);
    if (in < 0 && net::WouldBlock(errno)) {
      releaseBuffer(d);
      return waitReadable(d);
    }
    if (in == 0) return endOfStream(d);
    if (in < 0) return end(d);
    const ssize_t sent = net::SendSome(d.to, d.buffer, static_cast<std::size_t>(in));
    if (sent < 0) return end(d);
    moved(d, sent);
    if (sent < in) {
      d.heldAt = static_cast<std::size_t>(sent);
      d.held = static_cast<std::size_t>(in - sent);
      return waitWritable(d);
    }
    if (static_cast<std::size_t>(in) < kCopyBufferSize) {
      // Short of the buffer: the read took all there was.
      releaseBuffer(d);
      return waitReadable(d);
    }
  }
  yieldThenPump(d);
}

#else  // Windows

// Asio serves readiness waits on Windows from one select() thread over every waiting
// socket, which thousands of idle players would make slow; the completion port takes a
// pending read instead, so here a direction keeps its buffer while it waits.
void Relay::pumpBuffered(Direction& d) {
  acquireBuffer(d);
  d.fromSocket->async_read_some(
      asio::buffer(d.buffer, kCopyBufferSize), [this, &d](const boost::system::error_code& ec, std::size_t n) {
        if (closed_) return end(d);
        if (ec == asio::error::eof && n == 0) return endOfStream(d);
        if (ec && n == 0) return end(d);
        asio::async_write(*d.toSocket, asio::buffer(d.buffer, n),
                          [this, &d, readError = ec](const boost::system::error_code& writeError, std::size_t written) {
                            moved(d, static_cast<std::int64_t>(written));
                            if (writeError || readError) return end(d);
                            pump(d);
                          });
      });
}

#endif

}  // namespace corvane::proxy
