// The request router: exact method and path routes with the standard replies for
// everything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "admin/http.hpp"

namespace corvane::admin {

// Routes are matched on the path alone (the query is ignored) and only exactly, so the
// route "/" takes the root path and no other. A GET route also answers HEAD with the
// same headers and no body. A path without routes gets 404 "404 page not found"; a
// routed path asked with another method gets 405 "Method Not Allowed" with an Allow
// header naming the methods it takes.
class Routes {
 public:
  void add(http::verb method, std::string path, RequestHandler handler);

  // Dispatches one request. Safe to call concurrently once every route is added.
  Response operator()(const Request& req, const boost::system::error_code& bodyError) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    RequestHandler handler;
  };

  Response dispatch(const Request& req, const boost::system::error_code& bodyError) const;
  std::string allowed(std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace corvane::admin
