// Ignore patterns in the form of a ".gitignore" file, matched on the glob engine.
//
// One pattern per line. Blank lines and lines starting with "#" are skipped; trailing blanks
// are dropped unless escaped with "\"; a leading "!" brings back what an earlier pattern
// ignored ("\!" and "\#" begin a pattern with that character); a trailing "/" makes the
// pattern apply to folders only. A pattern with a "/" at its start or in its middle is
// anchored at the root folder; any other pattern matches a name at any depth. "*", "?",
// "[...]" and "**" as the glob engine reads them. The last pattern that matches decides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/glob/glob.h"

namespace larimo::quarnexrsync {

class IgnoreMatcher {
 public:
  virtual ~IgnoreMatcher() = default;
  // `path` is relative to the root, "/"-separated, without a leading "/".
  virtual bool Match(std::string_view path, bool isDir) const = 0;
};

// Matches nothing.
class zeroIgnore final : public IgnoreMatcher {
 public:
  bool Match(std::string_view, bool) const override { return false; }
};

class GitIgnore final : public IgnoreMatcher {
 public:
  // Lines that the glob engine cannot compile are skipped, as git skips bad patterns.
  static GitIgnore Parse(std::string_view text);
  bool Match(std::string_view path, bool isDir) const override;
  size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    glob::Pattern pattern;
    bool negated = false;
    bool dirOnly = false;
    bool anchored = false;  // matched against the whole path, else against the name
  };
  std::vector<Rule> rules_;
};

}  // namespace larimo::quarnexrsync
