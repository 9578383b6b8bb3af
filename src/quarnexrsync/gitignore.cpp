/*
 * Parses ignore text into rules in line order and tests paths against them. Match carries one flag
 * through the rules, so the last one that matches decides. Paths must be relative to the root
 * without a leading slash, since Parse strips that slash from patterns. Lines that leave no
 * pattern or don't compile are dropped.
 */
#include "quarnexrsync/gitignore.h"

namespace larimo::quarnexrsync {
namespace {

// The line without its trailing blanks, keeping a blank that a "\" escapes.
std::string_view TrimTrailing(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    size_t slashes = 0;
    // An odd count escapes the blank; with two, the slashes escape each other and the blank is
    // trimmed.
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 1) break;  // the blank is escaped
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

GitIgnore GitIgnore::Parse(std::string_view text) {
  GitIgnore g;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimTrailing(line);
    if (line.empty() || line[0] == '#') continue;
    Rule r;
    if (line[0] == '!') {
      r.negated = true;
      line.remove_prefix(1);
    }
    // Removed before the search for slashes below, so "build/" stays unanchored and matches at any
    // depth.
    if (!line.empty() && line.back() == '/') {
      r.dirOnly = true;
      line.remove_suffix(1);
    }
    std::string_view body = line;
    if (!body.empty() && body[0] == '/') {
      r.anchored = true;
      body.remove_prefix(1);
    } else {
      r.anchored = body.find('/') != std::string_view::npos;
    }
    if (body.empty()) continue;
    auto compiled = glob::Pattern::Compile(body);
    if (!compiled) continue;
    r.pattern = std::move(*compiled);
    g.rules_.push_back(std::move(r));
  }
  return g;
}

bool GitIgnore::Match(std::string_view path, bool isDir) const {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool ignored = false;
  for (const Rule& r : rules_) {
    if (r.dirOnly && !isDir) continue;
    // After "*.log" has matched, only negated rules such as "!keep.log" are still tried.
    if (r.negated != ignored) continue;  // it could not change the answer
    if (r.pattern.Match(r.anchored ? path : name)) ignored = !r.negated;
  }
  return ignored;
}

}  // namespace larimo::quarnexrsync
