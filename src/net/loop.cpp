// Which backend a worker's loop is, chosen once per context, and the service that keeps
// the loop for as long as the context lives.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "net/loop.hpp"
#include "net/loop_backends.hpp"
#include "sys/env.hpp"

namespace corvane::net {

namespace asio = boost::asio;

namespace {

// Read once: the choice holds for the process.
bool portableForced() {
  static const bool forced = [] {
    const std::optional<std::string> value = sys::LookupEnv("CORVANE_PORTABLE_RELAY");
    return value && !value->empty() && *value != "0";
  }();
  return forced;
}

// Counts the loop services gone, so that a thread's remembered loop (Loop::Of) is never
// one of a context that has gone: another may since live at the same address.
std::atomic<std::uint64_t> servicesGone{0};

class LoopService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LoopService(asio::execution_context& context) : asio::execution_context::service(context) {}
  // A loop made after the shutdown (by a handler destroyed with the context) goes too.
  ~LoopService() override { servicesGone.fetch_add(1, std::memory_order_release); }

  Loop& loopFor(const asio::any_io_executor& executor) {
    if (!loop_) {
      if (!portableForced()) loop_ = MakeEdgeLoop(executor);
      if (!loop_) loop_ = MakeAsioLoop(executor);
    }
    return *loop_;
  }

 private:
  // The context is going away: its pending waits are dropped with it, just as
  // operations pending in Asio's reactor are.
  void shutdown() override {
    loop_.reset();
    servicesGone.fetch_add(1, std::memory_order_release);
  }

  std::unique_ptr<Loop> loop_;
};

asio::execution_context::id LoopService::id;

}  // namespace

Loop& Loop::Of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // use_service takes the context's registry lock, and a worker asks for its own loop
  // for every connection: each thread remembers the last answer. A worker thread runs
  // one context, so the one entry is almost always the one asked for.
  struct Remembered {
    asio::execution_context* context = nullptr;
    std::uint64_t gone = 0;
    Loop* loop = nullptr;
  };
  thread_local Remembered last;
  const std::uint64_t gone = servicesGone.load(std::memory_order_acquire);
  if (last.context == &context && last.gone == gone) return *last.loop;
  Loop& loop = asio::use_service<LoopService>(context).loopFor(executor);
  last = Remembered{&context, gone, &loop};
  return loop;
}

std::unique_ptr<Loop> Loop::Make(Kind kind, const asio::any_io_executor& executor) {
  return kind == Kind::Edge ? MakeEdgeLoop(executor) : MakeAsioLoop(executor);
}

}  // namespace corvane::net
