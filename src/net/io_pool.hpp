// A pool of single-threaded io_contexts, one per thread. Connections are spread over
// them round robin, so each connection's socket, timers and coroutine live on one
// thread and need no locking among themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::net {

class IoPool {
 public:
  // threads == 0 means one per hardware thread.
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts the threads. Call once.
  void start();
  // Stops every context and joins the threads; pending work is abandoned.
  void stop();

  // The next context's executor, round robin. Safe from any thread.
  boost::asio::any_io_executor next();
  // The executor of context i, for i < size().
  boost::asio::any_io_executor at(std::size_t i) { return contexts_[i]->get_executor(); }
  std::size_t size() const noexcept { return contexts_.size(); }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace corvane::net
