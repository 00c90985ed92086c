// Bytes of an admin HTTP request, parsed as the admin server parses them, through the
// route table and its token check, over a real Manager (on a file in a fresh temporary
// folder), tracker and proxy. Beyond not crashing: every reply has one of the statuses
// the routes give; a protected route answers a request without the token only with 401;
// error replies are plain text ending in a line feed (no body for HEAD); an accepted PUT has put in force
// the record it answers with.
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
#include <boost/beast/http/parser.hpp>

#include "admin/admin.hpp"
#include "logging/log.hpp"
#include "config/manager.hpp"
#include "health/tracker.hpp"
#include "proxy/proxy.hpp"
#include "check.hpp"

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
        corvane::admin::Admin{*manager, tracker, *proxy, std::string(kToken)});
    handler = admin->Handler();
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
  std::unique_ptr<corvane::admin::Admin> admin;
  corvane::admin::RequestHandler handler;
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
  const std::string_view path = req.target().substr(0, req.target().find('?'));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(std::size_t{1} << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return 0;

  const Request req = parser.release();
  // Only errors of the body are left here; the server hands those to the handler.
  const Response res = services().handler(req, ec);
  checkReply(req, res);
  return 0;
}
