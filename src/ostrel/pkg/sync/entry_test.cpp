/*
 * Exercises the operations on entry trees: validation, counting, deep equality, deep and shallow
 * copying, walking, path helpers and the union of child names. Trees come from the Dir, File and
 * Link helpers, and With turns a well-formed entry into a malformed one. A null pointer stands for
 * an absent entry, and the tests fix what the operations return for it. Another recurring theme is
 * the difference between a directory with no contents map and one whose map is present but empty.
 */
#include "ostrel/pkg/sync/entry.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using testing::Dir;
using testing::File;
using testing::Link;

// Edits a copy of the entry, so the base stays as it was. The copy duplicates only the top entry:
// children are held by pointer and remain shared with the base.
EntryPtr With(EntryPtr base, void (*edit)(Entry&)) {
  auto e = std::make_shared<Entry>(*base);
  edit(*e);
  return e;
}

TEST(OstrelEntryEnsureValid, RulesInOrder) {
  // Makes the optional map present but empty. Directories may carry such a map, while files and
  // symlinks are rejected for its mere presence.
  auto emptyContents = [](Entry& e) { e.contents.emplace(); };
  // Sets the digest without giving it a value. For directories and symlinks being set is already
  // the error; for files an empty digest counts the same as a missing one.
  auto emptyDigest = [](Entry& e) { e.digest = ""; };
  auto exec = [](Entry& e) { e.executable = true; };
  auto target = [](Entry& e) { e.target = "t"; };
  auto noTarget = [](Entry& e) { e.target.clear(); };
  // The cast produces a kind outside the named ones, which no helper builds, to reach the final
  // "unknown entry kind" rule.
  auto badKind = [](Entry& e) { e.kind = static_cast<EntryKind>(7); };
  struct Case {
    const char* name;
    EntryPtr entry;
    const char* error;  // "" when valid
  };
  // Each malformed row breaks a single rule, so the expected message identifies the rule that
  // fired. The nested row expects the child's message without any path or prefix added.
  const Case cases[] = {
      {"absent", nullptr, ""},
      {"empty directory", Dir(), ""},
      {"directory with empty contents map", With(Dir(), emptyContents), ""},
      {"tree", Dir({{"a", Dir({{"f", File("d", true)}})}, {"l", Link("a/f")}}), ""},
      {"executable directory", With(Dir(), exec), "executable directory detected"},
      {"directory digest", With(Dir(), emptyDigest), "non-nil directory digest detected"},
      {"directory target", With(Dir(), target), "non-empty symlink target detected for directory"},
      {"empty name", Dir({{"", File("d")}}), "empty content name detected"},
      {"dot", Dir({{".", File("d")}}), "dot name detected"},
      {"dot dot", Dir({{"..", File("d")}}), "dot name detected"},
      {"separator", Dir({{"a/b", File("d")}}), "content name contains path separator"},
      {"nil child", Dir({{"a", nullptr}}), "nil content detected"},
      {"nested error returned as is", Dir({{"a", Dir({{"b", File("")}})}}),
       "file with empty digest detected"},
      {"file contents", With(File("d"), emptyContents), "non-nil file contents detected"},
      {"file target", With(File("d"), target), "non-empty symlink target detected for file"},
      {"file without digest", With(File("d"), [](Entry& e) { e.digest.reset(); }),
       "file with empty digest detected"},
      {"file with set but empty digest", File(""), "file with empty digest detected"},
      {"executable symlink", With(Link("t"), exec), "executable symlink detected"},
      {"symlink digest", With(Link("t"), emptyDigest), "non-nil symlink digest detected"},
      {"symlink contents", With(Link("t"), emptyContents), "non-nil symlink contents detected"},
      {"symlink without target", With(Link("t"), noTarget), "symlink with empty target detected"},
      {"unknown kind", With(Dir(), badKind), "unknown entry kind detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = EnsureValid(c.entry);
    // A valid entry is expected to yield an empty message, so this one comparison covers both
    // success and failure.
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(OstrelEntry, Count) {
  EXPECT_EQ(Count(nullptr), 0u);
  EXPECT_EQ(Count(File("d")), 1u);
  // The root counts itself: 1 for the root, 2 for the files and 1 for the empty directory give 4.
  EXPECT_EQ(Count(Dir({{"a", File("1")}, {"b", File("2")}, {"c", Dir()}})), 4u);
  EXPECT_EQ(Count(Dir({{"a", Dir({{"b", Dir({{"c", Link("x")}})}})}})), 4u);
}

TEST(OstrelEntry, EqualIsDeepAndIgnoresEmptyContentsMaps) {
  EntryPtr a = Dir({{"x", Dir({{"f", File("1")}})}});
  EXPECT_TRUE(Equal(a, Dir({{"x", Dir({{"f", File("1")}})}})));
  // This and the next lines vary one thing at a time: a nested digest, a child's name, the number
  // of children, the executable flag and the link target.
  EXPECT_FALSE(Equal(a, Dir({{"x", Dir({{"f", File("2")}})}})));
  EXPECT_FALSE(Equal(a, Dir({{"x", Dir({{"g", File("1")}})}})));
  EXPECT_FALSE(Equal(a, Dir({{"x", Dir({{"f", File("1")}, {"g", File("1")}})}})));
  EXPECT_FALSE(Equal(File("1"), File("1", true)));
  EXPECT_FALSE(Equal(Link("a"), Link("b")));
  EXPECT_FALSE(Equal(a, nullptr));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  // A default-constructed Entry is a directory, otherwise it could not equal Dir() below.
  auto emptyMap = std::make_shared<Entry>();
  emptyMap->contents.emplace();
  EXPECT_TRUE(Equal(emptyMap, Dir()));
}

TEST(OstrelEntry, CopyIsDeepAndDropsEmptyContentsMaps) {
  auto emptyMap = std::make_shared<Entry>();
  emptyMap->contents.emplace();
  // The empty map sits on a child, so dropping it is checked below the root as well.
  EntryPtr tree = Dir({{"e", emptyMap}, {"f", File("1", true)}, {"l", Link("f")}});
  EntryPtr copy = Copy(tree);
  EXPECT_TRUE(Equal(copy, tree));
  EXPECT_NE(copy.get(), tree.get());
  // Equal compares values only. Distinct pointers for a child show that the copy reaches past the
  // root instead of sharing its subtrees.
  EXPECT_NE(copy->contents->at("f").get(), tree->contents->at("f").get());
  // Needs its own check, because Equal treats an empty map and a missing one alike.
  EXPECT_FALSE(copy->contents->at("e")->contents.has_value());
  EXPECT_EQ(Copy(nullptr), nullptr);
}

TEST(OstrelEntry, ShallowCopyDropsContents) {
  EntryPtr copy = ShallowCopy(Dir({{"f", File("1")}}));
  EXPECT_FALSE(copy->contents.has_value());
  EXPECT_EQ(copy->kind, EntryKind::Directory);
  // A file has no contents to lose, so its shallow copy keeps the digest and the flag and equals
  // the original.
  EXPECT_TRUE(Equal(ShallowCopy(File("1", true)), File("1", true)));
  EXPECT_EQ(ShallowCopy(nullptr), nullptr);
}

TEST(OstrelEntry, WalkVisitsEveryPathPreOrder) {
  std::map<std::string, EntryKind> seen;
  std::vector<std::string> order;
  EntryPtr tree = Dir({{"a", Dir({{"b", File("1")}})}, {"c", Link("a")}});
  walk("", tree, [&](const std::string& path, const EntryPtr& e) {
    seen[path] = e->kind;
    order.push_back(path);
  });
  EXPECT_EQ(seen, (std::map<std::string, EntryKind>{{"", EntryKind::Directory},
                                                    {"a", EntryKind::Directory},
                                                    {"a/b", EntryKind::File},
                                                    {"c", EntryKind::Symlink}}));
  // The map comparison above ignores order; this one pins the root, whose path is empty, as the
  // first visit.
  EXPECT_EQ(order.front(), "");
  int visits = 0;
  // An absent entry is still reported once, under the path passed in, so callbacks must be ready
  // for null.
  walk("x", nullptr, [&](const std::string& path, const EntryPtr& e) {
    EXPECT_EQ(path, "x");
    EXPECT_EQ(e, nullptr);
    ++visits;
  });
  EXPECT_EQ(visits, 1);
}

TEST(OstrelEntry, Paths) {
  EXPECT_EQ(PathBase(""), "");
  EXPECT_EQ(PathBase("a"), "a");
  EXPECT_EQ(PathBase("a/b/c"), "c");
  EXPECT_EQ(pathDir("a"), "");
  EXPECT_EQ(pathDir("a/b/c"), "a/b");
  EXPECT_EQ(PathJoin("", "a"), "a");
  EXPECT_EQ(PathJoin("a/b", "c"), "a/b/c");
  // The root's base name is "", but a path ending in a separator has no base name at all and ends
  // the process. EXPECT_DEATH runs the call in a child process, so the test itself goes on.
  EXPECT_DEATH(PathBase("a/"), "empty base name");
  EXPECT_DEATH(pathDir(""), "empty path");
  // The separator is at position 0, so the parent would be empty, which is reserved for
  // single-component paths such as "a".
  EXPECT_DEATH(pathDir("/a"), "empty parent path");
}

TEST(OstrelEntry, NameUnion) {
  // "y" is in both maps to show that a shared name appears once; the null pointer between them
  // contributes nothing.
  Contents a{{"x", File("1")}, {"y", File("1")}};
  Contents b{{"y", File("2")}, {"z", File("2")}};
  EXPECT_EQ(nameUnion({&a, nullptr, &b}), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(nameUnion({nullptr}).empty());
}

}  // namespace
}  // namespace larimo::ostrel::sync
