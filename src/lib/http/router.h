// A request router: handles by method and path pattern, with named (":name", one path
// element) and catch-all ("*name", the rest of the path with its leading "/", last only)
// parameters. Static elements win over a parameter, a parameter over a catch-all.
// Parameter values are the decoded path as the client sent it: a catch-all value may hold
// ".." elements, so handlers that map it onto files must clean or refuse it.
//
// Beyond the routes themselves it answers, in this order:
// - a path that matches a route once a trailing slash is added or removed, or once cleaned
//   and compared without regard to case: a redirect there (301 for GET, 307 otherwise);
// - OPTIONS with no OPTIONS route: 200 with "Allow" listing the path's methods;
// - a known path asked with another method: 405 with "Allow" (or the methodNotAllowed hook);
// - anything else: the notFound hook, else 404 "404 page not found".
// HEAD falls back to the GET route of the path.
//
// Routes are added before serving starts; after that the router is only read, and
// ServeHTTP may run on any number of tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/response.h"

namespace larimo::http {

struct Param {
  std::string key;
  std::string value;
};

class Params {
 public:
  // The value of a parameter, "" when the route has none of that name.
  std::string ByName(std::string_view name) const;
  std::vector<Param> items;
};

using Handle = std::function<void(ResponseWriter&, Request&, const Params&)>;
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handle` for `method` and `pattern` ("/a/:b/*c"). A pattern registered twice
  // for a method, or a malformed pattern, is a programming error (Fatal).
  void Handle(std::string_view method, std::string_view pattern, http::Handle handle);
  void GET(std::string_view pattern, http::Handle h) { Handle("GET", pattern, std::move(h)); }
  void HEAD(std::string_view pattern, http::Handle h) { Handle("HEAD", pattern, std::move(h)); }
  void POST(std::string_view pattern, http::Handle h) { Handle("POST", pattern, std::move(h)); }
  void PUT(std::string_view pattern, http::Handle h) { Handle("PUT", pattern, std::move(h)); }
  void PATCH(std::string_view pattern, http::Handle h) { Handle("PATCH", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, http::Handle h) { Handle("DELETE", pattern, std::move(h)); }
  void OPTIONS(std::string_view pattern, http::Handle h) {
    Handle("OPTIONS", pattern, std::move(h));
  }

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The router as a handler for a Server.
  HandlerFunc AsHandler() const;

  // The route for a method and decoded path, if any; `params` receives its parameters.
  const http::Handle* Lookup(std::string_view method, std::string_view path, Params* params) const;
  // "GET, HEAD, OPTIONS": methods that have a route for the path, besides `except`.
  std::string Allowed(std::string_view path, std::string_view except) const;

  bool redirectTrailingSlash = true;
  bool redirectFixedPath = true;
  bool handleMethodNotAllowed = true;
  bool handleOPTIONS = true;
  HandlerFunc notFound;
  HandlerFunc methodNotAllowed;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

// Registers one handle for GET and HEAD of a pattern.
void RouterGet(Router& router, std::string_view pattern, Handle handle);

}  // namespace larimo::http
