// The protocol's operations on a connection, as coroutines over any Asio stream
// (tcp::socket, beast::test::stream, ...). They never read ahead: a VarInt is read one
// byte per read and a frame body with one read of exactly its length, so every byte
// after the frame is still unread in the connection.
//
// Stream errors (end of stream, reset, cancellation) come back unchanged as
// corvane::Error(ec); protocol faults carry an Errc code. Nothing throws. The stream and
// every string_view argument must stay alive until the operation completes, and a
// stream is used by one operation at a time. No operation closes the stream except
// QueryStatus on its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "core/result.hpp"
#include "net/deadline.hpp"
#include "net/socket.hpp"
#include "protocol/protocol.hpp"
#include "protocol/wire.hpp"

namespace corvane::protocol {

// One frame as read: the packet id and the whole body it came in.
struct Packet {
  std::int32_t id = 0;
  Bytes body;                     // packet id VarInt, then the payload
  std::size_t payloadOffset = 0;  // where the payload starts in body

  // The fields after the packet id; a view into body.
  std::span<const std::uint8_t> payload() const { return std::span(body).subspan(payloadOffset); }
};

struct HandshakeResult {
  Handshake handshake;  // meaningful only when status is ok
  Bytes raw;            // every byte taken from the stream, also on failure
  Status status;
};

namespace detail {

// bytes must stay alive until the write completes.
template <class Stream>
boost::asio::awaitable<Status> writeAll(Stream& stream, std::span<const std::uint8_t> bytes) {
  auto [ec, written] =
      co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()), net::use_tuple);
  if (ec) co_return Error(ec);
  co_return Status{};
}

// Closes a socket without throwing: sockets have close(error_code&), test streams only
// close().
template <class Layer>
void closeQuietly(Layer& layer) {
  if constexpr (requires(boost::system::error_code & ec) { layer.close(ec); }) {
    boost::system::error_code ignored;
    layer.close(ignored);
  } else {
    layer.close();
  }
}

}  // namespace detail

// Reads one VarInt, one byte per read, appending each byte to capture when given.
template <class Stream>
boost::asio::awaitable<Result<std::int32_t>> readVarInt(Stream& stream, Bytes* capture = nullptr) {
  std::uint32_t value = 0;
  for (int position = 0; position < detail::kMaxVarIntBytes; ++position) {
    std::uint8_t byte = 0;
    auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(&byte, 1), net::use_tuple);
    if (ec) co_return Error(ec);
    if (capture != nullptr) capture->push_back(byte);
    // At position 4 the shift drops bits 4 to 6 of the byte: they do not fit in 32 bits.
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * position);
    if ((byte & 0x80) == 0) co_return static_cast<std::int32_t>(value);
  }
  co_return detail::protocolError(Errc::varint_too_long);
}

// Reads one frame whose length is 1 to maxLength, else "invalid packet length %d".
template <class Stream>
boost::asio::awaitable<Result<Packet>> ReadPacket(Stream& stream, std::int32_t maxLength) {
  const auto length = co_await readVarInt(stream);
  if (!length) co_return length.error();
  if (*length < 1 || *length > maxLength) co_return detail::protocolError(Errc::invalid_packet_length, *length);

  Packet packet;
  packet.body.resize(static_cast<std::size_t>(*length));
  auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(packet.body), net::use_tuple);
  if (ec) co_return Error(ec);

  std::span<const std::uint8_t> rest(packet.body);
  const auto id = detail::consumeVarInt(rest);
  if (!id) co_return id.error();
  packet.id = *id;
  packet.payloadOffset = packet.body.size() - rest.size();
  co_return packet;
}

// Reads the handshake frame (length 1 to 1024). raw is the length prefix and the body
// exactly as received, so the caller can replay it; when the body read fails raw holds
// the prefix only. IsLegacyPing(status.error()) tells the old server-list ping.
template <class Stream>
boost::asio::awaitable<HandshakeResult> ReadHandshake(Stream& stream) {
  HandshakeResult result;
  const auto length = co_await readVarInt(stream, &result.raw);
  if (!length) {
    result.status = length.error();
    co_return result;
  }
  if (auto checked = detail::checkHandshakeLength(result.raw, *length); !checked) {
    result.status = std::move(checked);
    co_return result;
  }

  const std::size_t prefix = result.raw.size();
  result.raw.resize(prefix + static_cast<std::size_t>(*length));
  auto [ec, n] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(result.raw.data() + prefix, static_cast<std::size_t>(*length)), net::use_tuple);
  if (ec) {
    result.raw.resize(prefix);
    result.status = Error(ec);
    co_return result;
  }

  auto decoded = detail::decodeHandshake(std::span<const std::uint8_t>(result.raw).subspan(prefix));
  if (decoded) {
    result.handshake = std::move(*decoded);
  } else {
    result.status = decoded.error();
  }
  co_return result;
}

namespace detail {

template <class Stream>
boost::asio::awaitable<Status> readStatusRequest(Stream& stream) {
  const auto request = co_await ReadPacket(stream, kMaxStatusRequestLength);
  if (!request || request->id != 0) co_return protocolError(Errc::bad_status_request);
  co_return Status{};
}

// The rest of the exchange once the request has been read: the response, then a ping's
// pong.
template <class Stream>
boost::asio::awaitable<Status> answerStatusRequest(Stream& stream, std::span<const std::uint8_t> response) {
  if (auto sent = co_await writeAll(stream, response); !sent) co_return sent;
  const auto ping = co_await ReadPacket(stream, kMaxPingLength);
  if (!ping || ping->id != 1) co_return Status{};
  co_return co_await writeAll(stream, pongPacket(ping->payload()));
}

}  // namespace detail

// The server side of the status exchange, after the handshake: answers the status
// request with statusJson exactly as given, then a ping with its pong. A client that
// sends no ping, or something else, ends the exchange with success. Sets no deadline:
// the caller bounds the whole exchange.
template <class Stream>
boost::asio::awaitable<Status> ServeStatus(Stream& stream, std::string_view statusJson) {
  if (auto request = co_await detail::readStatusRequest(stream); !request) co_return request;
  co_return co_await detail::answerStatusRequest(stream, StatusResponse(statusJson));
}

// ServeStatus with the status response already framed (StatusResponse): written from
// where it is, without a copy, so that one frame serves any number of connections.
// response must stay alive and unchanged until the operation completes.
template <class Stream>
boost::asio::awaitable<Status> ServeStatusResponse(Stream& stream, std::span<const std::uint8_t> response) {
  if (auto request = co_await detail::readStatusRequest(stream); !request) co_return request;
  co_return co_await detail::answerStatusRequest(stream, response);
}

namespace detail {

template <class Stream>
boost::asio::awaitable<Result<std::string>> exchangeStatus(Stream& stream, std::string_view host, std::uint16_t port,
                                                           std::int32_t protocolVersion) {
  if (auto sent = co_await writeAll(stream, statusQuery(host, port, protocolVersion)); !sent) co_return sent.error();
  auto response = co_await ReadPacket(stream, kMaxStatusResponseLength);
  if (!response) co_return response.error();
  co_return decodeStatusResponse(response->id, response->payload());
}

}  // namespace detail

// The client side of the status exchange on a freshly connected stream: announces
// protocolVersion, host and port, asks for the status and gives the server's status JSON
// text. The whole exchange has one deadline of timeout; when it passes the stream is
// closed and the error is boost::asio::error::timed_out.
template <class Stream>
boost::asio::awaitable<Result<std::string>> QueryStatus(Stream& stream, std::string_view host, std::uint16_t port,
                                                        std::chrono::steady_clock::duration timeout,
                                                        std::int32_t protocolVersion = kProbeProtocolVersion) {
  net::Deadline deadline(stream.get_executor());
  deadline.arm(timeout, [&stream] { detail::closeQuietly(boost::beast::get_lowest_layer(stream)); });
  auto status = co_await detail::exchangeStatus(stream, host, port, protocolVersion);
  deadline.cancel();
  // A failure after the deadline fired is the closed stream's error; report the cause.
  if (!status && deadline.expired()) co_return Error(boost::system::error_code(boost::asio::error::timed_out));
  co_return status;
}

}  // namespace corvane::protocol
