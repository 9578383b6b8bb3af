/*
 * Turns ignore texts into compiled globs and decides paths with them. newIgnorer parses the texts
 * in order and stops at the first bad one; ignored then consults the patterns in that same order.
 */
#include "ostrel/pkg/sync/ignore.h"

namespace larimo::ostrel::sync {

Result<ignorePattern> newIgnorePattern(std::string_view text) {
  if (text.empty() || text == "!") return NewError("empty pattern");
  if (text == "/" || text == "!/") return NewError("root pattern");
  if (text == "//" || text == "!//") return NewError("root directory pattern");
  ignorePattern p;
  // Markers are stripped from the outside in: "!/build/" becomes negated, anchored and
  // directory-only, with "build" left as the glob.
  if (text[0] == '!') {
    p.negated = true;
    text.remove_prefix(1);
  }
  bool anchored = false;
  if (!text.empty() && text[0] == '/') {
    anchored = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text.back() == '/') {
    p.directoryOnly = true;
    text.remove_suffix(1);
  }
  p.matchLeaf = !anchored && text.find('/') == std::string_view::npos;
  p.pattern = std::string(text);
  auto compiled = glob::Pattern::Compile(p.pattern);
  if (!compiled.ok()) return Wrap(compiled.error(), "unable to validate pattern");
  p.compiled = std::move(compiled).value();
  return p;
}

std::pair<bool, bool> ignorePattern::matches(std::string_view path, bool directory) const {
  if (directoryOnly && !directory) return {false, false};
  if (compiled.Match(path)) return {true, negated};
  // The whole path has already failed here; "a/b/x.tmp" gets a second try as "x.tmp".
  if (matchLeaf && !path.empty()) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos && compiled.Match(path.substr(slash + 1))) {
      return {true, negated};
    }
  }
  return {false, false};
}

bool ignorer::ignored(std::string_view path, bool directory) const {
  bool answer = false;
  // No early exit, since a later pattern may reverse the answer.
  for (const ignorePattern& p : patterns) {
    auto [matched, negated] = p.matches(path, directory);
    if (matched) answer = !negated;
  }
  return answer;
}

Result<ignorer> newIgnorer(const std::vector<std::string>& texts) {
  ignorer out;
  out.patterns.reserve(texts.size());
  for (const std::string& t : texts) {
    auto p = newIgnorePattern(t);
    if (!p.ok()) return Wrap(p.error(), "unable to parse pattern");
    out.patterns.push_back(std::move(p).value());
  }
  return out;
}

}  // namespace larimo::ostrel::sync
