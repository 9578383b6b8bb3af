/*
 * Exercises conflict validation, root selection and slim copies, then the validation of problems
 * and archives. Conflicts are built in place from small changes whose paths matter more than their
 * entries. Failures are checked by exact message, so rewording an error breaks these tests.
 */
#include "ostrel/pkg/sync/conflict.h"

#include <gtest/gtest.h>

#include "ostrel/pkg/sync/archive.h"
#include "ostrel/pkg/sync/problem.h"
#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using testing::Dir;
using testing::File;

// A creation at the path: nothing before, a file after.
Change At(std::string path) { return {std::move(path), nullptr, File("1")}; }

TEST(OstrelConflict, EnsureValid) {
  // The cast picks the overload, since a bare nullptr would fit several EnsureValid functions.
  EXPECT_EQ(EnsureValid(static_cast<const Conflict*>(nullptr)).error().message(), "nil conflict");
  struct Case {
    Conflict conflict;
    const char* error;
  };
  const Case cases[] = {
      {{{}, {At("a")}}, "conflict has no changes to alpha"},
      {{{At("a")}, {}}, "conflict has no changes to beta"},
      {{{At("a"), At("b")}, {At("a"), At("c")}},
       "both sides of conflict have zero or multiple changes"},
      {{{At("a")}, {At("a")}}, ""},
      {{{At("a"), At("b")}, {At("a")}}, ""},
  };
  // Rows that expect success hold "", so the loop also reads the error message of an OK status.
  for (const Case& c : cases) {
    EXPECT_EQ(EnsureValid(&c.conflict).error().message(), c.error);
  }
}

TEST(OstrelConflict, Root) {
  EXPECT_EQ(Root({{At("a/b")}, {At("a")}}), "a");
  EXPECT_EQ(Root({{At("a")}, {At("a/b")}}), "a");
  EXPECT_EQ(Root({{At("ab")}, {At("cd")}}), "cd");
  EXPECT_EQ(Root({{At("x"), At("x/y")}, {At("x/z")}}), "x/z");
  EXPECT_EQ(Root({{At("q")}, {At("q/1"), At("q/2")}}), "q");
  // With two changes and none, neither side holds exactly one, so Root reaches its fatal branch.
  EXPECT_DEATH(Root({{At("a"), At("b")}, {}}), "invalid conflict");
}

TEST(OstrelConflict, CopySlimDropsContents) {
  // This one tree is the old entry on both sides, so a slim copy that altered it in place would
  // show up in the last check.
  EntryPtr tree = Dir({{"f", File("1")}});
  Conflict c{{{"d", tree, nullptr}},
             {{"d", tree, Dir({{"g", File("2")}})}, {"e", nullptr, File("3")}}};
  Conflict slim = CopySlim(c);
  ASSERT_EQ(slim.alphaChanges.size(), 1u);
  ASSERT_EQ(slim.betaChanges.size(), 2u);
  EXPECT_EQ(slim.alphaChanges[0].path, "d");
  EXPECT_FALSE(slim.alphaChanges[0].old->contents.has_value());
  EXPECT_EQ(slim.alphaChanges[0].new_, nullptr);
  EXPECT_FALSE(slim.betaChanges[0].new_->contents.has_value());
  EXPECT_EQ(slim.betaChanges[1].path, "e");
  // A file has no contents to drop, so its shallow copy is still deeply equal to a fresh one.
  EXPECT_TRUE(Equal(slim.betaChanges[1].new_, File("3")));
  // The original keeps its trees.
  EXPECT_TRUE(c.alphaChanges[0].old->contents.has_value());
}

TEST(OstrelProblemAndArchive, EnsureValid) {
  EXPECT_EQ(EnsureValid(static_cast<const Problem*>(nullptr)).error().message(), "nil problem");
  Problem p{"a", "x"};
  EXPECT_TRUE(EnsureValid(&p).ok());

  EXPECT_EQ(EnsureValid(static_cast<const Archive*>(nullptr)).error().message(), "nil archive");
  Archive empty;
  EXPECT_TRUE(EnsureValid(&empty).ok());
  // The message joins the archive's own prefix to the text of the entry rule that the ".." name
  // breaks.
  Archive bad{Dir({{"..", File("1")}})};
  EXPECT_EQ(EnsureValid(&bad).error().message(), "invalid archive root: dot name detected");
}

}  // namespace
}  // namespace larimo::ostrel::sync
