// The HTTP vocabulary of the admin interface: the request and reply types, the request
// handler that the server calls, and the two reply forms every route uses.
#pragma once

#include <functional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::admin {

namespace http = boost::beast::http;

// A request with its body as far as the server read it (at most its body limit).
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Answers one request. bodyError is set when reading the body failed; the body then
// holds what had arrived. Called concurrently from several threads; must not throw.
using RequestHandler = std::function<Response(const Request& req, const boost::system::error_code& bodyError)>;

// The one form of every error reply: the status, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", the message and one line feed.
Response errorReply(http::status status, std::string_view message);

// Makes res a 200 reply with Content-Type "application/json" holding v in the compact
// form of the program's JSON rules, followed by one line feed.
void writeJSON(Response& res, const boost::json::value& v);

}  // namespace corvane::admin
