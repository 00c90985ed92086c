#include "proxy/proxy.hpp"

#include <latch>

#include <boost/asio/post.hpp>

#include "net/io_pool.hpp"
#include "proxy/connections.hpp"
#include "proxy/worker.hpp"

namespace corvane::proxy {

Proxy::Proxy(config::Manager& cfg, health::Tracker& health, logging::Logger& log)
    : connections_(std::make_unique<Connections>(cfg, health, log, stats_, unknownHosts_)) {}

Proxy::~Proxy() = default;

void Proxy::LogDrainedRelays(net::IoPool& workers) {
  // Each worker walks its own list, on its own thread, where its relays live.
  std::latch done(static_cast<std::ptrdiff_t>(workers.size()));
  for (std::size_t i = 0; i < workers.size(); ++i) {
    boost::asio::post(workers.at(i), [&done] {
      Worker::Current().loggedRelays().drainAll();
      done.count_down();
    });
  }
  done.wait();
}

void Proxy::setCopyMode(CopyMode mode) noexcept { connections_->setCopyMode(mode); }

}  // namespace corvane::proxy
