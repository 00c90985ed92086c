#include "proxy/copy.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::proxy {

namespace asio = boost::asio;

namespace {
// Small enough that 50,000 relays (two directions each) stay within a few GB; large
// enough for a full game chunk burst per read.
constexpr std::size_t kCopyBufferSize = 16 * 1024;
}  // namespace

asio::awaitable<std::int64_t> copyBuffered(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, kCopyBufferSize> buffer;  // lives in the coroutine frame
  std::int64_t copied = 0;
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      copied += static_cast<std::int64_t>(written);
      if (writeError) break;
    }
    if (readError) break;
  }
  co_return copied;
}

#if !defined(__linux__)
asio::awaitable<std::int64_t> copyStream(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, CopyMode) {
  co_return co_await copyBuffered(from, to);
}
#endif

}  // namespace corvane::proxy
