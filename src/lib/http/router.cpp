/*
 * Matches requests to handles with one tree per method, in which each level stands for one path
 * element. Registration grows the trees, and lookups walk them, trying the exact element first,
 * then a parameter, then a catch-all, and backing out of branches that fail. Serving tries the
 * direct match, then redirects to a near spelling, then the answers about allowed methods, and
 * last not found. Nothing here locks, so routes must be registered before requests are served
 * concurrently.
 */
#include "lib/http/router.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace larimo::http {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Split(std::string_view path) {
  // The elements are views into `path`, which must outlive them. The result is never empty: ""
  // gives {""}, just as "/" does.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The rest of the path from element `i` on, with its leading "/".
std::string Rest(const std::vector<std::string_view>& segs, size_t i) {
  std::string out;
  size_t size = 0;
  // Each element brings its own slash, empty ones too: {"a", "b", ""} from 1 gives "/b/", so a
  // trailing slash survives.
  for (size_t k = i; k < segs.size(); ++k) size += 1 + segs[k].size();
  out.reserve(size);
  for (size_t k = i; k < segs.size(); ++k) {
    out += '/';
    out += segs[k];
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// The first match wins when a pattern repeats a name. Lookup stores no empty values, so after a
// match "" means that the route has no such parameter.
std::string Params::ByName(std::string_view name) const {
  for (const auto& p : items) {
    if (p.key == name) return p.value;
  }
  return "";
}

// A point in the tree reached after some path elements; `handle` is set when a route ends there.
// The names of the parameter and the catch-all sit on the parent, so routes sharing a position
// must agree on them.
struct Router::Node {
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Node> catchAll;  // a leaf
  std::string catchAllName;
  std::optional<http::Handle> handle;

  const http::Handle* Find(const std::vector<std::string_view>& segs, size_t i,
                           Params* params) const {
    if (i == segs.size()) return handle ? &*handle : nullptr;
    // A static match is not final: with "/a/b" and "/:x/c", the path "/a/c" enters "a", finds no
    // "c", and comes back to match ":x" as "a".
    if (auto it = statics.find(segs[i]); it != statics.end()) {
      if (auto* h = it->second->Find(segs, i + 1, params)) return h;
    }
    // An empty element never fills a parameter, so "/users/" does not match "/users/:id".
    if (param && !segs[i].empty()) {
      size_t mark = params ? params->items.size() : 0;
      if (params) params->items.push_back({paramName, std::string(segs[i])});
      if (auto* h = param->Find(segs, i + 1, params)) return h;
      // Drops this value before the catch-all is tried, so a failed branch leaves no parameters
      // behind.
      if (params) params->items.resize(mark);
    }
    if (catchAll && catchAll->handle) {
      if (params) params->items.push_back({catchAllName, Rest(segs, i)});
      return &*catchAll->handle;
    }
    return nullptr;
  }

  // Case-insensitive match; appends the route's spelling of each element to `out`.
  bool FindFixed(const std::vector<std::string_view>& segs, size_t i, std::string* out) const {
    if (i == segs.size()) return handle.has_value();
    size_t mark = out->size();
    std::string want = AsciiLower(segs[i]);
    // Several keys can be equal once case is ignored, so all are scanned; the first in map order
    // whose subtree also matches wins.
    for (const auto& [key, child] : statics) {
      if (AsciiLower(key) != want) continue;
      *out += '/';
      *out += key;
      if (child->FindFixed(segs, i + 1, out)) return true;
      out->resize(mark);
    }
    // A parameter's text has no spelling of its own in the route, so it is kept as requested.
    if (param && !segs[i].empty()) {
      *out += '/';
      *out += segs[i];
      if (param->FindFixed(segs, i + 1, out)) return true;
      out->resize(mark);
    }
    if (catchAll && catchAll->handle) {
      *out += Rest(segs, i);
      return true;
    }
    return false;
  }
};

Router::Router() = default;
Router::~Router() = default;

// Adds one route, creating nodes as needed. Bad patterns and conflicts go to Fatalf at
// registration, so they surface at startup rather than on a request.
void Router::Handle(std::string_view method, std::string_view pattern, http::Handle handle) {
  if (pattern.empty() || pattern.front() != '/') {
    Fatalf("http: path must begin with '/' in path '{}'", pattern);
  }
  if (!handle) Fatalf("http: nil handle for path '{}'", pattern);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  // A trailing slash becomes a final empty static element, so "/a" and "/a/" are separate routes.
  auto segs = Split(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (name.empty() || name.find_first_of(":*") != std::string::npos) {
        Fatalf("http: bad parameter in path '{}'", pattern);
      }
      // "/u/:id" and "/u/:name/x" conflict, because both would name the same position.
      if (n->param && n->paramName != name) {
        Fatalf("http: ':{}' in path '{}' conflicts with ':{}'", name, pattern, n->paramName);
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = name;
      }
      n = n->param.get();
    } else if (!s.empty() && s.front() == '*') {
      std::string name(s.substr(1));
      if (i + 1 != segs.size() || name.empty()) {
        Fatalf("http: catch-all must end the path in '{}'", pattern);
      }
      if (n->catchAll && n->catchAllName != name) {
        Fatalf("http: '*{}' in path '{}' conflicts with '*{}'", name, pattern, n->catchAllName);
      }
      if (!n->catchAll) {
        n->catchAll = std::make_unique<Node>();
        n->catchAllName = name;
      }
      n = n->catchAll.get();
    } else {
      if (s.find_first_of(":*") != std::string_view::npos) {
        Fatalf("http: wildcards must fill a whole path element in '{}'", pattern);
      }
      auto& child = n->statics[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n->handle) Fatalf("http: a handle is already registered for {} '{}'", method, pattern);
  n->handle = std::move(handle);
}

// The returned pointer refers into the tree and is good as long as the router lives.
const http::Handle* Router::Lookup(std::string_view method, std::string_view path,
                                   Params* params) const {
  auto find = [&](std::string_view m) -> const http::Handle* {
    auto it = trees_.find(m);
    if (it == trees_.end()) return nullptr;
    // Cleared for each tree searched, so the caller can reuse one Params.
    if (params) params->items.clear();
    return it->second->Find(Split(path), 0, params);
  };
  const http::Handle* h = find(method);
  // GET's handle serves HEAD only when HEAD has no match of its own.
  if (!h && method == "HEAD") h = find("GET");
  return h;
}

std::string Router::Allowed(std::string_view path, std::string_view except) const {
  std::vector<std::string> methods;
  for (const auto& [m, root] : trees_) {
    // OPTIONS is skipped here and added once below, so it cannot appear twice.
    if (m == except || m == "OPTIONS") continue;
    if (path == "*" || root->Find(Split(path), 0, nullptr)) methods.push_back(m);
  }
  if (methods.empty()) return "";
  bool get = std::find(methods.begin(), methods.end(), "GET") != methods.end();
  bool head = std::find(methods.begin(), methods.end(), "HEAD") != methods.end();
  // HEAD is listed because Lookup would serve it through GET. With GET and POST routes on the path
  // and `except` DELETE, the result is "GET, HEAD, OPTIONS, POST".
  if (get && !head && except != "HEAD") methods.push_back("HEAD");
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.path;
  Params params;
  if (const http::Handle* h = Lookup(r.method, path, &params)) {
    (*h)(w, r, params);
    return;
  }
  bool has_tree = trees_.count(r.method) > 0 || (r.method == "HEAD" && trees_.count("GET") > 0);
  if (has_tree && r.method != "CONNECT" && path != "/") {
    // Clients may turn a POST into a GET on 301; 307 keeps the method and the body.
    int code = r.method == "GET" ? kStatusMovedPermanently : kStatusTemporaryRedirect;
    auto redirect = [&](const std::string& to) {
      // The path was decoded and must be escaped again; the raw query is still as sent.
      std::string url = PathEscape(to);
      if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
      Redirect(w, r, url, code);
    };
    if (redirectTrailingSlash) {
      std::string other = path;
      if (other.size() > 1 && other.back() == '/') {
        other.pop_back();
      } else {
        other += '/';
      }
      if (Lookup(r.method, other, nullptr)) {
        redirect(other);
        return;
      }
    }
    if (redirectFixedPath) {
      auto tree_for = [&](std::string_view m) -> const Node* {
        auto it = trees_.find(m);
        return it == trees_.end() ? nullptr : it->second.get();
      };
      const Node* root = tree_for(r.method);
      if (!root && r.method == "HEAD") root = tree_for("GET");
      std::string clean = CleanPath(path);
      // The cleaned path is tried before its slash variant: with only "/users/" registered,
      // "/USERS" fails as it is, then matches as "/USERS/" and redirects to "/users/".
      std::vector<std::string> candidates = {clean};
      if (redirectTrailingSlash) {
        std::string other = clean;
        if (other.size() > 1 && other.back() == '/') {
          other.pop_back();
        } else {
          other += '/';
        }
        candidates.push_back(other);
      }
      for (const auto& c : candidates) {
        std::string fixed;
        if (root && root->FindFixed(Split(c), 0, &fixed)) {
          if (fixed.empty()) fixed = "/";
          redirect(fixed);
          return;
        }
      }
    }
  }
  // A registered OPTIONS route has already been served by Lookup. When no method fits the path,
  // control falls through to not found.
  if (r.method == "OPTIONS" && handleOPTIONS) {
    std::string allow = Allowed(path, "OPTIONS");
    if (!allow.empty()) {
      w.Headers().Set("Allow", allow);
      w.WriteHeader(kStatusOK);
      return;
    }
  } else if (handleMethodNotAllowed) {
    std::string allow = Allowed(path, r.method);
    if (!allow.empty()) {
      // Set before the custom handler runs, so its answer carries the header too.
      w.Headers().Set("Allow", allow);
      if (methodNotAllowed) {
        methodNotAllowed(w, r);
      } else {
        WriteError(w, StatusText(kStatusMethodNotAllowed), kStatusMethodNotAllowed);
      }
      return;
    }
  }
  if (notFound) {
    notFound(w, r);
  } else {
    NotFound(w, r);
  }
}

HandlerFunc Router::AsHandler() const {
  // Captures the router by pointer, so the router must outlive the returned handler.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void RouterGet(Router& router, std::string_view pattern, Handle handle) {
  // The handle is copied here and moved on the second call; the order matters.
  router.Handle("GET", pattern, handle);
  router.Handle("HEAD", pattern, std::move(handle));
}

}  // namespace larimo::http
