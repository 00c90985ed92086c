// The first bytes of a player connection through ReadHandshake. Beyond not crashing:
// the reader never takes a byte beyond the frame, and its raw bytes are exactly what it
// took (they are replayed to the backend). The in-memory look, DecodeHandshakeFrame,
// which the relay uses to leave a whole frame in the socket, must agree with the reader
// whenever it accepts a frame: same record, same frame size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "check.hpp"
#include "protocol/stream.hpp"

namespace {

using corvane::protocol::HandshakeResult;

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "handshake", what); }

// The frame's total size (prefix plus body) as the input declares it, when its length
// prefix is a whole VarInt; decoded here independently of the code under test.
std::optional<std::size_t> declaredFrameSize(const std::uint8_t* data, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 5 && i < size; ++i) {
    value |= static_cast<std::uint32_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      const auto length = static_cast<std::int32_t>(value);
      if (length < 0) return std::nullopt;
      return i + 1 + static_cast<std::size_t>(length);
    }
  }
  return std::nullopt;
}

// Outside the extern "C" entry: g++ 12 gives a coroutine lambda inside an extern "C"
// function the same assembler name twice.
void runOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context ioc;
  boost::beast::test::stream stream(ioc, input);
  stream.close_remote();  // the input is all there is

  HandshakeResult result;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result = co_await corvane::protocol::ReadHandshake(stream); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();

  const std::size_t consumed = size - stream.str().size();
  check(result.raw.size() <= consumed, "raw holds more than was read");
  check(std::equal(result.raw.begin(), result.raw.end(), data), "raw is not a prefix of the input");

  const auto frameSize = declaredFrameSize(data, size);
  if (frameSize) {
    check(consumed <= *frameSize, "read past the end of the frame");
  } else {
    check(consumed <= 5, "read past a length prefix that is not a VarInt");
  }
  if (result.status.ok()) {
    check(frameSize && result.raw.size() == *frameSize, "raw is not the whole frame");
    check(consumed == result.raw.size(), "bytes read but not in raw");
  }

  if (const auto framed = corvane::protocol::DecodeHandshakeFrame({data, size})) {
    check(result.status.ok(), "the look accepts a frame the reader refuses");
    check(framed->frameSize == result.raw.size(), "the look and the reader disagree on the frame size");
    const auto& a = framed->handshake;
    const auto& b = result.handshake;
    check(a.ProtocolVersion == b.ProtocolVersion && a.Host == b.Host && a.Port == b.Port && a.NextState == b.NextState,
          "the look and the reader decode different handshakes");
  } else {
    check(!result.status.ok(), "the look refuses a frame the reader accepts");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  runOne(data, size);
  return 0;
}
