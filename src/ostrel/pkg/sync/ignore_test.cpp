/*
 * Checks ignore patterns, the normalization of portable symlink targets, and the list of files to
 * stage for a set of changes. The pattern and symlink tests run over tables and name the current
 * row through SCOPED_TRACE, so a failure points to its inputs.
 */
#include "ostrel/pkg/sync/ignore.h"

#include <gtest/gtest.h>

#include "ostrel/pkg/sync/scan.h"
#include "ostrel/pkg/sync/symlink.h"
#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using namespace testing;

TEST(Ignore, PatternsDecideTheLastMatchWins) {
  struct Case {
    std::vector<std::string> patterns;
    std::string_view path;
    bool directory;
    bool ignored;
  };
  // Rows come in contrasting groups: ".git" as a directory and as a file, "build" at the root and
  // below it, "keep.tmp" with and without a parent. The last row shows that the root path, being
  // empty, is not ignored by an ordinary pattern.
  const Case cases[] = {
      {{".git/"}, ".git", true, true},
      {{".git/"}, "a/b/.git", true, true},
      {{".git/"}, ".git", false, false},
      {{"/build"}, "build", true, true},
      {{"/build"}, "sub/build", true, false},
      {{"*.tmp"}, "x.tmp", false, true},
      {{"*.tmp"}, "a/b/x.tmp", true, true},
      {{"*.tmp", "!keep.tmp"}, "keep.tmp", false, false},
      {{"*.tmp", "!keep.tmp"}, "d/keep.tmp", false, false},
      {{"*.tmp", "!keep.tmp"}, "other.tmp", false, true},
      {{"*.log", "!a.log"}, "a.log", false, false},
      {{"*.log", "!a.log"}, "b.log", false, true},
      {{"docs/*.md"}, "docs/x.md", false, true},
      {{"docs/*.md"}, "sub/docs/x.md", false, false},
      {{"**/cache/**"}, "a/cache/x/y", false, true},
      {{"{bin,obj}/"}, "p/obj", true, true},
      {{"x"}, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.patterns.front());
    auto ign = newIgnorer(c.patterns);
    ASSERT_TRUE(ign.ok());
    EXPECT_EQ(ign->ignored(c.path, c.directory), c.ignored);
  }
}

TEST(Ignore, BadPatterns) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The first five texts are refused for their form; "a[" gets as far as the glob compiler, whose
  // error appears behind the wrapping text.
  const Case cases[] = {
      {"", "empty pattern"},
      {"!", "empty pattern"},
      {"/", "root pattern"},
      {"!/", "root pattern"},
      {"//", "root directory pattern"},
      {"a[", "unable to validate pattern: unclosed character class: syntax error in pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(newIgnorePattern(c.text).error().message(), c.error);
  }
  // "ok" parses, so the error comes from the second text and carries both the list's and the
  // pattern's message.
  EXPECT_EQ(newIgnorer({"ok", "!"}).error().message(), "unable to parse pattern: empty pattern");
}

TEST(Symlink, PortableTargets) {
  struct Case {
    std::string_view path;
    std::string target;
    std::string result;  // or the error
    bool ok;
  };
  // Backslashes are treated as separators and come back as "/". Targets are resolved from the
  // link's own folder: from "sub/link", "a/../../../b" goes from depth 1 to 2, 1, 0 and then above
  // the root, while "./a/../../b" stops at 0 and is returned unreduced. A length of 247 is the
  // longest accepted.
  const Case cases[] = {
      {"link", "..\\x", "target references location outside synchronization root", false},
      {"sub/link", "..\\x", "../x", true},
      {"sub/link", "./a/../../b", "./a/../../b", true},
      {"sub/link", "a/../../../b", "target references location outside synchronization root",
       false},
      {"link", "C:\\x", "colon in target (absolute or unsupported path)", false},
      {"link", "/etc", "target is absolute", false},
      {"link", "\\etc", "target is absolute", false},
      {"link", "", "target empty", false},
      {"link", std::string(247, 'a'), std::string(247, 'a'), true},
      {"link", std::string(248, 'a'), "target too long", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " -> " + c.target);
    auto r = normalizeSymlinkAndEnsurePortable(c.path, c.target);
    // Must come first, because the flag tells whether the row's result is a target or an error
    // message.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.result);
  }
}

TEST(TransitionDependencies, FilesToStage) {
  std::vector<Change> changes = {
      {"f", File("d1"), File("d2")},
      {"x", File("d1", false), File("d1", true)},  // only the flag: nothing to stage
      {"d", nullptr, Dir({{"x", File("dx")}, {"l", Link("t")}, {"e", Dir({{"y", File("dy")}})}})},
      {"gone", File("d3"), nullptr},
  };
  auto r = TransitionDependencies(changes);
  ASSERT_TRUE(r.ok());
  // Only new file content is listed: the link, the removed file and the flag-only change add
  // nothing. Within "d" the children come in name order, so "e" with its file precedes "x". The
  // digests below line up with these paths by index.
  EXPECT_EQ(r->first, (std::vector<std::string>{"f", "d/e/y", "d/x"}));
  EXPECT_EQ(r->second, (std::vector<std::string>{"d2", "dy", "dx"}));

  auto bad = std::make_shared<Entry>();
  bad->kind = static_cast<EntryKind>(7);
  EXPECT_EQ(TransitionDependencies({{"b", nullptr, bad}}).error().message(),
            "unable to find staging paths: unknown entry type encountered");
  // Left with its default kind, the entry is a directory, and its child's empty name cannot form a
  // staging path.
  auto unnamed = std::make_shared<Entry>();
  unnamed->contents.emplace();
  unnamed->contents->emplace("", File("d"));
  EXPECT_EQ(TransitionDependencies({{"u", nullptr, unnamed}}).error().message(),
            "unable to find staging paths: empty leaf name");
}

}  // namespace
}  // namespace larimo::ostrel::sync
