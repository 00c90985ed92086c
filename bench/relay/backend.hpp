// The far end of every benchmark connection: a sink, a source, an echo and a server-list
// answer behind one loopback port. It skips a PROXY v2 header when one comes first and
// then the handshake frame, so the same backend serves the direct runs and every relay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "workload.hpp"

namespace corvane::bench {

class Backend {
 public:
  // Listens on 127.0.0.1 with one SO_REUSEPORT acceptor per thread, so accepting never
  // funnels through one core. Starts serving at once.
  explicit Backend(std::size_t threads);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // Totals since start, safe to read from any thread.
  std::uint64_t sunkBytes() const { return sunk_.load(std::memory_order_relaxed); }
  std::uint64_t statusExchanges() const { return status_.load(std::memory_order_relaxed); }
  std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

  // Used by the session coroutines.
  void addSunk(std::size_t n) { sunk_.fetch_add(n, std::memory_order_relaxed); }
  void addStatus() { status_.fetch_add(1, std::memory_order_relaxed); }
  void addAccepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
  // Carries a sink or source session on a thread of its own until its connection ends.
  void runBulk(boost::asio::ip::tcp::socket s, Mode mode);

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::ip::tcp::acceptor> acceptors_;
  std::vector<std::thread> threads_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::atomic<std::uint64_t> sunk_{0};
  std::atomic<std::uint64_t> status_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::mutex bulkMutex_;
  std::condition_variable bulkEnded_;
  std::vector<int> bulkOpen_;  // the running bulk sessions' descriptors
};

}  // namespace corvane::bench
