#include "backend.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"
#include "workload.hpp"

namespace corvane::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::size_t kBulkChunk = 256 * 1024;
constexpr std::size_t kDiscardChunk = 4 * 1024 * 1024;  // dropped per call, never copied
constexpr std::size_t kEchoChunk = 4 * 1024;            // small: thousands of idle echo sessions

// The source's bytes, shared by every source session (they only read it).
const std::vector<char>& sourceBytes() {
  static const std::vector<char> bytes(kBulkChunk, 'o');
  return bytes;
}

asio::awaitable<bool> readExactly(tcp::socket& s, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), use_tuple);
  co_return !ec;
}

// Skips a PROXY v2 header when one leads, then the handshake frame; gives its next
// state (the last body byte for the small values the load tool sends), or -1.
asio::awaitable<int> skipPreamble(tcp::socket& s) {
  std::uint8_t first = 0;
  if (!co_await readExactly(s, &first, 1)) co_return -1;
  if (first == 0x0D) {  // the first byte of the PROXY v2 signature; no handshake starts so
    std::array<std::uint8_t, 15> fixed{};
    if (!co_await readExactly(s, fixed.data(), fixed.size())) co_return -1;
    std::vector<std::uint8_t> addresses(static_cast<std::size_t>(fixed[13]) << 8 | fixed[14]);
    if (!addresses.empty() && !co_await readExactly(s, addresses.data(), addresses.size())) co_return -1;
    if (!co_await readExactly(s, &first, 1)) co_return -1;
  }
  std::uint32_t length = first & 0x7F;
  for (int shift = 7; first & 0x80; shift += 7) {
    if (shift > 14 || !co_await readExactly(s, &first, 1)) co_return -1;
    length |= static_cast<std::uint32_t>(first & 0x7F) << shift;
  }
  if (length == 0 || length > 1024) co_return -1;
  std::vector<std::uint8_t> body(length);
  if (!co_await readExactly(s, body.data(), body.size())) co_return -1;
  co_return body.back();
}

// Bulk sessions run on a thread each with blocking system calls, as bulk servers do: a
// blocked recv or send is woken by the kernel itself, with no readiness wait between.
// The sink discards in the kernel (recv with MSG_TRUNC drops what is queued without
// copying it out) and the source sends one unchanging buffer, so the backend costs next
// to nothing per byte and the relay in front of it, not the backend, sets the pace.
void sinkBlocking(int fd, Backend& backend) {
  while (const std::size_t n = DiscardSome(fd)) backend.addSunk(n);
}

void sourceBlocking(int fd) {
  const auto& bytes = sourceBytes();
  while (SendAll(fd, bytes.data(), bytes.size())) {
  }
}

asio::awaitable<void> echo(tcp::socket& s) {
  std::array<char, kEchoChunk> buffer;
  buffer[0] = static_cast<char>(Mode::Echo);
  std::size_t pending = 1;  // the mode byte comes back with the first answer
  for (;;) {
    auto [readError, n] =
        co_await s.async_read_some(asio::buffer(buffer.data() + pending, buffer.size() - pending), use_tuple);
    if (readError) co_return;
    auto [writeError, written] = co_await asio::async_write(s, asio::buffer(buffer.data(), pending + n), use_tuple);
    if (writeError) co_return;
    pending = 0;
  }
}

asio::awaitable<void> cycle(tcp::socket& s) {
  std::array<char, kCycleBytes> bytes;
  bytes[0] = static_cast<char>(Mode::Cycle);
  if (!co_await readExactly(s, bytes.data() + 1, bytes.size() - 1)) co_return;
  (void)co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
}

asio::awaitable<void> session(tcp::socket s, Backend& backend) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  const int next = co_await skipPreamble(s);
  if (next == 1) {
    static const std::string status = protocol::StatusJSON(767, "bench", "bench backend", 0, 100);
    backend.addStatus();
    (void)co_await protocol::ServeStatus(s, status);
    co_return;
  }
  if (next != 2) co_return;
  char mode = 0;
  if (!co_await readExactly(s, &mode, 1)) co_return;
  switch (static_cast<Mode>(mode)) {
    case Mode::Sink:
    case Mode::Source:
      backend.runBulk(std::move(s), static_cast<Mode>(mode));
      break;
    case Mode::Echo:
      co_await echo(s);
      break;
    case Mode::Cycle:
      co_await cycle(s);
      break;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Backend& backend) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;  // out of descriptors for a moment: the client retries
    backend.addAccepted();
    asio::co_spawn(acceptor.get_executor(), session(std::move(s), backend), asio::detached);
  }
}

}  // namespace

Backend::Backend(std::size_t threads) {
  acceptors_.reserve(threads);  // the accept loops hold references into it
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor& acceptor = acceptors_.emplace_back(*contexts_.back());
    const tcp::endpoint bindTo(asio::ip::address_v4::loopback(), endpoint_.port());
    acceptor.open(tcp::v4());
    acceptor.set_option(ReusePort(true));
    acceptor.bind(bindTo);
    acceptor.listen(asio::socket_base::max_listen_connections);
    endpoint_ = acceptor.local_endpoint();
    asio::co_spawn(*contexts_.back(), acceptLoop(acceptor, *this), asio::detached);
  }
  for (auto& context : contexts_) threads_.emplace_back([c = context.get()] { c->run(); });
}

Backend::~Backend() {
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
  // Bulk sessions still running are woken out of their blocking calls and waited for.
  std::unique_lock lock(bulkMutex_);
  for (const int fd : bulkOpen_) ::shutdown(fd, SHUT_RDWR);
  bulkEnded_.wait(lock, [this] { return bulkOpen_.empty(); });
}

void Backend::runBulk(tcp::socket s, Mode mode) {
  boost::system::error_code ec;
  const int fd = s.release(ec);
  if (ec) return;
  // Asio left the descriptor non-blocking for its own reads of the preamble.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  {
    std::lock_guard lock(bulkMutex_);
    bulkOpen_.push_back(fd);
  }
  std::thread([this, fd, mode] {
    if (mode == Mode::Sink) {
      sinkBlocking(fd, *this);
    } else {
      sourceBlocking(fd);
    }
    std::lock_guard lock(bulkMutex_);
    std::erase(bulkOpen_, fd);
    ::close(fd);
    // The destructor may return once the lock is released: nothing of this is touched after.
    bulkEnded_.notify_all();
  }).detach();
}

std::vector<std::uint8_t> LoginHandshake() { return protocol::BuildHandshake(767, kHost, 25565, 2); }
std::vector<std::uint8_t> StatusHandshake() { return protocol::BuildHandshake(767, kHost, 25565, 1); }

std::size_t DiscardSome(int fd) {
  char ignored = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, &ignored, kDiscardChunk, MSG_TRUNC);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool SendAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace corvane::bench
