/*
 * Turns a request's method and target into a Dispatch that holds either a pointer to a handler or
 * a finished refusal. The target is cut down to its path and compared with the routes in the order
 * they were added; the first that fits path and method decides. When none fits, a path seen under
 * another method costs a second pass over the table, for the Allow header.
 */
#include "admin/routes.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvane::admin {

namespace {

// The length of the "scheme://" an absolute-form target begins with, or 0 when it has
// none. A scheme is a letter followed by letters, digits, "+", "-" or ".".
std::size_t schemeLength(std::string_view target) {
  // The cast matters: isalpha is undefined for a negative char.
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
  std::size_t i = 1;
  while (i < target.size()) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  return target.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

std::string_view RequestPath(std::string_view target) {
  if (const std::size_t scheme = schemeLength(target); scheme != 0) {
    target.remove_prefix(scheme);
    const std::size_t pathStart = target.find_first_of("/?");
    if (pathStart == std::string_view::npos || target[pathStart] == '?') return "/";
    target.remove_prefix(pathStart);
  }
  return target.substr(0, target.find('?'));
}

void Routes::add(http::verb method, std::string path, RequestHandler handler, RouteOptions options) {
  routes_.push_back(Route{method, std::move(path), std::move(handler), std::move(options)});
}

Dispatch Routes::operator()(const RequestHeader& req, const Client& client) const {
  const std::string_view path = RequestPath(req.target());
  const bool head = req.method() == http::verb::head;
  bool pathKnown = false;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    pathKnown = true;
    // HEAD settles for the first GET route on its path, so a HEAD route of its own must be added
    // before it to be chosen.
    if (route.method != req.method() && !(head && route.method == http::verb::get)) continue;
    if (route.options.check) {
      if (std::optional<Response> refusal = route.options.check(req, client))
        return Dispatch{.refusal = std::move(*refusal)};
    }
    // Points into routes_, so adding a route later could leave it dangling.
    return Dispatch{.handler = &route.handler, .readsBody = route.options.body == BodyUse::read};
  }
  if (!pathKnown) return Dispatch{.refusal = errorReply(http::status::not_found, "404 page not found")};
  Response res = errorReply(http::status::method_not_allowed, "Method Not Allowed");
  res.set(http::field::allow, allowed(path));
  return Dispatch{.refusal = std::move(res)};
}

std::string Routes::allowed(std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    methods.push_back(http::to_string(route.method));
    if (route.method == http::verb::get) methods.push_back(http::to_string(http::verb::head));
  }
  std::sort(methods.begin(), methods.end());
  // unique drops only neighbours, hence the sort; GET and POST routes give "GET, HEAD, POST".
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string text;
  for (std::string_view method : methods) {
    if (!text.empty()) text += ", ";
    text += method;
  }
  return text;
}

}  // namespace corvane::admin
