// The Manager's file thread: one io_context run by one thread of its own, which serves
// no players, so that a slow disk or a file that will not open holds up nothing but
// the configuration's own file work, and that work runs one task at a time, in the
// order it was queued.
#pragma once

#include <exception>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::config {

class FileThread {
 public:
  using Executor = boost::asio::io_context::executor_type;

  using FailureHandler = std::function<void(std::exception_ptr)>;

  // Starts the thread; it runs until destruction. A task that throws ends there, and
  // failed is told on the file thread; the thread goes on with the next task, since
  // every later save and poll depends on it. Coroutines spawned there report their
  // failures through their own completion handlers instead.
  explicit FileThread(FailureHandler failed);
  // Stops the context and joins the thread. Work still queued is dropped unrun.
  ~FileThread();
  FileThread(const FileThread&) = delete;
  FileThread& operator=(const FileThread&) = delete;

  Executor executor() noexcept { return context_.get_executor(); }

  // Whether the calling thread is the file thread.
  bool runningHere() noexcept { return context_.get_executor().running_in_this_thread(); }

  // Runs fn on the file thread after the work queued before it, and returns once fn
  // has returned, passing on what it threw. Called on the file thread itself, runs fn
  // at once. Keeps no reference to fn after it returns.
  void run(const std::function<void()>& fn);

 private:
  const FailureHandler failed_;
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<Executor> guard_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace corvane::config
