#include "admin/http.hpp"

#include <string>

#include "json/write.hpp"

namespace corvane::admin {

Response errorReply(http::status status, std::string_view message) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().reserve(message.size() + 1);
  res.body().append(message).push_back('\n');
  res.prepare_payload();
  return res;
}

void writeJSON(Response& res, const boost::json::value& v) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = json::Write(v);
  res.body().push_back('\n');
  res.prepare_payload();
}

}  // namespace corvane::admin
