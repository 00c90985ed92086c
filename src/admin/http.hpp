// The HTTP vocabulary of the admin interface: the request and reply types, the request
// handler, the route decision that the server asks for before it reads a body, and the
// two reply forms every route uses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::admin {

namespace http = boost::beast::http;

// A request with its body as far as the server read it: empty unless its route reads
// the body, and then at most the body limit.
using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

// Who sent a request, as the server's connection sees it.
struct Client {
  std::string ip;  // the peer's IP text, for log lines
};

// Answers one request from client. bodyError is set when reading the body failed; the
// body then holds what had arrived. May suspend; req and client must stay alive until
// the reply is given. Called concurrently from several threads; must not throw.
using RequestHandler = std::function<boost::asio::awaitable<Response>(const Request& req, const Client& client,
                                                                      boost::system::error_code bodyError)>;

// What answers a request, chosen from its headers alone, before any body byte is read.
struct Dispatch {
  // The handler that answers, or null when refusal is the answer. Points into the
  // router that gave it and stays valid as long as that router.
  const RequestHandler* handler = nullptr;
  // Whether the handler reads the body: only then does the server read it (and answer
  // Expect: 100-continue). Otherwise an announced body stays unread.
  bool readsBody = false;
  // The answer when there is no handler: a refusal such as 401, 404 or 405.
  Response refusal{};
};

// Chooses the Dispatch of a request from its headers and its client. Called
// concurrently from several threads; must not throw.
using Router = std::function<Dispatch(const RequestHeader& req, const Client& client)>;

// The reply to req by d: its refusal, or what its handler answers; to HEAD without the
// body, whose size Content-Length still tells. d's handler, req and client must stay
// alive until the reply is given.
boost::asio::awaitable<Response> Answer(Dispatch d, const Request& req, const Client& client,
                                        boost::system::error_code bodyError);

// The one form of every plain-text reply: the status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the message and one line feed.
Response textReply(http::status status, std::string_view message);

// Every error reply is a plain-text one (textReply).
Response errorReply(http::status status, std::string_view message);

// Makes res a 200 reply with Content-Type "application/json" holding v in the compact
// form of the program's JSON rules, followed by one line feed. The text is written
// straight into the body.
void writeJSON(Response& res, const boost::json::value& v);

// The same with text, compact JSON already written, as the body: moved in, not copied,
// so that a large reply is held once. Room for the final line feed is best left in it.
void writeJSON(Response& res, std::string text);

// Reserves room in out for a text made of total similar pieces, from the done pieces
// appended since out held start bytes, with an eighth to spare and the byte of a final
// line feed, so that the rest is appended without the text being moved again.
void reserveForRest(std::string& out, std::size_t start, std::size_t done, std::size_t total);

}  // namespace corvane::admin
