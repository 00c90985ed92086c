#include "net/conn.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How soon a loop that reports only what is there looks again for more bytes.
constexpr auto kLookAgainAfter = std::chrono::milliseconds(10);

}  // namespace

Conn Conn::Adopt(Loop& loop, tcp::socket socket) noexcept {
  const Loop::Adopted adopted = loop.adopt(std::move(socket));
  Conn conn(loop, adopted.fd);
  conn.slot_ = adopted.slot;
  return conn;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    loop_ = other.loop_;
    slot_ = std::exchange(other.slot_, nullptr);
    fd_ = std::exchange(other.fd_, kNoDescriptor);
  }
  return *this;
}

void Conn::noteRead(const IoResult& result, std::size_t asked) noexcept {
  if (slot_ == nullptr) return;
  // A short read emptied the socket, unless the end of the stream is still to come.
  const bool drained = result.wouldBlock() || (result.moved() && result.bytes < asked && !slot_->ready.closing);
  if (drained) slot_->ready.readable = false;
}

void Conn::noteWrite(const IoResult& result, std::size_t asked) noexcept {
  if (slot_ == nullptr) return;
  if (result.wouldBlock() || (result.moved() && result.bytes < asked)) slot_->ready.writable = false;
}

IoResult Conn::peek(asio::mutable_buffer into) noexcept {
  const IoResult result = Peek(fd_, into);
  // A look takes nothing, so only "nothing there" says anything of what is left.
  if (result.wouldBlock()) noteRead(result, into.size());
  return result;
}

IoResult Conn::receive(asio::mutable_buffer into) noexcept {
  const IoResult result = Receive(fd_, into);
  noteRead(result, into.size());
  return result;
}

IoResult Conn::discard(std::size_t most) noexcept {
  const IoResult result = Discard(fd_, most);
  noteRead(result, most);
  return result;
}

IoResult Conn::send(asio::const_buffer bytes) noexcept {
  const IoResult result = Send(fd_, bytes);
  noteWrite(result, bytes.size());
  return result;
}

IoResult Conn::send(std::span<const asio::const_buffer> buffers) noexcept {
  const IoResult result = SendGathered(fd_, buffers);
  std::size_t asked = 0;
  for (const asio::const_buffer& buffer : buffers) asked += buffer.size();
  noteWrite(result, asked);
  return result;
}

Result<LoopSlot*> Conn::registration(Want first) {
  if (slot_ != nullptr) return slot_;
  if (fd_ == kNoDescriptor)
    return Error("join: " + asio::error::make_error_code(asio::error::bad_descriptor).message(),
                 asio::error::bad_descriptor);
  auto joined = loop_->join(fd_, first);
  if (!joined) return joined.error();
  slot_ = *joined;
  return slot_;
}

Status Conn::watch(ReadyWatcher* watcher, int tag) {
  auto slot = registration();
  if (!slot) return slot.error();
  loop_->watch(**slot, watcher, tag);
  return Status{};
}

Result<bool> Conn::arm(Want want) {
  auto slot = registration(want);
  if (!slot) return slot.error();
  const Readiness ready = (*slot)->ready;
  if (want == Want::Read ? ready.readable : ready.writable) return true;
  if (Status armed = loop_->arm(**slot, fd_, want); !armed) return armed.error();
  return false;
}

void Conn::close() noexcept {
  if (fd_ == kNoDescriptor) return;
  if (slot_ != nullptr) {
    loop_->leave(*std::exchange(slot_, nullptr), fd_);
  } else {
    CloseDescriptor(fd_);
  }
  fd_ = kNoDescriptor;
}

namespace {

// Waits for one readiness in the waiting coroutine's frame: the timer is both the time
// limit and the wake-up, cancelled by the readiness it waits for.
class Waiter final : public ReadyWatcher {
 public:
  Waiter(const asio::any_io_executor& executor, Want want) : timer(executor), want_(want) {}
  void onReady(int, Readiness became) noexcept override {
    if (got || !(want_ == Want::Read ? became.readable : became.writable)) return;
    got = true;
    timer.cancel();
  }

  asio::steady_timer timer;
  bool got = false;

 private:
  Want want_;
};

}  // namespace

asio::awaitable<Status> Conn::wait(Want want, std::chrono::steady_clock::time_point due) {
  auto armed = arm(want);
  if (!armed) co_return armed.error();
  if (*armed) co_return Status{};
  LoopSlot& slot = *slot_;
  const std::pair<ReadyWatcher*, int> before{slot.watcher, slot.tag};
  Waiter waiter(executor(), want);
  waiter.timer.expires_at(due);
  loop_->watch(slot, &waiter, 0);
  // The readiness's cancel resumes the coroutine by a post, after the loop's turn.
  (void)co_await waiter.timer.async_wait(use_tuple);
  if (slot_ == &slot) loop_->watch(slot, before.first, before.second);
  if (!waiter.got) co_return Error("i/o timeout", asio::error::timed_out);
  co_return Status{};
}

asio::awaitable<Status> Conn::waitForMore(std::chrono::steady_clock::time_point due) {
  if (loop_->kind() == Loop::Kind::Edge) {
    auto slot = registration();
    if (!slot) co_return slot.error();
    // What is there has been seen: only the next arrival, which the loop reports as an
    // edge, can bring more. The end of the stream stays reported.
    if (!(*slot)->ready.closing) (*slot)->ready.readable = false;
    co_return co_await wait(Want::Read, due);
  }
  asio::steady_timer pause(executor(), std::min(due, std::chrono::steady_clock::now() + kLookAgainAfter));
  (void)co_await pause.async_wait(use_tuple);
  if (std::chrono::steady_clock::now() >= due) co_return Error("i/o timeout", asio::error::timed_out);
  co_return Status{};
}

namespace {

using Completion = std::tuple<boost::system::error_code, std::size_t>;

// A call's outcome as Asio's operations give it.
Completion completionOf(const IoResult& result) { return {result.code(), result.moved() ? result.bytes : 0}; }

template <class Handler>
void complete(const asio::any_io_executor& executor, Handler handler, Completion done) {
  asio::post(executor, [handler = std::move(handler), done]() mutable {
    std::move(handler)(std::get<0>(done), std::get<1>(done));
  });
}

// Waits for readiness and makes the call, until the call can be made or `due` passes;
// for a call that has just found it would block.
template <class Call>
asio::awaitable<Completion> untilDone(Conn& conn, Want want, std::chrono::steady_clock::time_point due, Call call) {
  for (;;) {
    if (Status waited = co_await conn.wait(want, due); !waited) {
      co_return Completion{
          waited.error().code() ? waited.error().code() : boost::system::error_code(asio::error::bad_descriptor), 0};
    }
    const IoResult result = call();
    if (!result.wouldBlock()) co_return completionOf(result);
  }
}

// Usually the call can be made at once: then no coroutine and no timer.
template <class Call>
void start(Conn& conn, Want want, std::chrono::steady_clock::time_point due, Call call,
           asio::any_completion_handler<void(boost::system::error_code, std::size_t)> handler) {
  const IoResult first = call();
  if (!first.wouldBlock()) return complete(conn.executor(), std::move(handler), completionOf(first));
  asio::co_spawn(conn.executor(), untilDone(conn, want, due, call),
                 [handler = std::move(handler)](std::exception_ptr, Completion done) mutable {
                   std::move(handler)(std::get<0>(done), std::get<1>(done));
                 });
}

}  // namespace

void TimedConn::startRead(asio::mutable_buffer into, Handler handler) {
  Conn& conn = *conn_;
  start(
      conn, Want::Read, due_, [&conn, into] { return conn.receive(into); }, std::move(handler));
}

void TimedConn::startWrite(asio::const_buffer bytes, Handler handler) {
  Conn& conn = *conn_;
  start(
      conn, Want::Write, due_, [&conn, bytes] { return conn.send(bytes); }, std::move(handler));
}

}  // namespace corvane::net
