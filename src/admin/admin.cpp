#include "admin/admin.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "admin/dashboard.hpp"
#include "admin/history_json.hpp"
#include "admin/routes.hpp"
#include "admin/sha256.hpp"
#include "config/config.hpp"
#include "config/manager.hpp"
#include "health/state.hpp"
#include "health/tracker.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "logging/log_throttle.hpp"
#include "proxy/proxy.hpp"
#include "proxy/stats.hpp"
#include "wake/sleepers.hpp"

namespace corvane::admin {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kBearer = "Bearer ";

// How many elements of a long list are written before the text's size is estimated
// from them and reserved.
constexpr std::size_t kSampledElements = 64;

asio::awaitable<Response> ready(Response res) { co_return res; }

// Adapts a handler that answers at once and reads no body. The reply is made when the
// handler is called, so the coroutine holds no reference to fn.
template <class Fn>
RequestHandler immediate(Fn fn) {
  return [fn = std::move(fn)](const Request& req, const Client&, boost::system::error_code) { return ready(fn(req)); };
}

}  // namespace

Router Admin::Handler() const {
  auto routes = std::make_shared<Routes>();
  // A probe or a balancer holds no token; these tell nothing but that the process runs
  // and whether it takes players.
  routes->add(http::verb::get, "/healthz", immediate([](const Request&) { return textReply(http::status::ok, "ok"); }));
  routes->add(http::verb::get, "/readyz", immediate([this](const Request& r) { return readiness(r); }));
  const auto router = [routes](const RequestHeader& req, const Client& client) { return (*routes)(req, client); };
  // The token check would let an empty Authorization header match an empty token.
  if (Token.empty()) return router;
  const RouteOptions token{.check = auth()};
  routes->add(http::verb::get, "/", immediate([](const Request&) { return page(); }));
  routes->add(http::verb::get, "/api/overview", immediate([this](const Request& r) { return overview(r); }), token);
  routes->add(http::verb::get, "/api/config", immediate([this](const Request& r) { return getConfig(r); }), token);
  routes->add(http::verb::put, "/api/config",
              [this](const Request& r, const Client& c, boost::system::error_code e) { return putConfig(r, c, e); },
              {.check = token.check, .body = BodyUse::read});
  routes->add(http::verb::get, "/metrics", immediate([this](const Request& r) { return metrics(r); }), token);
  routes->add(http::verb::get, "/api/history", immediate([this](const Request& r) { return history(r); }), token);
  routes->add(http::verb::get, "/api/unknown-hosts", immediate([this](const Request& r) { return unknownHosts(r); }),
              token);
  routes->add(
      http::verb::get, "/api/players",
      [this](const Request& r, const Client&, boost::system::error_code) { return players(r); }, token);
  return router;
}

Response Admin::readiness(const Request&) const {
  if (Draining.load(std::memory_order_relaxed)) return textReply(http::status::service_unavailable, "draining");
  return textReply(http::status::ok, "ok");
}

HeaderCheck Admin::auth() const {
  // Anyone who reaches the port can make the refusal line as often as they can send.
  auto throttle = std::make_shared<logging::LogThrottle>();
  return [this, digest = admin::Sha256(Token), throttle](const RequestHeader& req,
                                                         const Client& client) -> std::optional<Response> {
    std::string_view presented;
    if (auto it = req.find(http::field::authorization); it != req.end()) presented = it->value();
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    if (admin::DigestsEqual(admin::Sha256(presented), digest)) return std::nullopt;
    if (Cfg.Current()->AccessLog) {
      if (const auto admitted = throttle->Admit(client.ip); admitted && *admitted > 0) {
        Log.warn("admin token refused", {{"remote", client.ip}, {"suppressed", *admitted}});
      } else if (admitted) {
        Log.warn("admin token refused", {{"remote", client.ip}});
      }
    }
    Response res = errorReply(http::status::unauthorized, "unauthorized");
    res.set(http::field::www_authenticate, R"(Bearer realm="corvane")");
    return res;
  };
}

std::string overviewJSON(const config::Config& cfg, proxy::Snapshot traffic, const std::vector<health::State>& health,
                         const std::vector<wake::SleeperView>& sleepers) {
  // Later entries of a name win, should one occur twice.
  std::unordered_map<std::string_view, const health::State*> healthByName;
  healthByName.reserve(health.size());
  for (const auto& state : health) healthByName[state.Name] = &state;
  std::unordered_map<std::string_view, const proxy::ServerSnapshot*> statsByName;
  statsByName.reserve(traffic.Servers.size());
  for (const auto& entry : traffic.Servers) statsByName[entry.Name] = &entry;
  std::unordered_map<std::string_view, wake::ServerState> stateByName;
  for (const auto& entry : sleepers) stateByName[entry.name] = entry.state;

  // Each element is written as soon as it is built, from the JSON forms of its parts (a
  // server as the configuration file has it, a traffic entry as the totals list it), so
  // that the overview shows the same keys as those and no document of every server is
  // ever held beside the text.
  std::string out = R"({"servers":[)";
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < cfg.Servers.size(); ++i) {
    const config::Server& server = cfg.Servers[i];
    json::object view = config::ToJSON(server);
    if (auto it = healthByName.find(server.Name); it != healthByName.end()) {
      view["health"] = health::ToJSON(*it->second);
    }
    if (auto it = statsByName.find(server.Name); it != statsByName.end()) view["stats"] = proxy::ToJSON(*it->second);
    if (auto it = stateByName.find(server.Name); it != stateByName.end()) view["state"] = wake::StateName(it->second);
    if (i != 0) out += ',';
    corvane::json::Append(out, view);
    if (i + 1 == kSampledElements) reserveForRest(out, start, i + 1, cfg.Servers.size());
  }
  out += R"(],"totals":)";
  traffic.Servers.clear();  // written as null: the per-server entries are in the views
  corvane::json::Append(out, proxy::ToJSON(traffic));
  out += '}';
  return out;
}

Response Admin::overview(const Request&) const {
  proxy::Snapshot traffic = Proxy.stats().Snapshot();
  const std::vector<health::State> states = Health.Snapshot();
  const config::ConfigPtr cfg = Cfg.Current();
  const std::vector<wake::SleeperView> sleepers = Sleepers ? Sleepers->Views() : std::vector<wake::SleeperView>{};
  Response res;
  writeJSON(res, overviewJSON(*cfg, std::move(traffic), states, sleepers));
  return res;
}

Response Admin::getConfig(const Request&) const {
  Response res;
  writeJSON(res, config::ToJSON(*Cfg.Current()));
  return res;
}

asio::awaitable<Response> Admin::putConfig(const Request& req, const Client& client,
                                           boost::system::error_code bodyError) const {
  if (bodyError) co_return errorReply(http::status::bad_request, bodyError.message());
  Result<config::Config> cfg = Cfg.Parse(req.body());
  if (!cfg) co_return errorReply(http::status::bad_request, cfg.error().text());
  // A save that turns the access log off is logged as well.
  const bool logged = Cfg.Current()->AccessLog || cfg->AccessLog;
  // On the configuration's file thread: this worker relays players meanwhile.
  if (Status saved = co_await Cfg.AsyncSave(*cfg); !saved) {
    co_return errorReply(http::status::internal_server_error, saved.error().text());
  }
  if (logged) Log.info("config saved", {{"remote", client.ip}, {"servers", cfg->Servers.size()}});
  Response res;
  writeJSON(res, config::ToJSON(*cfg));
  co_return res;
}

Response Admin::history(const Request& req) const {
  const history::History& kept = History;
  std::vector<std::pair<std::string, history::Series>> servers;
  if (auto name = queryParam(req.target(), "server")) {
    if (auto series = kept.Server(*name)) servers.emplace_back(std::move(*name), std::move(*series));
  } else {
    servers = kept.Servers();
  }
  history::Series totals = kept.Totals();
  // "?range=hour" or "?range=day" leaves the other range's lists empty, which spares the
  // page the day's samples it does not show.
  if (auto range = queryParam(req.target(), "range"); range == "hour" || range == "day") {
    const bool hour = *range == "hour";
    (hour ? totals.day : totals.hour).clear();
    for (auto& entry : servers) (hour ? entry.second.day : entry.second.hour).clear();
  }
  Response res;
  writeJSON(res, historyJSON(totals, servers, Health.Snapshot()));
  return res;
}

Response Admin::unknownHosts(const Request&) const {
  Response res;
  writeJSON(res, unknownHostsJSON(Proxy.unknownHosts().Snapshot()));
  return res;
}

asio::awaitable<Response> Admin::players(const Request& req) const {
  std::vector<proxy::PlayerListing> listed = co_await Proxy.Players();
  Response res;
  writeJSON(res, playersJSON(std::move(listed), queryParam(req.target(), "server")));
  co_return res;
}

std::string playersJSON(std::vector<proxy::PlayerListing> players, const std::optional<std::string>& server) {
  if (server) std::erase_if(players, [&](const proxy::PlayerListing& p) { return p.server != *server; });
  std::sort(players.begin(), players.end(), [](const proxy::PlayerListing& a, const proxy::PlayerListing& b) {
    return std::tie(a.server, a.name, a.since) < std::tie(b.server, b.name, b.since);
  });
  json::array list;
  list.reserve(players.size());
  for (const proxy::PlayerListing& p : players) {
    json::object o;
    o["name"] = p.name ? json::value(*p.name) : json::value(nullptr);
    o["server"] = p.server;
    o["host"] = p.host;
    o["remote"] = p.remote;
    o["since"] = health::FormatRfc3339Nano(p.since, std::chrono::seconds(0));
    o["bytes_in"] = p.bytesIn;
    o["bytes_out"] = p.bytesOut;
    list.emplace_back(std::move(o));
  }
  json::object doc;
  doc["players"] = std::move(list);
  return corvane::json::Write(doc);
}

// frame-ancestors and X-Frame-Options (for browsers that know only that) keep other
// sites from framing the page, which nothing relies on.
constexpr const char* kPagePolicy =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; "
    "frame-ancestors 'none'";

Response page() {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  // img-src admits the page's own favicon, an inline SVG data address, which
  // default-src 'self' alone would block.
  res.set("Content-Security-Policy", kPagePolicy);
  res.set("X-Frame-Options", "DENY");
  res.body() = DashboardPage();
  res.prepare_payload();
  return res;
}

}  // namespace corvane::admin
