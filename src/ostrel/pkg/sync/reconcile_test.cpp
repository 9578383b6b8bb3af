/*
 * Checks diffing, three-way reconciliation and the propagation of executable flags on small
 * hand-built trees, each with its exact expected result. The larger tests are tables whose rows
 * run in a loop under a scoped trace, so that a failure names its row. Change lists are compared
 * position by position, which makes the order of the walk part of what is tested. Rows share
 * entries between trees, so the functions under test must leave their inputs unchanged.
 */
#include "ostrel/pkg/sync/reconcile.h"

#include <gtest/gtest.h>

#include "ostrel/pkg/sync/diff.h"
#include "ostrel/pkg/sync/executability.h"
#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using testing::Dir;
using testing::File;
using testing::Link;

// Changes compared by path and by deep equality of their entries.
void ExpectChanges(const std::vector<Change>& got, const std::vector<Change>& want,
                   const char* list) {
  SCOPED_TRACE(list);
  // A size mismatch leaves this helper before the loop could index past the end of `got`. The
  // calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_TRUE(Equal(got[i].old, want[i].old)) << "old";
    EXPECT_TRUE(Equal(got[i].new_, want[i].new_)) << "new";
  }
}

TEST(OstrelDiff, Cases) {
  EntryPtr base = Dir({{"a", Dir({{"f", File("1")}})}, {"g", File("2")}});
  EXPECT_TRUE(diff(nullptr, nullptr).empty());
  EXPECT_TRUE(diff(base, Copy(base)).empty());
  // The root has the empty path, and a created tree is one change that carries the whole sub-tree,
  // not one change for each node.
  ExpectChanges(diff(nullptr, base), {{"", nullptr, base}}, "creation");
  // A different kind replaces the node whole; nothing below the old directory is listed.
  ExpectChanges(diff(base, File("1")), {{"", base, File("1")}}, "kind change");
  EntryPtr target = Dir({{"a", Dir({{"f", File("1", true)}, {"n", Link("x")}})}});
  // The third argument is put in front of each path, so a/f becomes r/a/f. A changed executable
  // flag alone counts as a modification, and the deletion of g has a null new entry.
  ExpectChanges(diff(base, target, "r"),
                {{"r/a/f", File("1"), File("1", true)},
                 {"r/a/n", nullptr, Link("x")},
                 {"r/g", File("2"), nullptr}},
                "nested");
  // The deletion of g drops out, while the other two changes keep their order.
  ExpectChanges(nonDeletionChangesOnly(diff(base, target)),
                {{"a/f", File("1"), File("1", true)}, {"a/n", nullptr, Link("x")}}, "non-deletion");
}

// One row: three input trees, then the expected lists. Rows are initialised by position and
// several fields share a type, so swapping two of those would still compile and change the meaning
// of every row.
struct ReconcileCase {
  const char* name;
  SynchronizationMode mode;
  // A null tree means that nothing exists at the root.
  EntryPtr ancestor, alpha, beta;
  std::vector<Change> ancestorChanges, alphaChanges, betaChanges;
  std::vector<Conflict> conflicts;
};

// In "modification beats deletion" both sides differ from the ancestor, but beta's diff holds only
// a deletion, so beta receives f2 with a null old entry. In "both sides created the same tree" the
// ancestor learns the root as a childless directory first and then f, because Apply needs the
// parent before the child.
TEST(OstrelReconcile, Cases) {
  EntryPtr f1 = File("d1"), f2 = File("d2"), f3 = File("d3");
  // Two one-way-safe rows show less obvious conflicts. Where alpha deleted d and beta added d/x,
  // ancestor and beta both hold a directory at d, so a conflict is reported; for a plain file, as
  // in the row before it, the ancestor only forgets the path. Where alpha is unchanged its diff is
  // empty, so the conflict carries a change from f1 to f1 to give alpha's side an entry.
  const ReconcileCase cases[] = {
      {"identical trees",
       SynchronizationModeTwoWaySafe,
       Dir({{"f", f1}}),
       Dir({{"f", f1}}),
       Dir({{"f", f1}}),
       {},
       {},
       {},
       {}},
      {"all absent", SynchronizationModeOneWaySafe, nullptr, nullptr, nullptr, {}, {}, {}, {}},
      {"both sides created the same tree",
       SynchronizationModeTwoWaySafe,
       nullptr,
       Dir({{"f", f1}}),
       Dir({{"f", f1}}),
       {{"", nullptr, Dir()}, {"f", nullptr, f1}},
       {},
       {},
       {}},
      {"both sides deleted the same file",
       SynchronizationModeTwoWaySafe,
       Dir({{"f", f1}}),
       Dir(),
       Dir(),
       {{"f", nullptr, nullptr}},
       {},
       {},
       {}},
      {"modification beats deletion",
       SynchronizationModeTwoWaySafe,
       Dir({{"f", f1}}),
       Dir({{"f", f2}}),
       Dir(),
       {},
       {},
       {{"f", nullptr, f2}},
       {}},
      {"deletion on alpha loses to modification on beta",
       SynchronizationModeTwoWaySafe,
       Dir({{"f", f1}}),
       Dir(),
       Dir({{"f", f2}}),
       {},
       {{"f", nullptr, f2}},
       {},
       {}},
      {"both modified: conflict",
       SynchronizationModeTwoWaySafe,
       Dir({{"f", f1}}),
       Dir({{"f", f2}}),
       Dir({{"f", f3}}),
       {},
       {},
       {},
       {{{{"f", f1, f2}}, {{"f", f1, f3}}}}},
      {"both modified, resolved: alpha wins",
       SynchronizationModeTwoWayResolved,
       Dir({{"f", f1}}),
       Dir({{"f", f2}}),
       Dir({{"f", f3}}),
       {},
       {},
       {{"f", f3, f2}},
       {}},
      {"executable flag change only on alpha",
       SynchronizationModeTwoWaySafe,
       Dir({{"f", f1}}),
       Dir({{"f", File("d1", true)}}),
       Dir({{"f", f1}}),
       {},
       {},
       {{"f", f1, File("d1", true)}},
       {}},
      {"beta changed, alpha did not",
       SynchronizationModeTwoWayResolved,
       Dir({{"f", f1}}),
       Dir({{"f", f1}}),
       Dir({{"f", f2}, {"n", Link("f")}}),
       {},
       {{"f", f1, f2}, {"n", nullptr, Link("f")}},
       {},
       {}},
      {"directory deleted on alpha, content added below on beta",
       SynchronizationModeTwoWaySafe,
       Dir({{"d", Dir({{"x", f1}})}}),
       Dir(),
       Dir({{"d", Dir({{"x", f1}, {"y", f2}})}}),
       {},
       {{"d", nullptr, Dir({{"x", f1}, {"y", f2}})}},
       {},
       {}},
      {"one-way safe: beta's own addition stays",
       SynchronizationModeOneWaySafe,
       Dir({{"d", Dir()}}),
       Dir({{"d", Dir()}}),
       Dir({{"d", Dir({{"x", f1}})}}),
       {},
       {},
       {},
       {}},
      {"one-way safe: alpha deleted what beta modified",
       SynchronizationModeOneWaySafe,
       Dir({{"f", f1}}),
       Dir(),
       Dir({{"f", f2}}),
       {{"f", nullptr, nullptr}},
       {},
       {},
       {}},
      {"one-way safe: alpha deleted a directory beta added to",
       SynchronizationModeOneWaySafe,
       Dir({{"d", Dir()}}),
       Dir(),
       Dir({{"d", Dir({{"x", f1}})}}),
       {},
       {},
       {},
       {{{{"d", Dir(), nullptr}}, {{"d/x", nullptr, f1}}}}},
      {"one-way safe: both modified, alpha unchanged from nothing",
       SynchronizationModeOneWaySafe,
       nullptr,
       Dir({{"f", f2}}),
       Dir({{"f", f3}}),
       {{"", nullptr, Dir()}},
       {},
       {},
       {{{{"f", nullptr, f2}}, {{"f", nullptr, f3}}}}},
      {"one-way safe: beta deleted, alpha restores",
       SynchronizationModeOneWaySafe,
       Dir({{"f", f1}}),
       Dir({{"f", f1}}),
       Dir(),
       {},
       {},
       {{"f", nullptr, f1}},
       {}},
      {"one-way safe: alpha unchanged, beta modified: conflict keeps beta",
       SynchronizationModeOneWaySafe,
       Dir({{"f", f1}}),
       Dir({{"f", f1}}),
       Dir({{"f", f2}}),
       {},
       {},
       {},
       {{{{"f", f1, f1}}, {{"f", f1, f2}}}}},
      {"one-way replica: beta follows alpha, deletions included",
       SynchronizationModeOneWayReplica,
       Dir({{"f", f1}}),
       Dir({{"g", f3}}),
       Dir({{"f", f2}, {"h", f1}}),
       {},
       {},
       {{"f", f2, nullptr}, {"g", nullptr, f3}, {"h", f1, nullptr}},
       {}},
      {"one-way replica: whole root",
       SynchronizationModeOneWayReplica,
       nullptr,
       nullptr,
       Dir({{"x", f1}}),
       {},
       {},
       {{"", Dir({{"x", f1}}), nullptr}},
       {}},
  };
  for (const ReconcileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcileResult r = Reconcile(c.ancestor, c.alpha, c.beta, c.mode);
    ExpectChanges(r.ancestorChanges, c.ancestorChanges, "ancestor");
    ExpectChanges(r.alphaChanges, c.alphaChanges, "alpha");
    ExpectChanges(r.betaChanges, c.betaChanges, "beta");
    // Protects the indexing below. Unlike a failure inside ExpectChanges, this one ends the whole
    // test, so later rows do not run.
    ASSERT_EQ(r.conflicts.size(), c.conflicts.size());
    for (size_t i = 0; i < c.conflicts.size(); ++i) {
      ExpectChanges(r.conflicts[i].alphaChanges, c.conflicts[i].alphaChanges, "conflict alpha");
      ExpectChanges(r.conflicts[i].betaChanges, c.conflicts[i].betaChanges, "conflict beta");
      EXPECT_TRUE(EnsureValid(&r.conflicts[i]).ok());
    }
  }
}

// At d the two sides agree with each other but not with the ancestor's file. Reconcile therefore
// records a childless directory at d and hides the ancestor's contents from the levels below,
// where x and y each meet a null ancestor and become changes of their own.
TEST(OstrelReconcile, AncestorChangesRebuildAChangedDirectoryChildByChild) {
  // The ancestor held a file where both sides now hold the same directory.
  EntryPtr both = Dir({{"d", Dir({{"x", File("1")}, {"y", Dir()}})}});
  ReconcileResult r =
      Reconcile(Dir({{"d", File("0")}}), both, Copy(both), SynchronizationModeTwoWaySafe);
  ExpectChanges(r.ancestorChanges,
                {{"d", nullptr, Dir()}, {"d/x", nullptr, File("1")}, {"d/y", nullptr, Dir()}},
                "ancestor");
  // Replaying the list on the old ancestor must give the agreed tree. This depends on the order: d
  // has to become a directory before d/x and d/y can be placed in it.
  Result<EntryPtr> ancestor = Apply(Dir({{"d", File("0")}}), r.ancestorChanges);
  ASSERT_TRUE(ancestor.ok());
  EXPECT_TRUE(Equal(*ancestor, both));
}

TEST(OstrelReconcile, UnsetModeIsAProgrammingError) {
  // The mode is checked before the trees are compared, so even three absent trees, which agree,
  // end in the fatal error. EXPECT_DEATH runs the call in a child process and matches the text
  // against its error output.
  EXPECT_DEATH(Reconcile(nullptr, nullptr, nullptr, SynchronizationModeDefault),
               "unhandled synchronization mode");
}

// The rows cover three ways for a target file to take a flag: from a source with the same digest,
// from an ancestor with the same digest, and from a source whose digest is still the ancestor's
// while the target's has changed. In the remaining file rows the target keeps its own flag.
TEST(OstrelPropagateExecutability, Cases) {
  struct Case {
    const char* name;
    EntryPtr ancestor, source, target, want;
  };
  const Case cases[] = {
      {"source has the same content", nullptr, File("d", true), File("d"), File("d", true)},
      {"source flag off wins too", nullptr, File("d"), File("d", true), File("d")},
      {"ancestor has the same content", File("d", true), File("x"), File("d"), File("d", true)},
      {"source unchanged since ancestor, target changed", File("d1"), File("d1", true), File("d3"),
       File("d3", true)},
      {"everything different", File("d2", true), File("d1", true), File("d3"), File("d3")},
      {"no ancestor or source", nullptr, nullptr, File("d"), File("d")},
      {"absent target", File("d", true), File("d", true), nullptr, nullptr},
      {"symlink untouched", Link("a"), Link("a"), Link("a"), Link("a")},
      {"nested", Dir({{"s", Dir({{"f", File("1", true)}})}}),
       Dir({{"s", Dir({{"f", File("2", true)}})}}),
       Dir({{"s", Dir({{"f", File("1")}, {"g", File("3")}})}}),
       Dir({{"s", Dir({{"f", File("1", true)}, {"g", File("3")}})}})},
      {"source not a directory", nullptr, File("1", true), Dir({{"f", File("1")}}),
       Dir({{"f", File("1")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so that the check below can show that the input target was not
    // modified.
    EntryPtr targetBefore = Copy(c.target);
    EntryPtr got = PropagateExecutability(c.ancestor, c.source, c.target);
    EXPECT_TRUE(Equal(got, c.want));
    EXPECT_TRUE(Equal(c.target, targetBefore));
    if (got) {
      // The result must be a new root object even where no flag changes, as in the symlink row.
      EXPECT_NE(got.get(), c.target.get());
    }
  }
}

}  // namespace
}  // namespace larimo::ostrel::sync
