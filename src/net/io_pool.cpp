#include "net/io_pool.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "net/loop.hpp"

namespace corvane::net {
namespace {

// Each context is run by exactly one thread, and a socket is used only on its own
// context: another thread may hand a socket over (its registration with the reactor
// stays locked) or post work (the scheduler stays locked), but never starts or
// completes an operation on it. So the reactor's per-socket lock, taken several times
// for every wait and every completion, guards nothing and is left out where the reactor
// has one (epoll, kqueue); Windows' completion port keeps the plain one-thread hint.
#if defined(_WIN32)
constexpr int kConcurrencyHint = 1;
#else
constexpr int kConcurrencyHint = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO;
#endif

}  // namespace

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(kConcurrencyHint));
    guards_.emplace_back(contexts_.back()->get_executor());
    // Asio makes a context's reactor (descriptors of its own) with the first socket or
    // timer on it. Made now, so that a socket handed to this context after the process
    // has run out of descriptors does not throw out of the accepting thread.
    boost::asio::steady_timer reactorNow(*contexts_.back());
    // The worker's readiness loop too: its backend is chosen and its descriptor taken as
    // the worker starts, among those the process holds from the start, not by the
    // worker's first connection in the middle of a shortage (which would leave the
    // descriptor taken for good and that worker waiting through Asio).
    (void)Loop::Of(contexts_.back()->get_executor());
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

}  // namespace corvane::net
