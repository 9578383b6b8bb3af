/*
 * Tests applying change lists to trees, for the result and for what it shares with its inputs. The
 * table compares whole trees or error messages and also covers changes that depend on earlier ones
 * in the list. The last test compares node addresses, because structural equality cannot show
 * whether a sub-tree was shared or copied.
 */
#include "ostrel/pkg/sync/change.h"

#include <gtest/gtest.h>

#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using testing::At;
using testing::Dir;
using testing::File;
using testing::Link;

TEST(OstrelChange, EnsureValid) {
  EXPECT_EQ(EnsureValid(static_cast<const Change*>(nullptr)).error().message(), "nil change");
  // Both trees absent is still a valid change: nothing there before, nothing after.
  Change c{"a", nullptr, nullptr};
  EXPECT_TRUE(EnsureValid(&c).ok());
}

TEST(OstrelApply, Table) {
  EntryPtr base = Dir({{"a", Dir({{"f", File("1")}})}, {"g", File("2")}});
  struct Case {
    const char* name;
    EntryPtr base;
    std::vector<Change> changes;
    EntryPtr want;  // when error is empty
    const char* error;
  };
  // The empty path stands for the root, so it can create or delete the whole tree. The cases leave
  // old mostly null even where something exists at the path, since Apply does not compare it with
  // the tree.
  const Case cases[] = {
      {"no changes", base, {}, base, ""},
      {"root created then child",
       nullptr,
       {{"", nullptr, Dir()}, {"x", nullptr, File("1")}},
       Dir({{"x", File("1")}}),
       ""},
      {"root deleted", base, {{"", base, nullptr}}, nullptr, ""},
      {"replace nested file",
       base,
       {{"a/f", File("1"), File("9")}},
       Dir({{"a", Dir({{"f", File("9")}})}, {"g", File("2")}}),
       ""},
      {"delete then create in order",
       base,
       {{"a", nullptr, nullptr}, {"a", nullptr, Dir()}, {"a/n", nullptr, Link("g")}},
       Dir({{"a", Dir({{"n", Link("g")}})}, {"g", File("2")}}),
       ""},
      {"delete missing name is no-op", base, {{"zz", nullptr, nullptr}}, base, ""},
      {"create in directory without contents map",
       Dir({{"d", Dir()}}),
       {{"d/x", nullptr, File("3")}},
       Dir({{"d", Dir({{"x", File("3")}})}}),
       ""},
      {"missing parent",
       base,
       {{"x/y", nullptr, File("1")}},
       nullptr,
       "unable to resolve parent path"},
      {"absent root",
       nullptr,
       {{"x", nullptr, File("1")}},
       nullptr,
       "unable to resolve parent path"},
      {"parent is a file",
       base,
       {{"g/y", nullptr, File("1")}},
       nullptr,
       "unable to resolve parent path"},
      {"later change fails the whole run",
       base,
       {{"g", nullptr, nullptr}, {"g/y", nullptr, File("1")}},
       nullptr,
       "unable to resolve parent path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EntryPtr> got = Apply(c.base, c.changes);
    // An empty error string marks a case that must succeed; want is then compared, and may itself
    // be null for a deleted root.
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(Equal(*got, c.want));
    }
  }
}

// The base must survive untouched and untouched sub-trees must be the base's own objects.
TEST(OstrelApply, LeavesBaseAloneAndSharesUntouchedSubTrees) {
  // Held in its own variable so that its address can be compared with the node found in the
  // result.
  EntryPtr untouched = Dir({{"deep", File("7")}});
  EntryPtr base = Dir({{"a", Dir({{"f", File("1")}})}, {"keep", untouched}});
  // Snapshot taken before the run, to show afterwards that the base did not change.
  EntryPtr before = Copy(base);
  EntryPtr added = Dir({{"n", File("5")}});
  // The second change puts the caller's own tree into the result and the third writes beneath it,
  // which is where an in-place edit would leak into added.
  Result<EntryPtr> got = Apply(
      base,
      {{"a/f", nullptr, nullptr}, {"a/new", nullptr, added}, {"a/new/m", nullptr, File("6")}});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(Equal(base, before));
  // Same address, not just equal contents: no change passes through keep, so its node must be
  // reused.
  EXPECT_EQ(At(*got, "keep").get(), untouched.get());
  EXPECT_TRUE(Equal(At(*got, "a/new"), Dir({{"n", File("5")}, {"m", File("6")}})));
  // The change's own sub-tree is copied before it is modified, never modified in place.
  EXPECT_TRUE(Equal(added, Dir({{"n", File("5")}})));
  // Copying the directory new copies its map of pointers only, so the child n is still the object
  // that added holds.
  EXPECT_EQ(At(*got, "a/new/n").get(), added->contents->at("n").get());
}

}  // namespace
}  // namespace larimo::ostrel::sync
