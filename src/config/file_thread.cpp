#include "config/file_thread.hpp"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

namespace corvane::config {

FileThread::FileThread()
    : thread_([this] {
        // A task's failure ends that task: the thread goes on with the next, since
        // every later save and poll depends on it. Coroutines report their own
        // failures through their completion handlers instead.
        for (;;) {
          try {
            context_.run();
            return;
          } catch (...) {
          }
        }
      }) {}

FileThread::~FileThread() {
  guard_.reset();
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
