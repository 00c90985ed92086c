// The relay's core: both directions, their end, and the relay's own end. The way bytes
// move (splice or a buffer) is in copy_splice.cpp and copy_buffered.cpp.
#include <boost/asio/post.hpp>

#include "proxy/relay.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

Relay::Relay(tcp::socket player, tcp::socket backend, CopyMode mode, RelayCounters counters)
    : player_(std::move(player)),
      backend_(std::move(backend)),
      up_(player_, backend_, counters.toBackend, mode),
      down_(backend_, player_, counters.toPlayer, mode) {
  up_.copied = -counters.uncountedToBackend;
  // Built on the thread that runs the relay, so this is the shard its pumps add to.
  if (counters.live != nullptr) {
    LiveBytes::Shard& shard = counters.live->local();
    up_.live = &shard.in;
    down_.live = &shard.out;
  }
}

Relay::~Relay() = default;

void Relay::start(Relay* relay) {
  // The pumps read and splice directly, so neither socket may ever block.
  // A socket Asio has made non-blocking for its own operations (a connect) already is
  // at the system's level: no second system call for it.
  boost::system::error_code ec;
  for (tcp::socket* s : {&relay->player_, &relay->backend_}) {
    if (!ec && !s->non_blocking() && !s->native_non_blocking()) s->non_blocking(true, ec);
  }
  if (ec) relay->closeBoth();
  // The player's first packet usually waits already; the backend speaks only after it,
  // so its direction starts by waiting rather than with a read that would fail. Nothing
  // may touch the relay after the second call: it may have ended and gone.
  relay->pump(relay->up_);
  if (relay->closed_) return relay->end(relay->down_);
#if defined(_WIN32)
  relay->pump(relay->down_);  // a pending read: see copy_buffered.cpp
#else
  relay->waitReadable(relay->down_);
#endif
}

void Relay::pump(Direction& d) {
  if (closed_) return end(d);
  if (d.mode == CopyMode::ZeroCopy) return pumpSplice(d);
  pumpBuffered(d);
}

void Relay::waitReadable(Direction& d) {
  d.from.async_wait(tcp::socket::wait_read, [this, &d](const boost::system::error_code& ec) {
    if (ec) return end(d);
    pump(d);
  });
}

void Relay::waitWritable(Direction& d) {
  d.to.async_wait(tcp::socket::wait_write, [this, &d](const boost::system::error_code& ec) {
    if (ec) return end(d);
    pump(d);
  });
}

void Relay::yieldThenPump(Direction& d) {
  asio::post(d.from.get_executor(), [this, &d] { pump(d); });
}

void Relay::end(Direction& d) {
  if (d.ended) return;
  d.ended = true;
  releaseSpliceResources(d);
  releaseBuffer(d);
  if (d.counter != nullptr && d.copied > 0) d.counter->fetch_add(d.copied, std::memory_order_relaxed);
  // The first direction to end ends the relay: closing makes the other direction's
  // pending wait or write fail at once.
  closeBoth();
  if (up_.ended && down_.ended) delete this;
}

void Relay::closeBoth() {
  closed_ = true;
  boost::system::error_code ignored;
  player_.close(ignored);
  backend_.close(ignored);
}

}  // namespace corvane::proxy
