#include "admin/http.hpp"

#include <string>
#include <utility>

#include "json/write.hpp"

namespace corvane::admin {

boost::asio::awaitable<Response> Answer(Dispatch d, const Request& req, const Client& client,
                                        boost::system::error_code bodyError) {
  // An if, not a conditional expression: g++ 12 destroys a temporary twice when one arm
  // of ?: holds a co_await.
  Response res = std::move(d.refusal);
  if (d.handler) res = co_await (*d.handler)(req, client, bodyError);
  // A reply to HEAD never has a body, whatever its status, or it would be read as the
  // start of the next reply.
  if (req.method() == http::verb::head) res.body().clear();
  co_return res;
}

Response errorReply(http::status status, std::string_view message) { return textReply(status, message); }

Response textReply(http::status status, std::string_view message) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().reserve(message.size() + 1);
  res.body().append(message).push_back('\n');
  res.prepare_payload();
  return res;
}

void writeJSON(Response& res, const boost::json::value& v) {
  res.body().clear();
  json::Append(res.body(), v);
  writeJSON(res, std::move(res.body()));
}

void writeJSON(Response& res, std::string text) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(text);
  res.body().push_back('\n');
  res.prepare_payload();
}

void reserveForRest(std::string& out, std::size_t start, std::size_t done, std::size_t total) {
  if (done == 0 || total <= done) return;
  const std::size_t each = (out.size() - start) / done;
  const std::size_t rest = each * (total - done);
  out.reserve(out.size() + rest + rest / 8 + 1);
}

}  // namespace corvane::admin
