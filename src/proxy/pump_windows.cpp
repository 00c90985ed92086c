// The pump on Windows. Asio serves readiness waits there from one select() thread over
// every waiting socket, which thousands of idle players would make slow; the completion
// port takes a pending read instead, so here a direction keeps its buffer while it
// waits, and the backend's direction starts with its read.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "net/loop_backends.hpp"
#include "proxy/relay.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;

void Relay::beginBackendDirection() { pump(down_); }

void Relay::cancelPending() noexcept {
  // The pending reads end with an error, and their directions with them, before the
  // connections change hands.
  for (net::Conn* conn : {&player_, &backend_}) {
    if (auto socket = net::AsioSocketOf(*conn)) {
      boost::system::error_code ignored;
      (*socket)->cancel(ignored);
    }
  }
}

Relay::Step Relay::writeHeld(Direction&) { return Step::Continue; }

void Relay::pumpBuffered(Direction& d) {
  auto from = net::AsioSocketOf(*d.from);
  auto to = net::AsioSocketOf(*d.to);
  if (!from || !to) return end(d);
  acquireBuffer(d);
  (*from)->async_read_some(
      asio::buffer(d.buffer, kCopyBufferSize),
      [this, &d, to = *to](const boost::system::error_code& ec, std::size_t n) {
        if (closed_) return end(d);
        if (ec == asio::error::eof && n == 0) return endOfStream(d);
        if (ec && n == 0) return end(d);
        asio::async_write(*to, asio::buffer(d.buffer, n),
                          [this, &d, readError = ec](const boost::system::error_code& writeError, std::size_t written) {
                            moved(d, static_cast<std::int64_t>(written));
                            if (writeError || readError) return end(d);
                            pump(d);
                          });
      });
}

}  // namespace corvane::proxy
