// The request router: exact method and path routes, each with an optional check of the
// request's headers, and the standard replies for everything else.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http.hpp"

namespace corvane::admin {

// Decides from a request's headers (and its client) whether its route may answer it:
// nothing to let it through, else the refusal to send instead. Called concurrently;
// must not throw.
using HeaderCheck = std::function<std::optional<Response>(const RequestHeader& req, const Client& client)>;

// How a route treats the request body.
enum class BodyUse {
  ignored,  // never read; an announced body ends the connection after the reply
  read,     // read (up to the server's body limit) before the handler is called
};

struct RouteOptions {
  HeaderCheck check;  // none: every request reaches the handler
  BodyUse body = BodyUse::ignored;
};

// The path a request target names: origin form ("/api/config?x") and absolute form
// ("http://host:8080/api/config?x") both give "/api/config"; the query is dropped, and
// an absolute form without a path names "/".
std::string_view RequestPath(std::string_view target);

// Routes are matched on the path alone (RequestPath) and only exactly, so the route "/"
// takes the root path and no other. A GET route also answers HEAD with the same headers
// and no body. A path without routes gets 404 "404 page not found"; a routed path asked
// with another method gets 405 "Method Not Allowed" with an Allow header naming the
// methods it takes; then the route's check may refuse.
class Routes {
 public:
  void add(http::verb method, std::string path, RequestHandler handler, RouteOptions options = {});

  // The Dispatch of a request from its headers. Safe to call concurrently once every
  // route is added; the handlers it points to live as long as this table.
  Dispatch operator()(const RequestHeader& req, const Client& client) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    RequestHandler handler;
    RouteOptions options;
  };

  std::string allowed(std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace corvane::admin
