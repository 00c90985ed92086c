#include "base/io_pool.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace corvane::base {

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each context is run by exactly one thread (the hint says so); Asio still locks,
    // since sockets are handed over from the accepting thread.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // Asio makes a context's reactor (descriptors of its own) with the first socket or
    // timer on it. Made now, so that a socket handed to this context after the process
    // has run out of descriptors does not throw out of the accepting thread.
    boost::asio::steady_timer reactorNow(*contexts_.back());
  }
}

IoPool::~IoPool() { stop(); }

void IoPool::start() {
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->run(); });
  }
}

void IoPool::stop() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

boost::asio::any_io_executor IoPool::next() {
  const auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

}  // namespace corvane::base
