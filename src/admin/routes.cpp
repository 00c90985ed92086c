#include "admin/routes.hpp"

#include <algorithm>
#include <utility>

namespace corvane::admin {

namespace {

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

void Routes::add(http::verb method, std::string path, RequestHandler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
}

Response Routes::operator()(const Request& req, const boost::system::error_code& bodyError) const {
  Response res = dispatch(req, bodyError);
  // A reply to HEAD never has a body, whatever its status; Content-Length still tells
  // the size of the reply to GET.
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

Response Routes::dispatch(const Request& req, const boost::system::error_code& bodyError) const {
  const std::string_view path = pathOf(req.target());
  const bool head = req.method() == http::verb::head;
  bool pathKnown = false;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    pathKnown = true;
    if (route.method == req.method() || (head && route.method == http::verb::get)) {
      return route.handler(req, bodyError);
    }
  }
  if (!pathKnown) return errorReply(http::status::not_found, "404 page not found");
  Response res = errorReply(http::status::method_not_allowed, "Method Not Allowed");
  res.set(http::field::allow, allowed(path));
  return res;
}

std::string Routes::allowed(std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const Route& route : routes_) {
    if (route.path != path) continue;
    methods.push_back(http::to_string(route.method));
    if (route.method == http::verb::get) methods.push_back(http::to_string(http::verb::head));
  }
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string text;
  for (std::string_view method : methods) {
    if (!text.empty()) text += ", ";
    text += method;
  }
  return text;
}

}  // namespace corvane::admin
