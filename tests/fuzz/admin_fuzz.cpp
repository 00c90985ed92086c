// Bytes of an admin HTTP request, read as the admin server reads them (Beast's reads
// into a buffer of the server's size, the headers first, the body, chunked or not, with
// its trailers only when the route reads it), through the route table and its token check, over a
// real Manager (on a file in a fresh temporary folder), tracker and proxy. Beyond not
// crashing: only an authorised PUT /api/config has its body read, and never more than
// the body limit; every reply has one of the statuses the routes give; a protected
// route answers a request without the token only with 401; error replies are plain
// text ending in a line feed (no body for HEAD); an accepted PUT has put in force the
// record it answers with.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "admin/admin.hpp"
#include "admin/routes.hpp"
#include "admin/server.hpp"
#include "check.hpp"
#include "config/manager.hpp"
#include "health/tracker.hpp"
#include "history/history.hpp"
#include "logging/log.hpp"
#include "proxy/proxy.hpp"
#include "support/run_coro.hpp"

namespace {

namespace http = boost::beast::http;
using corvane::admin::Request;
using corvane::admin::Response;

// Also in the corpus, so that the fuzzer starts from requests that pass the check.
constexpr std::string_view kToken = "fuzz-token";
constexpr std::string_view kConfig =
    R"({"bind":":25565","servers":[{"name":"lobby","domains":["play.example.com"],"addresses":["127.0.0.1:1"]}]})";

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "admin", what); }

// The services behind the routes, built once. Saves go to a folder of their own, on a
// memory file system when there is one, since each save flushes the file to disk.
struct Services {
  Services() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::random_device random;
    for (int tries = 0; dir.empty() && tries < 100; ++tries) {
      const auto candidate = base / ("corvane-admin-fuzz-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, ec)) dir = candidate;
    }
    check(!dir.empty(), "no temporary folder");
    const auto path = dir / "corvane.json";
    std::ofstream(path) << kConfig;
    auto made = corvane::config::NewManager(path.string(), log);
    check(made.ok(), "the starting configuration is refused");
    manager = std::move(*made);
    proxy = std::make_unique<corvane::proxy::Proxy>(*manager, tracker, log);
    admin = std::make_unique<corvane::admin::Admin>(
        corvane::admin::Admin{*manager, tracker, *proxy, history, draining, log, std::string(kToken), "v0-fuzz"});
    router = admin->Handler();
  }
  ~Services() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  corvane::logging::Logger log{corvane::logging::Level::Error, [](std::string_view) {}};
  corvane::health::Tracker tracker{log};
  std::unique_ptr<corvane::config::Manager> manager;
  std::unique_ptr<corvane::proxy::Proxy> proxy;
  corvane::history::History history;
  std::atomic<bool> draining{false};
  std::unique_ptr<corvane::admin::Admin> admin;
  corvane::admin::Router router;
  boost::asio::io_context context;
};

Services& services() {
  static Services s;
  return s;
}

bool carriesToken(const Request& req) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  std::string_view value = it->value();
  if (value.starts_with("Bearer ")) value.remove_prefix(7);
  return value == kToken;
}

void checkReply(const Request& req, const Response& res) {
  const auto status = res.result();
  const std::string_view path = corvane::admin::RequestPath(req.target());
  const bool routed = path == "/" || path == "/api/overview" || path == "/api/config" || path == "/metrics";
  switch (status) {
    case http::status::ok:
      check(routed, "200 for a path without a route");
      break;
    case http::status::unauthorized:
      check(routed && path != "/" && !carriesToken(req), "401 where it does not belong");
      break;
    case http::status::not_found:
      check(!routed, "404 for a routed path");
      break;
    case http::status::method_not_allowed:
      check(routed && res.find(http::field::allow) != res.end(), "405 out of place or without Allow");
      break;
    case http::status::bad_request:
    case http::status::internal_server_error:
      check(path == "/api/config" && req.method() == http::verb::put, "400 or 500 outside PUT /api/config");
      break;
    default:
      check(false, "a status no route gives");
  }
  if (routed && path != "/" && status != http::status::not_found && status != http::status::method_not_allowed) {
    check(carriesToken(req) || status == http::status::unauthorized, "a protected route answered without the token");
  }
  if (status != http::status::ok) {
    check(res[http::field::content_type] == "text/plain; charset=utf-8", "an error reply that is not plain text");
    // A HEAD request gets the headers alone.
    check(req.method() == http::verb::head ? res.body().empty() : res.body().ends_with('\n'),
          "an error reply without its line feed, or a body for HEAD");
  }
  if (status == http::status::ok && req.method() == http::verb::put) {
    const auto accepted = corvane::config::Parse(res.body());
    check(accepted.ok() && *accepted == *services().manager->Current(), "a PUT answered with a record not in force");
  }
}

// The input as a socket gives it: a synchronous read stream over the bytes that ends
// with end of file. Beast's synchronous reads share the buffer handling of the
// asynchronous ones the server uses (a full bounded buffer is buffer_overflow).
class InputStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), rest_.size()));
    rest_.remove_prefix(n);
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::basic_string_view<std::uint8_t> rest_;
};

// Reads the body the way the server does: at most limit bytes, what came counts.
boost::system::error_code readBody(InputStream& in, boost::beast::flat_buffer& buffer,
                                   http::request_parser<http::buffer_body>& parser, std::string& body,
                                   std::size_t limit) {
  while (!parser.is_done() && body.size() <= limit) {
    const std::size_t offset = body.size();
    body.resize(offset + std::min<std::size_t>(64 * 1024, limit + 1 - offset));
    auto& piece = parser.get().body();
    piece.data = body.data() + offset;
    piece.size = body.size() - offset;
    boost::system::error_code ec;
    http::read(in, buffer, parser, ec);
    body.resize(body.size() - piece.size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return ec;
  }
  if (body.size() > limit) body.resize(limit);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const corvane::admin::ServerOptions limits;
  InputStream in(data, size);
  boost::beast::flat_buffer buffer(limits.readBufferLimit);
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read_header(in, buffer, parser, ec);
  if (ec) return 0;  // the server closes without a reply

  Request req(parser.get().base());
  const corvane::admin::Client client{"127.0.0.1"};
  corvane::admin::Dispatch dispatch = services().router(req, client);
  const bool authorisedPut = req.method() == http::verb::put &&
                             corvane::admin::RequestPath(req.target()) == "/api/config" && carriesToken(req);
  check(dispatch.readsBody == authorisedPut, "a body read for a request other than an authorised PUT");
  boost::system::error_code bodyError;
  if (dispatch.readsBody) {
    bodyError = readBody(in, buffer, parser, req.body(), limits.bodyLimit);
    check(req.body().size() <= limits.bodyLimit, "a body beyond the limit");
  }
  const Response res = corvane::testing::RunCoro(services().context,
                                                 corvane::admin::Answer(std::move(dispatch), req, client, bodyError));
  checkReply(req, res);
  return 0;
}
