/*
 * Tests the admin HTTP interface without a socket: requests are built in memory, the router
 * decides on each from its header, and Answer runs the chosen handler to a finished response.
 * AdminApi puts a real configuration manager, tracker, proxy and history behind the router, so a
 * test changes one of these services and then reads the effect in a reply. The OverviewDocument
 * tests skip the routing and compare the generated JSON and metrics text with exact strings. The
 * drain flag is shared by reference with the handlers, so tests that set it put it back before
 * they go on.
 */
#include "admin/admin.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "admin/dashboard.hpp"
#include "config/manager_fixture.hpp"
#include "health/tracker.hpp"
#include "history/history.hpp"
#include "json/write.hpp"
#include "logging/time.hpp"
#include "proxy/proxy.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::admin::Admin;
using corvane::admin::Request;
using corvane::admin::Response;
using corvane::health::ProbeResult;
using corvane::health::State;
using corvane::proxy::ServerSnapshot;
using corvane::proxy::Snapshot;
namespace http = boost::beast::http;

// The token has a space in it, so the check has to take the whole rest of the header as the token
// and not stop at the next blank.
constexpr std::string_view kToken = "s3cret token";
const corvane::admin::Client kClient{"127.0.0.1"};
constexpr std::string_view kVersion = "v1.2.3-test";

// The admin handlers over a real Manager on a temporary file, a real tracker and a real
// proxy, asked with requests built in memory.
class AdminApi : public corvane::testing::ManagerFixture {
 protected:
  // The order matters: the base fixture comes first, the manager must be open before the proxy is
  // built over it, and the router is taken from an Admin that already has all its services. The
  // ASSERT leaves SetUp early when the manager did not open, before anything dereferences it.
  void SetUp() override {
    ManagerFixture::SetUp();
    manager_ = open(corvane::testing::kLobby);
    ASSERT_TRUE(manager_);
    proxy_ = std::make_unique<corvane::proxy::Proxy>(*manager_, tracker_, log_);
    admin_.emplace(Admin{*manager_, tracker_, *proxy_, history_, draining_, log_, std::string(kToken), kVersion});
    router_ = admin_->Handler();
  }

  // The same services without a token, as the process runs them when none is set.
  void dropToken() {
    // Emplacing destroys the previous Admin, so the router is taken again from the new one.
    admin_.emplace(Admin{*manager_, tracker_, *proxy_, history_, draining_, log_, std::string(), kVersion});
    router_ = admin_->Handler();
  }

  // An absent authorization sends no header at all, while an empty string sends an empty one; the
  // token tests tell the two apart. bodyError stands for a body that could not be read in full and
  // is handed to Answer next to whatever body there is.
  Response ask(http::verb method, std::string_view target, std::optional<std::string> authorization = std::nullopt,
               std::string body = {}, boost::system::error_code bodyError = {}) {
    Request req{method, target, 11};
    if (authorization) req.set(http::field::authorization, *authorization);
    req.body() = std::move(body);
    // The router sees the request first and its decision goes into Answer, the same two steps for
    // every test. req is a local, which is enough because RunCoro has the response before this
    // function returns.
    return corvane::testing::RunCoro(context_, corvane::admin::Answer(router_(req, kClient), req, kClient, bodyError));
  }
  Response askWithToken(http::verb method, std::string_view target, std::string body = {}) {
    return ask(method, target, "Bearer " + std::string(kToken), std::move(body));
  }

  // Read in binary so that two calls can be compared byte for byte. A file that cannot be opened
  // gives an empty string.
  std::string fileBytes() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order, so the router and the Admin go before the services,
  // and the proxy goes before the manager and the tracker it was built over. Keep that order when
  // adding one.
  corvane::health::Tracker tracker_{log_};
  std::unique_ptr<corvane::config::Manager> manager_;
  std::unique_ptr<corvane::proxy::Proxy> proxy_;
  corvane::history::History history_;
  std::atomic<bool> draining_{false};
  std::optional<Admin> admin_;
  corvane::admin::Router router_;
  boost::asio::io_context context_;
};

// A field that is not in the response comes out as an empty string, so comparing with "" also
// covers a header that must be absent.
std::string header(const Response& res, std::string_view name) { return std::string(res[name]); }

TEST_F(AdminApi, TokenCheckAcceptsBearerOrBareTokenOnly) {
  struct Case {
    std::optional<std::string> authorization;
    http::status want;
  };
  const std::string token(kToken);
  // Accepted are the token by itself and "Bearer", one space and the token. The scheme's case
  // counts, a second space becomes part of the token and makes it wrong, and a token that merely
  // begins with the right text is refused.
  const Case cases[] = {
      {"Bearer " + token, http::status::ok},
      {token, http::status::ok},
      {"bearer " + token, http::status::unauthorized},
      {"Bearer  " + token, http::status::unauthorized},
      {"Bearer " + token + "x", http::status::unauthorized},
      {"", http::status::unauthorized},
      {std::nullopt, http::status::unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(no header)"));
    const Response res = ask(http::verb::get, "/api/config", c.authorization);
    EXPECT_EQ(res.result(), c.want);
    // Only refusals go on to the checks of the challenge header and the plain text body.
    if (c.want != http::status::unauthorized) continue;
    EXPECT_EQ(res.body(), "unauthorized\n");
    EXPECT_EQ(header(res, "WWW-Authenticate"), R"(Bearer realm="corvane")");
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(AdminApi, RouteTableAnswersUnknownPathsAndMethodsInTheStandardWay) {
  struct Case {
    http::verb method;
    std::string_view target;
    http::status want;
    std::string_view body;   // compared when not empty
    std::string_view allow;  // the Allow header, for 405
  };
  // Paths match exactly, so a trailing slash or a bare "/api" is not found, while a query is
  // ignored and an absolute URL is routed by its path. A known path with the wrong method gets
  // 405, with HEAD listed wherever GET is.
  const Case cases[] = {
      {http::verb::get, "/index.html", http::status::not_found, "404 page not found\n", ""},
      {http::verb::get, "/api/overview/", http::status::not_found, "404 page not found\n", ""},
      {http::verb::get, "/api", http::status::not_found, "404 page not found\n", ""},
      {http::verb::post, "/api/config", http::status::method_not_allowed, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {http::verb::delete_, "/metrics", http::status::method_not_allowed, "Method Not Allowed\n", "GET, HEAD"},
      {http::verb::put, "/", http::status::method_not_allowed, "Method Not Allowed\n", "GET, HEAD"},
      {http::verb::post, "/readyz", http::status::method_not_allowed, "Method Not Allowed\n", "GET, HEAD"},
      {http::verb::get, "/api/overview?view=all", http::status::ok, "", ""},
      {http::verb::get, "http://corvane.test/api/overview?view=all", http::status::ok, "", ""},
      {http::verb::get, "http://corvane.test/index.html", http::status::not_found, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target));
    const Response res = askWithToken(c.method, c.target);
    EXPECT_EQ(res.result(), c.want);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
    // Compared on every row, so a 200 or a 404 that carried an Allow header would fail too.
    EXPECT_EQ(header(res, "Allow"), c.allow);
    if (c.want != http::status::ok) {
      EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(AdminApi, DecidesFromTheHeadersAloneAndReadsOnlyTheBodyOfAnAuthorisedPut) {
  // The outcomes map to the fields of Dispatch: refused has no handler, answered has a handler but
  // leaves the body unread, and readsBody has a handler that needs the body first.
  enum class Outcome { refused, answered, readsBody };
  struct Case {
    http::verb method;
    std::string_view target;
    bool token;
    Outcome want;
    http::status refusal = http::status::ok;  // for refused
  };
  // The rows also fix the order of the checks: PUT on "/" without a token is a 405 and not a 401,
  // so path and method are settled before the token is asked for. Of the rows that get a handler,
  // just the PUT of the configuration with a token reads a body.
  const Case cases[] = {
      {http::verb::put, "/api/config", true, Outcome::readsBody},
      {http::verb::put, "http://corvane.test/api/config", true, Outcome::readsBody},
      {http::verb::put, "/api/config", false, Outcome::refused, http::status::unauthorized},
      {http::verb::get, "/api/config", true, Outcome::answered},
      {http::verb::get, "/api/config", false, Outcome::refused, http::status::unauthorized},
      {http::verb::get, "/", false, Outcome::answered},
      {http::verb::head, "/metrics", true, Outcome::answered},
      {http::verb::post, "/api/config", true, Outcome::refused, http::status::method_not_allowed},
      {http::verb::put, "/", false, Outcome::refused, http::status::method_not_allowed},
      {http::verb::put, "/nowhere", true, Outcome::refused, http::status::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::string(c.target) +
                 (c.token ? " with" : " without"));
    corvane::admin::RequestHeader req;
    req.method(c.method);
    req.target(c.target);
    // Announced but not there: the decision must not need it.
    req.set(http::field::content_length, "1048576");
    if (c.token) req.set(http::field::authorization, "Bearer " + std::string(kToken));
    // The router is given a header type with no body member, so it can decide before any of the
    // body has been received.
    const corvane::admin::Dispatch d = router_(req, kClient);
    EXPECT_EQ(d.handler != nullptr, c.want != Outcome::refused);
    EXPECT_EQ(d.readsBody, c.want == Outcome::readsBody);
    // The refusal response is looked at only for a refused request, where there is no handler to
    // produce one.
    if (c.want == Outcome::refused) {
      EXPECT_EQ(d.refusal.result(), c.refusal);
    }
  }
}

TEST(RequestPath, TakesThePathOfOriginAndAbsoluteFormsWithoutTheQuery) {
  struct Case {
    std::string_view target;
    std::string_view want;
  };
  // An absolute target needs "://" after its scheme, in either case of letters; "http:/api/config"
  // lacks it and is returned whole. The query is cut before the path is looked for, so the slash
  // in "?x=/api/config" is not taken for the start of a path, and an authority with no path gives
  // "/".
  const Case cases[] = {
      {"/api/config", "/api/config"},
      {"/api/config?x=1", "/api/config"},
      {"http://corvane.test/api/config", "/api/config"},
      {"HTTPS://corvane.test:8080/metrics?x=/y", "/metrics"},
      {"http://corvane.test", "/"},
      {"http://corvane.test?x=/api/config", "/"},
      {"http:/api/config", "http:/api/config"},
      {"*", "*"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corvane::admin::RequestPath(c.target), c.want) << c.target;
  }
}

TEST_F(AdminApi, PageNeedsNoTokenAndIsServedUnchanged) {
  const Response res = ask(http::verb::get, "/");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8");
  // The page carries its styles and scripts inline, which the policy has to allow for it to work,
  // while everything else must come from the same origin or, for images, from data URLs.
  EXPECT_EQ(header(res, "Content-Security-Policy"),
            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; "
            "frame-ancestors 'none'");
  EXPECT_EQ(header(res, "X-Frame-Options"), "DENY");
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing both copies.
  EXPECT_TRUE(res.body() == corvane::admin::DashboardPage());
  EXPECT_EQ(header(res, "Content-Length"), std::to_string(res.body().size()));

  // Compared whole but not printed: the page is large.
  const auto source = std::filesystem::path(CORVANE_SOURCE_DIR) / "src/admin/dashboard.html";
  // The embedded page is held against the source file on disk, so a build that embedded an older
  // copy fails here. If the file cannot be opened, it reads as empty and the message shows 0 bytes
  // for it.
  std::ifstream in(source, std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(res.body() == file) << "the embedded page (" << res.body().size() << " bytes) differs from " << source
                                  << " (" << file.size() << " bytes)";
}

TEST_F(AdminApi, HeadAnswersWithTheHeadersOfGetAndNoBody) {
  const Response get = askWithToken(http::verb::get, "/api/overview");
  const Response head = askWithToken(http::verb::head, "/api/overview");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(header(head, "Content-Type"), "application/json");
  // The length announced to HEAD is that of the body GET would send, although none follows.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(get.body().size()));

  // Error replies to HEAD carry no body either, or it would be read as the next reply.
  for (std::string_view target : {"/index.html", "/api/config"}) {
    SCOPED_TRACE(target);
    // Asked without a token, so the two targets give two kinds of error: an unknown path gives 404
    // and the configuration gives 401.
    const Response refused = ask(http::verb::head, target);
    EXPECT_NE(refused.result(), http::status::ok);
    EXPECT_EQ(refused.body(), "");
  }
}

// What a probe sees of /healthz and /readyz, without a token, before and during the
// drain, with GET and with HEAD.
void expectHealthReplies(const std::function<Response(http::verb, std::string_view)>& ask,
                         std::atomic<bool>& draining) {
  struct Case {
    std::string_view target;
    bool draining;
    http::status want;
    std::string_view body;
  };
  // Draining changes /readyz alone, which turns to 503 so that new traffic goes elsewhere.
  // /healthz stays at 200, since a process that is draining is still alive and should not be
  // restarted for it.
  const Case cases[] = {
      {"/healthz", false, http::status::ok, "ok\n"},
      {"/readyz", false, http::status::ok, "ok\n"},
      {"/healthz", true, http::status::ok, "ok\n"},
      {"/readyz", true, http::status::service_unavailable, "draining\n"},
      {"/readyz?probe=1", true, http::status::service_unavailable, "draining\n"},
  };
  for (const Case& c : cases) {
    // The handlers read this same flag when they are asked, so it must be set before the request.
    draining = c.draining;
    for (http::verb method : {http::verb::get, http::verb::head}) {
      SCOPED_TRACE(std::string(http::to_string(method)) + " " + std::string(c.target) +
                   (c.draining ? " while draining" : ""));
      const Response res = ask(method, c.target);
      EXPECT_EQ(res.result(), c.want);
      // HEAD drops the body but still announces its length, for example 9 for "draining\n" and 3
      // for "ok\n".
      EXPECT_EQ(res.body(), method == http::verb::head ? "" : c.body);
      EXPECT_EQ(header(res, "Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    }
  }
  // Callers go on to make other requests and expect a proxy that is not draining.
  draining = false;
}

TEST_F(AdminApi, MetricsAddTheExtendedGroupOnlyWhileTheConfigurationAsksForIt) {
  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a lambda that
  // returns the body.
  const auto metrics = [this] {
    const Response res = askWithToken(http::verb::get, "/metrics");
    EXPECT_EQ(res.result(), http::status::ok);
    return res.body();
  };
  const std::string plain = metrics();
  EXPECT_EQ(plain.find("# HELP"), std::string::npos) << plain;

  // A copy of the configuration in force, so that saving it changes the one flag and leaves the
  // rest alone.
  corvane::config::Config extended = *manager_->Current();
  extended.ExtendedMetrics = true;
  ASSERT_TRUE(manager_->saveForTest(extended).ok());
  // Gives the group values that differ from their resting state: draining reads 1 and the denied
  // refusals read 2 in the text taken next.
  draining_ = true;
  proxy_->stats().countRefusal(corvane::proxy::RefusalReason::Denied);
  proxy_->stats().countRefusal(corvane::proxy::RefusalReason::Denied);
  const std::string text = metrics();
  draining_ = false;
  // The described groups come first, unchanged (no traffic has come since).
  EXPECT_EQ(text.substr(0, plain.size()), plain);
  const std::string group = text.substr(plain.size());
  EXPECT_TRUE(group.starts_with("# HELP corvane_build_info ")) << group;
  EXPECT_NE(group.find("\ncorvane_build_info{version=\"v1.2.3-test\"} 1\n"), std::string::npos) << group;
  EXPECT_NE(group.find("\ncorvane_config_last_reload_success 1\n"), std::string::npos) << group;
  EXPECT_NE(group.find("\ncorvane_draining 1\n"), std::string::npos) << group;
  EXPECT_NE(group.find("\ncorvane_log_lines_dropped_total 0\n"), std::string::npos) << group;
  // Every reason has its series, a refused one counted.
  EXPECT_TRUE(
      group.ends_with("corvane_refusals_total{reason=\"denied\"} 2\n"
                      "corvane_refusals_total{reason=\"maintenance\"} 0\n"
                      "corvane_refusals_total{reason=\"starting\"} 0\n"))
      << group;
  EXPECT_NE(group.find("# TYPE corvane_refusals_total counter\ncorvane_refusals_total{reason=\"unknown_host\"} 0\n"),
            std::string::npos)
      << group;

  extended.ExtendedMetrics = false;
  ASSERT_TRUE(manager_->saveForTest(extended).ok());
  // With the flag off again the text is the earlier one exactly, so the two refusals counted
  // meanwhile do not show in the plain groups.
  EXPECT_EQ(metrics(), plain);
}

TEST_F(AdminApi, HealthRoutesNeedNoTokenWhileEveryOtherRouteStillDoes) {
  expectHealthReplies([this](http::verb m, std::string_view t) { return ask(m, t); }, draining_);
  for (std::string_view target : {"/api/overview", "/api/config", "/metrics", "/api/history", "/api/unknown-hosts"}) {
    SCOPED_TRACE(target);
    // Run after the health replies, which shows that leaving out the token is accepted there and
    // refused here with the same router.
    EXPECT_EQ(ask(http::verb::get, target).result(), http::status::unauthorized);
  }
}

TEST_F(AdminApi, WithoutATokenOnlyTheHealthRoutesAnswer) {
  dropToken();
  expectHealthReplies([this](http::verb m, std::string_view t) { return ask(m, t); }, draining_);
  // An empty or bare "Bearer " header must not pass for the empty token either.
  for (std::optional<std::string> authorization :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("Bearer ")}) {
    for (auto [method, target] : {std::pair{http::verb::get, "/"},
                                  {http::verb::get, "/api/overview"},
                                  {http::verb::get, "/api/config"},
                                  {http::verb::put, "/api/config"},
                                  {http::verb::get, "/metrics"},
                                  {http::verb::get, "/api/history"},
                                  {http::verb::get, "/api/unknown-hosts"}}) {
      SCOPED_TRACE(std::string(http::to_string(method)) + " " + target + " with " +
                   authorization.value_or("(no header)"));
      const Response res = ask(method, target, authorization, "{}");
      // Without a configured token these routes answer as unknown paths, with 404 and not 401,
      // because there is no token a client could present. This includes the page, which otherwise
      // needs none.
      EXPECT_EQ(res.result(), http::status::not_found);
      EXPECT_EQ(res.body(), "404 page not found\n");
    }
  }
  // The health paths remain in the route table, so a wrong method on them still gets 405 and its
  // Allow header.
  const Response other = ask(http::verb::delete_, "/healthz");
  EXPECT_EQ(other.result(), http::status::method_not_allowed);
  EXPECT_EQ(header(other, "Allow"), "GET, HEAD");
}

TEST_F(AdminApi, OverviewReadsConfigurationHealthAndTrafficOfTheMoment) {
  tracker_.recordForTest("lobby", ProbeResult{R"({"players":{"online":3,"max":20}})", 7ms, {}});
  // The server's counter and the overall counter are raised separately, by 2 and by 5, so the
  // reply shows whether each figure comes from its own counter or one is summed from the other.
  proxy_->stats().server("lobby").total.fetch_add(2);
  proxy_->stats().total.fetch_add(5);

  const Response res = askWithToken(http::verb::get, "/api/overview");
  ASSERT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  ASSERT_TRUE(res.body().ends_with("}\n"));
  const auto doc = boost::json::parse(res.body()).as_object();
  const auto& lobby = doc.at("servers").as_array().at(0).as_object();
  EXPECT_EQ(lobby.at("name"), "lobby");
  EXPECT_EQ(lobby.at("health").at("online"), 3);
  EXPECT_EQ(lobby.at("stats").at("total"), 2);
  EXPECT_EQ(doc.at("totals").at("total"), 5);
  // The statistics of each server stand beside its entry in the list, and the totals keep the key
  // with null in place of a second list.
  EXPECT_TRUE(doc.at("totals").at("servers").is_null());
}

TEST_F(AdminApi, HistoryListsEveryServerOrTheOneAskedFor) {
  const corvane::history::Sample s{.t = 1'700'000'000, .connections = 1};
  // The first argument is the sample for the totals, the second holds one sample per server. The
  // name with a space is there for the percent-encoded query below.
  history_.Record(s, {{"lobby", s}, {"a b", s}});
  // The version starts with a formatting code, the section sign and a letter, which must be gone
  // in the reply: "§a1.21" becomes "1.21".
  tracker_.recordForTest("lobby", ProbeResult{R"({"version":{"name":"§a1.21"}})", 7ms, {}});

  const auto names = [](const Response& res) {
    std::vector<std::string> out;
    const boost::json::value doc = boost::json::parse(res.body());
    for (const auto& e : doc.at("servers").as_array()) {
      out.emplace_back(e.at("name").as_string());
    }
    return out;
  };
  const Response all = askWithToken(http::verb::get, "/api/history");
  ASSERT_EQ(all.result(), http::status::ok);
  EXPECT_EQ(header(all, "Content-Type"), "application/json");
  // The list is ordered by name, not by the order of recording, so "a b" comes first and index 1
  // below is the lobby.
  EXPECT_EQ(names(all), (std::vector<std::string>{"a b", "lobby"}));
  const auto doc = boost::json::parse(all.body());
  EXPECT_EQ(doc.at("interval_secs"), 10);
  EXPECT_EQ(doc.at("totals").at("hour").as_array().size(), 1u);
  EXPECT_EQ(doc.at("servers").at(1).at("status").at("version"), "1.21");
  // No probe was recorded for "a b", so its entry has no status key at all rather than an empty
  // one.
  EXPECT_FALSE(doc.at("servers").at(0).as_object().contains("status"));

  // The query value is decoded before it is compared, so "a%20b" finds the server "a b".
  EXPECT_EQ(names(askWithToken(http::verb::get, "/api/history?server=a%20b")), (std::vector<std::string>{"a b"}));
  // A name with no history gives an empty list, not an error.
  EXPECT_TRUE(names(askWithToken(http::verb::get, "/api/history?server=gone")).empty());
  // A range leaves the other one's lists empty.
  history_.Record({.t = 1'700'000'060}, {{"lobby", {.t = 1'700'000'060}}});
  const auto hourOnly = boost::json::parse(askWithToken(http::verb::get, "/api/history?range=hour").body());
  EXPECT_EQ(hourOnly.at("totals").at("hour").as_array().size(), 2u);
  EXPECT_TRUE(hourOnly.at("totals").at("day").as_array().empty());
  // The second sample came 60 seconds after the first. The hour list of the totals then has two
  // entries, while the day list of the lobby has one, since it is kept at a coarser step.
  const auto dayOnly = boost::json::parse(askWithToken(http::verb::get, "/api/history?range=day&server=lobby").body());
  EXPECT_TRUE(dayOnly.at("servers").at(0).at("hour").as_array().empty());
  EXPECT_EQ(dayOnly.at("servers").at(0).at("day").as_array().size(), 1u);
  EXPECT_EQ(askWithToken(http::verb::head, "/api/history").body(), "");
  EXPECT_EQ(ask(http::verb::get, "/api/history").result(), http::status::unauthorized);
}

TEST_F(AdminApi, UnknownHostsListsTheTypedAddressesMostRecentFirst) {
  // Recorded with capitals and a final dot, and listed below as "old.example": names are folded to
  // one form, so spellings of the same host count together.
  proxy_->unknownHosts().Record("Old.Example.");
  proxy_->unknownHosts().Record("new.example");
  const Response res = askWithToken(http::verb::get, "/api/unknown-hosts");
  ASSERT_EQ(res.result(), http::status::ok);
  const auto hosts = boost::json::parse(res.body()).at("hosts").as_array();
  // The host recorded last comes first, so "new.example" is at index 0.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].at("host"), "new.example");
  EXPECT_EQ(hosts[1].at("host"), "old.example");
  EXPECT_EQ(hosts[1].at("count"), 1);
  EXPECT_EQ(askWithToken(http::verb::head, "/api/unknown-hosts").body(), "");
  EXPECT_EQ(ask(http::verb::get, "/api/unknown-hosts").result(), http::status::unauthorized);
}

TEST_F(AdminApi, GetConfigGivesTheRecordInForceWithDefaults) {
  const Response res = askWithToken(http::verb::get, "/api/config");
  EXPECT_EQ(res.result(), http::status::ok);
  // The reply is the record in memory written as compact JSON with a newline, so it shows values
  // filled in by default as well as those in the file.
  EXPECT_EQ(res.body(), corvane::json::Write(corvane::config::ToJSON(*manager_->Current())) + "\n");
  EXPECT_NE(res.body().find(R"("handshake_timeout_secs":5,)"), std::string::npos);
}

TEST_F(AdminApi, PutConfigSavesAndAnswersTheAcceptedRecord) {
  // Sets few keys, so that the reply has to supply the others, and uses "<" and "&" in strings to
  // show how these are escaped.
  const std::string body = R"({"probe_interval_secs": 30, "servers": [{"name": "a<&b", "domains": ["a.example"],)"
                           R"( "addresses": ["127.0.0.1:25566"], "offline_motd": "down & out"}]})";
  const Response put = askWithToken(http::verb::put, "/api/config", body);
  ASSERT_EQ(put.result(), http::status::ok) << put.body();

  const std::string want =
      R"({"bind":":25565","admin_bind":"","handshake_timeout_secs":5,"connect_timeout_secs":3,)"
      R"("probe_interval_secs":30,"max_conns_per_ip":0,"unknown_motd":"§cUnknown server","servers":)"
      R"([{"name":"a\u003c\u0026b","domains":["a.example"],"addresses":["127.0.0.1:25566"],)"
      R"("offline_motd":"down \u0026 out"}]})"
      "\n";
  EXPECT_EQ(put.body(), want);
  EXPECT_EQ(askWithToken(http::verb::get, "/api/config").body(), want);
  // The escapes belong to the JSON text alone: the name in memory has the plain characters.
  EXPECT_EQ(manager_->Current()->Servers.at(0).Name, "a<&b");
  // The space after the colon shows that the file has a layout of its own, unlike the compact
  // reply.
  EXPECT_NE(fileBytes().find("\"probe_interval_secs\": 30"), std::string::npos);
}

TEST_F(AdminApi, PutConfigRefusesABadBodyAndChangesNothing) {
  // Taken before the requests, together with the file's bytes, to show at the end that no refused
  // body touched either.
  const auto before = manager_->Current();
  const std::string fileBefore = fileBytes();
  struct Case {
    std::string body;
    boost::system::error_code bodyError;
    std::string want;
  };
  const std::string unknownKey = R"({"servers": [], "colour": "red"})";
  const std::string cutShort = R"({"servers": [)";
  // For a body that does not parse, the expected reply is the parser's own error text and a
  // newline. In the last row the body could not be read to its end, and the reply is the message
  // of that read error.
  const Case cases[] = {
      {unknownKey, {}, corvane::config::Parse(unknownKey).error().text() + "\n"},
      {cutShort, {}, corvane::config::Parse(cutShort).error().text() + "\n"},
      {"{}", http::error::partial_message, http::make_error_code(http::error::partial_message).message() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = ask(http::verb::put, "/api/config", "Bearer " + std::string(kToken), c.body, c.bodyError);
    EXPECT_EQ(res.result(), http::status::bad_request);
    EXPECT_EQ(res.body(), c.want);
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
  }
  // The expected texts come from the parser itself, so this makes sure the message really names
  // the key it did not know.
  EXPECT_NE(cases[0].want.find("colour"), std::string::npos);
  EXPECT_EQ(manager_->Current(), before);
  EXPECT_EQ(fileBytes(), fileBefore);
}

TEST_F(AdminApi, PutConfigAnswers500WhenTheSaveFails) {
  const auto before = manager_->Current();
  std::filesystem::remove_all(dir_);  // no directory for the temporary file

  const Response res = askWithToken(http::verb::put, "/api/config", R"({"servers": []})");
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
  // More than the newline alone, so the reply has to give a reason.
  EXPECT_GT(res.body().size(), 1u);
  EXPECT_TRUE(res.body().ends_with("\n"));
  // A record that could not be written must not come into force, or the process and the file would
  // disagree after a restart.
  EXPECT_EQ(manager_->Current(), before);
}

// The overview document from fixed inputs, byte for byte.
class OverviewDocument : public ::testing::Test {
 protected:
  // Gives each name one domain, "<name>.example", and one fixed address. The names go into the
  // JSON as they are, so they must hold nothing that needs escaping.
  static corvane::config::Config configWith(std::vector<std::string> names) {
    std::string servers;
    for (const auto& name : names) {
      if (!servers.empty()) servers += ",";
      servers += R"({"name":")" + name + R"(","domains":[")" + name + R"(.example"],"addresses":["127.0.0.1:1"]})";
    }
    auto cfg = corvane::config::Parse(R"({"servers":[)" + servers + "]}");
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(cfg.ok()) << cfg.error().text();
    return *cfg;
  }
};

TEST_F(OverviewDocument, WithNoServersListsNoneAndTotalsWithNullServers) {
  // An empty server list is written as [] while the totals have null for theirs; the two must not
  // be mixed up.
  const Snapshot traffic{.UptimeSecs = 7, .Active = 1, .Total = 2, .Rejected = 3, .Unknown = 4, .Servers = {}};
  EXPECT_EQ(corvane::admin::overviewJSON(configWith({}), traffic, {}),
            R"({"servers":[],"totals":{"uptime_secs":7,"active":1,"total":2,"rejected":3,"unknown_host":4,)"
            R"("servers":null}})");
}

TEST_F(OverviewDocument, AttachesHealthAndStatsOnlyWhereTheyExist) {
  // "probed" has both, "fresh" neither; "gone" is no longer configured and only counts
  // towards the totals.
  State probed;
  probed.Name = "probed";
  probed.Up = true;
  probed.LatencyMS = 12;
  probed.Version = "1.21.1";
  probed.Online = 3;
  probed.Max = 20;
  probed.LastCheckWall = std::chrono::system_clock::time_point(1714979289s);
  // Fields left out are zero and appear as 0 in the totals. The numbers of a ServerSnapshot are,
  // in order, active, total, failures, bytes in and bytes out.
  const Snapshot traffic{
      .UptimeSecs = 60,
      .Total = 9,
      .Servers = {ServerSnapshot{"gone", 0, 4, 0, 10, 20}, ServerSnapshot{"probed", 1, 5, 1, 300, 4000}}};
  // A health state for a server that is no longer configured; neither it nor the traffic of "gone"
  // may add an entry to the list.
  State stale;
  stale.Name = "gone";
  stale.Error = "dial tcp 127.0.0.1:1: connection refused";

  // The time is written with the local offset, so the expected text is computed and the test holds
  // in any time zone.
  const std::string lastCheck =
      corvane::health::FormatRfc3339Nano(probed.LastCheckWall, corvane::logging::LocalUtcOffset(probed.LastCheckWall));
  // The configuration decides which servers are listed and in what order. Health is joined by name
  // and not by position: "probed" is second in the states but first in the output. "fresh" has no
  // health or stats key, not even null.
  EXPECT_EQ(corvane::admin::overviewJSON(configWith({"probed", "fresh"}), traffic, {stale, probed}),
            R"({"servers":[)"
            R"({"name":"probed","domains":["probed.example"],"addresses":["127.0.0.1:1"],)"
            R"("health":{"name":"probed","up":true,"last_check":")" +
                lastCheck +
                R"(","latency_ms":12,"version":"1.21.1","online":3,"max":20},)"
                R"("stats":{"name":"probed","active":1,"total":5,"failures":1,"bytes_in":300,"bytes_out":4000}},)"
                R"({"name":"fresh","domains":["fresh.example"],"addresses":["127.0.0.1:1"]}],)"
                R"("totals":{"uptime_secs":60,"active":0,"total":9,"rejected":0,"unknown_host":0,"servers":null}})");
}

TEST_F(OverviewDocument, ServersThatSleepShowTheirStateAfterTheirStatsAndInTheMetricsGroup) {
  const Snapshot traffic{.Servers = {ServerSnapshot{"world", 0, 1, 0, 0, 0}}};
  // Listed in another order than the configuration, so a join by position would give "world" the
  // state of "fresh". "plain" has no view here and gets no state key.
  const std::vector<corvane::wake::SleeperView> sleepers = {
      {"fresh", corvane::wake::ServerState::Asleep, {}},
      {"world", corvane::wake::ServerState::Starting, {.ok = 2, .failed = 1, .timeout = 0}},
  };
  EXPECT_EQ(corvane::admin::overviewJSON(configWith({"world", "fresh", "plain"}), traffic, {}, sleepers),
            R"({"servers":[)"
            R"({"name":"world","domains":["world.example"],"addresses":["127.0.0.1:1"],)"
            R"("stats":{"name":"world","active":0,"total":1,"failures":0,"bytes_in":0,"bytes_out":0},)"
            R"("state":"starting"},)"
            R"({"name":"fresh","domains":["fresh.example"],"addresses":["127.0.0.1:1"],"state":"asleep"},)"
            R"({"name":"plain","domains":["plain.example"],"addresses":["127.0.0.1:1"]}],)"
            R"("totals":{"uptime_secs":0,"active":0,"total":0,"rejected":0,"unknown_host":0,"servers":null}})");
  std::string text;
  // Given the view of "world" alone, so the expected text has one server's series under each
  // family.
  corvane::admin::appendSleepers(text, {sleepers[1]});
  // The gauge has a series for each state, with 1 for the current one and 0 for the others, so a
  // change of state moves the 1. The counters write a result that has not occurred as 0.
  EXPECT_EQ(text,
            "# HELP corvane_server_state The state of a server that sleeps: 1 for the current one.\n"
            "# TYPE corvane_server_state gauge\n"
            "corvane_server_state{server=\"world\",state=\"up\"} 0\n"
            "corvane_server_state{server=\"world\",state=\"starting\"} 1\n"
            "corvane_server_state{server=\"world\",state=\"asleep\"} 0\n"
            "# HELP corvane_server_starts_total Starts of a server that sleeps, by how they ended.\n"
            "# TYPE corvane_server_starts_total counter\n"
            "corvane_server_starts_total{server=\"world\",result=\"ok\"} 2\n"
            "corvane_server_starts_total{server=\"world\",result=\"failed\"} 1\n"
            "corvane_server_starts_total{server=\"world\",result=\"timeout\"} 0\n");
  // The function appends to the string it is given, so the text has to be emptied before the next
  // check.
  text.clear();
  corvane::admin::appendSleepers(text, {});
  EXPECT_EQ(text, "") << "no families without a server that sleeps";
}

}  // namespace
