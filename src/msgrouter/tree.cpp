/*
 * Stores route paths in a radix tree and finds the handler number for a request path. Add walks
 * down along the shared prefix, splits a node where paths part, and leaves the unmatched rest to
 * InsertChild, which cuts it into static and wildcard nodes. Lookup follows the same shape and
 * never backtracks, so Add must refuse routes that would leave two choices at a wildcard. Each
 * node's index string and child list must stay in the same order, also when a child moves ahead of
 * its siblings.
 */
#include "msgrouter/tree.h"

#include <algorithm>
#include <utility>

#include "base/error.h"

namespace larimo::msgrouter {

namespace {
constexpr uint8_t kStatic = 0;
constexpr uint8_t kRoot = 1;
constexpr uint8_t kParam = 2;
constexpr uint8_t kCatchAll = 3;
}  // namespace

struct RouteTree::Node {
  // The piece of route text this node matches; a parameter node keeps its marker, as in ":id".
  std::string path;
  // When set, the only child is a wildcard, and it is entered through children[0] without
  // consulting indices.
  bool wildChild = false;
  uint8_t nType = kStatic;
  uint8_t maxParams = 0;
  // The first byte of each child's text, in the order of children. Wildcard children reached
  // through wildChild have no entry, nor does the node InsertChild hangs below a parameter.
  std::string indices;
  std::vector<std::unique_ptr<Node>> children;
  // -1 while no route ends at this node.
  int handle = -1;
  // The number of routes that pass through or end at this node.
  uint32_t priority = 0;
};

using Node = RouteTree::Node;

namespace {

uint8_t CountParams(std::string_view path) {
  size_t n = 0;
  for (char c : path) {
    if (c == ':' || c == '*') n++;
  }
  return static_cast<uint8_t>(std::min<size_t>(n, 255));
}

// Raises the child's priority and moves it ahead of lower-priority siblings; returns its
// new position.
size_t IncrementChildPrio(Node* n, size_t pos) {
  uint32_t prio = ++n->children[pos]->priority;
  size_t newPos = pos;
  // Strictly lower only, so siblings of equal priority keep their order.
  while (newPos > 0 && n->children[newPos - 1]->priority < prio) {
    std::swap(n->children[newPos - 1], n->children[newPos]);
    newPos--;
  }
  if (newPos != pos) {
    // Repeats the move in indices: with "abc", pos 2 and newPos 0, the pieces "", "c", "ab" and ""
    // give "cab".
    n->indices = n->indices.substr(0, newPos) + n->indices.substr(pos, 1) +
                 n->indices.substr(newPos, pos - newPos) + n->indices.substr(pos + 1);
  }
  return newPos;
}

// Writes the rest of a route into n and new nodes below it. For "/a/:b/c/:d" on an empty root, the
// chain becomes "/a/", ":b", "/c/", ":d", with the handle on the last one.
void InsertChild(Node* n, uint8_t numParams, std::string_view path, std::string_view fullPath,
                 int handle) {
  size_t offset = 0;
  const size_t max = path.size();
  for (size_t i = 0; numParams > 0 && i < max; i++) {
    char c = path[i];
    if (c != ':' && c != '*') continue;
    size_t end = i + 1;
    while (end < max && path[end] != '/') {
      if (path[end] == ':' || path[end] == '*') {
        Fatalf("only one wildcard per path segment is allowed, has: '{}' in path '{}'",
               path.substr(i), fullPath);
      }
      end++;
    }
    // A wildcard cannot join existing children, as Lookup would enter it without trying them.
    // After "/a/b", adding "/a/:x" splits off "/a/" with child "b" and then stops here.
    if (!n->children.empty()) {
      Fatalf("wildcard route '{}' conflicts with existing children in path '{}'",
             path.substr(i, end - i), fullPath);
    }
    // The length includes the marker, so 2 is the shortest wildcard with a name.
    if (end - i < 2) Fatalf("wildcards must be named with a non-empty name in path '{}'", fullPath);

    if (c == ':') {
      // With i at 0, n already holds the text before the wildcard, which must not be overwritten.
      if (i > 0) {
        n->path = std::string(path.substr(offset, i - offset));
        offset = i;
      }
      auto child = std::make_unique<Node>();
      child->nType = kParam;
      child->maxParams = numParams;
      n->children.clear();
      n->children.push_back(std::move(child));
      n->wildChild = true;
      n = n->children[0].get();
      n->priority++;
      numParams--;
      // If the route ends with this parameter, the assignments after the loop fill in its node
      // instead.
      if (end < max) {
        n->path = std::string(path.substr(offset, end - offset));
        offset = end;
        auto next = std::make_unique<Node>();
        next->maxParams = numParams;
        next->priority = 1;
        n->children.push_back(std::move(next));
        n = n->children[0].get();
      }
      continue;
    }

    // Catch-all.
    if (end != max || numParams > 1) {
      Fatalf("catch-all routes are only allowed at the end of the path in path '{}'", fullPath);
    }
    if (!n->path.empty() && n->path.back() == '/') {
      Fatalf("catch-all conflicts with existing handle for the path segment root in path '{}'",
             fullPath);
    }
    if (i == 0 || path[i - 1] != '/') Fatalf("no / before catch-all in path '{}'", fullPath);
    i--;
    n->path = std::string(path.substr(offset, i - offset));
    auto child = std::make_unique<Node>();
    child->wildChild = true;
    child->nType = kCatchAll;
    child->maxParams = 1;
    if (n->maxParams < 1) n->maxParams = 1;
    n->children.clear();
    n->children.push_back(std::move(child));
    n->indices = std::string(1, path[i]);
    n = n->children[0].get();
    n->priority++;
    auto leaf = std::make_unique<Node>();
    leaf->path = std::string(path.substr(i));
    leaf->nType = kCatchAll;
    leaf->maxParams = 1;
    leaf->handle = handle;
    leaf->priority = 1;
    n->children.push_back(std::move(leaf));
    return;
  }
  n->path = std::string(path.substr(offset));
  n->handle = handle;
}

}  // namespace

std::string Params::ByName(std::string_view name) const {
  for (const Param& p : items) {
    if (p.Key == name) return p.Value;
  }
  return {};
}

RouteTree::RouteTree() : root_(std::make_unique<Node>()) {}
// Defined here because unique_ptr needs the complete Node type to delete it.
RouteTree::~RouteTree() = default;

// Priorities are raised on the way down, before conflicts are known; no rollback is needed, since
// a conflict stops the process.
void RouteTree::Add(std::string_view path, int handle) {
  const std::string_view fullPath = path;
  Node* n = root_.get();
  n->priority++;
  uint8_t numParams = CountParams(path);

  if (n->path.empty() && n->children.empty()) {
    InsertChild(n, numParams, path, fullPath, handle);
    n->nType = kRoot;
    return;
  }

  for (;;) {
    if (numParams > n->maxParams) n->maxParams = numParams;

    size_t i = 0;
    const size_t limit = std::min(path.size(), n->path.size());
    while (i < limit && path[i] == n->path[i]) i++;

    // With "/transport/echo" stored, adding "/transport/netinfo" gives i = 11: this node shrinks
    // to "/transport/", "echo" moves into the child, and "netinfo" is inserted beside it.
    if (i < n->path.size()) {
      // Split: a new child takes the rest of this node.
      auto child = std::make_unique<Node>();
      child->path = n->path.substr(i);
      child->wildChild = n->wildChild;
      child->nType = kStatic;
      child->indices = n->indices;
      child->children = std::move(n->children);
      child->handle = n->handle;
      // This node has already counted the new route, which does not pass through the split-off
      // child.
      child->priority = n->priority - 1;
      for (const auto& gc : child->children) {
        child->maxParams = std::max(child->maxParams, gc->maxParams);
      }
      n->children.clear();
      n->children.push_back(std::move(child));
      n->indices = std::string(1, n->path[i]);
      n->path = n->path.substr(0, i);
      n->handle = -1;
      n->wildChild = false;
    }

    if (i < path.size()) {
      path = path.substr(i);
      if (n->wildChild) {
        n = n->children[0].get();
        n->priority++;
        if (numParams > n->maxParams) n->maxParams = numParams;
        numParams--;
        // The new route must repeat the same wildcard in full: after ":x", the next byte must be
        // "/" or the end, so ":xy" is a conflict. A catch-all accepts no further route.
        if (path.size() >= n->path.size() && path.substr(0, n->path.size()) == n->path &&
            n->nType != kCatchAll &&
            (n->path.size() >= path.size() || path[n->path.size()] == '/')) {
          continue;
        }
        std::string_view seg = path;
        if (n->nType != kCatchAll) seg = path.substr(0, path.find('/'));
        // Rebuilds the existing prefix for the message: for "/a/:y" after "/a/:x", it joins "/a/"
        // and ":x".
        size_t at = fullPath.find(seg);
        std::string prefix = std::string(fullPath.substr(0, at)) + n->path;
        Fatalf(
            "'{}' in new path '{}' conflicts with existing wildcard '{}' in existing prefix '{}'",
            seg, fullPath, n->path, prefix);
      }
      char c = path[0];
      // The node below a parameter may have no entry in indices, so it is entered directly.
      if (n->nType == kParam && c == '/' && n->children.size() == 1) {
        n = n->children[0].get();
        n->priority++;
        continue;
      }
      bool found = false;
      for (size_t k = 0; k < n->indices.size(); k++) {
        if (n->indices[k] == c) {
          // The child may move forward, so k must take its new position before it is used.
          k = IncrementChildPrio(n, k);
          n = n->children[k].get();
          found = true;
          break;
        }
      }
      if (found) continue;
      if (c != ':' && c != '*') {
        // The index byte goes in before the priority is raised, because the reordering needs both
        // lists to be of equal length.
        n->indices.push_back(c);
        auto child = std::make_unique<Node>();
        child->maxParams = numParams;
        n->children.push_back(std::move(child));
        size_t pos = IncrementChildPrio(n, n->children.size() - 1);
        n = n->children[pos].get();
      }
      InsertChild(n, numParams, path, fullPath, handle);
      return;
    }
    if (n->handle >= 0) Fatalf("a handle is already registered for path '{}'", fullPath);
    // Reached when the new path ends exactly at this node, for instance at a prefix just made by a
    // split.
    n->handle = handle;
    return;
  }
}

// A null params skips collecting values. Values found before a miss stay in it.
int RouteTree::Lookup(std::string_view path, Params* params) const {
  const Node* n = root_.get();
  for (;;) {
    if (path.size() > n->path.size()) {
      if (path.substr(0, n->path.size()) != n->path) return -1;
      path = path.substr(n->path.size());
      if (!n->wildChild) {
        const char c = path[0];
        size_t k = n->indices.find(c);
        if (k == std::string::npos) return -1;
        n = n->children[k].get();
        continue;
      }
      n = n->children[0].get();
      if (n->nType == kParam) {
        size_t end = 0;
        while (end < path.size() && path[end] != '/') end++;
        // Drops the ":" from the name. For "/user/7/x", this stores id = "7" and goes on with "/x"
        // in the child.
        if (params) params->items.push_back({n->path.substr(1), std::string(path.substr(0, end))});
        if (end < path.size()) {
          if (n->children.empty()) return -1;
          path = path.substr(end);
          n = n->children[0].get();
          continue;
        }
        // May be -1: with only "/a/:b/c/:d" registered, "/a/1" ends on a parameter node where no
        // route ends.
        return n->handle;
      }
      if (n->nType == kCatchAll) {
        if (params) params->items.push_back({n->path.substr(2), std::string(path)});
        return n->handle;
      }
      return -1;
    }
    if (path == n->path) return n->handle;
    return -1;
  }
}

}  // namespace larimo::msgrouter
