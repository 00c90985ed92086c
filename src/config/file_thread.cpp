/*
 * Runs queued work on one thread around an io_context, and lets other threads hand over a function
 * and wait for its outcome.
 */
#include "config/file_thread.hpp"

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>

namespace corvane::config {

FileThread::FileThread(FailureHandler failed)
    : failed_(std::move(failed)), thread_([this] {
        for (;;) {
          try {
            context_.run();
            return;
          } catch (...) {
            if (failed_) failed_(std::current_exception());
          }
        }
      }) {}

FileThread::~FileThread() {
  guard_.reset();
  // Dropping the guard alone would let the queued work run out first; after stop, the join waits
  // only for the task in progress.
  context_.stop();
  thread_.join();
}

void FileThread::run(const std::function<void()>& fn) {
  if (runningHere()) {
    fn();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  boost::asio::post(context_, [&fn, &done] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

}  // namespace corvane::config
