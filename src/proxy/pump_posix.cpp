// The buffered pump where readiness waits are cheap (POSIX): on readiness, read what is
// there into a pooled buffer and write it out, with the connections' own calls that
// never wait; what the destination does not take waits in the buffer until it is
// writable. The zero-copy pump keeps what a destination did not take here too.
#include "proxy/relay.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;

void Relay::beginBackendDirection() { waitReadable(down_); }

void Relay::cancelPending() noexcept {}

Relay::Step Relay::writeHeld(Direction& d) {
  const net::IoResult sent = d.to->send(asio::buffer(d.buffer + d.heldAt, d.held));
  if (!sent.moved() && !sent.wouldBlock()) {
    end(d);
    return Step::Done;
  }
  const std::size_t taken = sent.moved() ? sent.bytes : 0;
  moved(d, static_cast<std::int64_t>(taken));
  d.heldAt += taken;
  d.held -= taken;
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
    const net::IoResult in = d.from->receive(asio::buffer(d.buffer, kCopyBufferSize));
    if (in.wouldBlock()) {
      releaseBuffer(d);
      return waitReadable(d);
    }
    if (in.kind == net::IoResult::Kind::Ended) return endOfStream(d);
    if (!in.moved()) return end(d);
    const net::IoResult sent = d.to->send(asio::buffer(d.buffer, in.bytes));
    if (!sent.moved() && !sent.wouldBlock()) return end(d);
    const std::size_t taken = sent.moved() ? sent.bytes : 0;
    moved(d, static_cast<std::int64_t>(taken));
    if (taken < in.bytes) {
      d.heldAt = taken;
      d.held = in.bytes - taken;
      return waitWritable(d);
    }
    if (in.bytes < kCopyBufferSize) {
      // Short of the buffer: the read took all there was.
      releaseBuffer(d);
      return waitReadable(d);
    }
  }
  yieldThenPump(d);
}

}  // namespace corvane::proxy
