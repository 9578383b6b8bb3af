// The route tree shared by the message routers: a radix tree over route paths with named
// (":name", one segment) and catch-all ("*name", the rest, last only) wildcards. Children
// are kept in order of how many routes pass through them, so lookups try the busiest branch
// first. Registration conflicts are programming errors that stop the process.
//
// Routes are added before lookups start; lookups only read and may run on many tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace larimo::msgrouter {

struct Param {
  std::string Key;
  std::string Value;
};

struct Params {
  std::vector<Param> items;
  // The value of the first parameter named `name`; "" when there is none.
  std::string ByName(std::string_view name) const;
};

class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  RouteTree(const RouteTree&) = delete;
  RouteTree& operator=(const RouteTree&) = delete;

  // Adds `path` with handler number `handle` (>= 0).
  void Add(std::string_view path, int handle);
  // The handler number for `path`, or -1; `params` receives the wildcard values.
  int Lookup(std::string_view path, Params* params) const;

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace larimo::msgrouter
