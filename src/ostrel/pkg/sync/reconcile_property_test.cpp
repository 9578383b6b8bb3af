// Random ancestors with random edits on each side, checked against what each mode
// promises once both sides have carried out their changes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ostrel/pkg/sync/diff.h"
#include "ostrel/pkg/sync/reconcile.h"
#include "testing/ostrel/sync_test_trees.h"

namespace larimo::ostrel::sync {
namespace {

using testing::At;
using testing::Dir;
using testing::File;
using testing::Link;

// Fixed, so that a failing trial can be repeated; the mode's value is added to it, which gives
// each mode its own sequence.
constexpr uint32_t kSeed = 20261217;
constexpr int kTrialsPerMode = 400;

// Draws from a tiny alphabet, names a to d, digests 1 to 3 and link targets x or y, so that
// independent edits on two sides often meet at the same path and sometimes agree by chance.
class TreeGen {
 public:
  explicit TreeGen(uint32_t seed) : rng_(seed) {}

  EntryPtr Random(int depth) {
    // Rolls 0 to 3 give a directory while depth remains, 4 to 7 a file, 8 and 9 a link. At depth 0
    // the rolls 0 to 3 fall through to a file, which ends the recursion.
    int kind = Pick(10);
    if (depth > 0 && kind < 4) {
      auto dir = std::const_pointer_cast<Entry>(Dir());
      int children = Pick(4);
      for (int i = 0; i < children; ++i) {
        EntryPtr child = Random(depth - 1);
        if (!dir->contents) dir->contents.emplace();
        // A repeated name replaces the earlier child, so three draws may leave fewer than three
        // children.
        dir->contents->insert_or_assign(Name(), child);
      }
      return dir;
    }
    if (kind < 8) return File(Digest(), Pick(4) == 0);
    return Link(Pick(2) ? "x" : "y");
  }

  // Shares everything it does not touch with `e`, as scans share unchanged sub-trees.
  EntryPtr Mutate(const EntryPtr& e, int depth) {
    // One roll decides this node: 0 to 5 delete it, 6 to 11 replace it by a random tree, 12 to 19
    // create one where nothing was, and 12 to 29 rewrite a file. Other rolls keep the node and go
    // on to its children.
    int r = Pick(100);
    if (r < 6) return nullptr;
    if (r < 12) return Random(depth);
    if (!e) return r < 20 ? Random(depth) : nullptr;
    if (e->kind == EntryKind::File && r < 30) {
      return Pick(2) ? File(Digest(), e->executable) : File(*e->digest, !e->executable);
    }
    if (e->kind != EntryKind::Directory || depth == 0) return e;
    // Copies the node but only the pointers to its children. The input must stay as it was,
    // because the other side is mutated from the same ancestor.
    auto dir = std::make_shared<Entry>(*e);
    bool touched = false;
    if (dir->contents) {
      for (auto it = dir->contents->begin(); it != dir->contents->end();) {
        EntryPtr child = Mutate(it->second, depth - 1);
        // Comparing pointers is enough, since an untouched sub-tree comes back as the same object.
        // A file redrawn with its old digest still counts as touched.
        touched |= child != it->second;
        if (child) {
          it->second = child;
          ++it;
        } else {
          it = dir->contents->erase(it);
        }
      }
    }
    if (Pick(5) == 0) {
      if (!dir->contents) dir->contents.emplace();
      dir->contents->insert_or_assign(Name(), Random(depth - 1));
      touched = true;
    }
    // Returning `e` itself keeps the sharing, which exercises the shortcut in Reconcile for one
    // tree on all three sides.
    return touched ? EntryPtr(dir) : e;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Name() { return std::string(1, static_cast<char>('a' + Pick(4))); }
  std::string Digest() { return std::string(1, static_cast<char>('1' + Pick(3))); }

  std::mt19937 rng_;
};

// Equal everywhere except in the sub-trees rooted at `excluded` paths.
bool EqualOutside(const EntryPtr& a, const EntryPtr& b, const std::set<std::string>& excluded,
                  const std::string& path = "") {
  // An excluded path hides everything below it. If the root's empty path is excluded, the whole
  // comparison succeeds.
  if (excluded.count(path) != 0) return true;
  if (!ShallowEqual(a, b)) return false;
  // The union of both sides' names, so that a child held by only one side is visited too.
  std::set<std::string> names;
  for (const EntryPtr& e : {a, b}) {
    if (e && e->contents) {
      for (const auto& [name, child] : *e->contents) names.insert(name);
    }
  }
  for (const std::string& name : names) {
    std::string child = PathJoin(path, name);
    if (!EqualOutside(At(a, name), At(b, name), excluded, child)) return false;
  }
  return true;
}

// Everything in `part` is also in `whole` (directories may hold more in `whole`).
bool Contains(const EntryPtr& whole, const EntryPtr& part) {
  if (!ShallowEqual(whole, part)) return false;
  if (part && part->contents) {
    for (const auto& [name, child] : *part->contents) {
      if (!Contains(At(whole, name), child)) return false;
    }
  }
  return true;
}

// The side's own creations and modifications below `path` (relative to the ancestor).
bool ChangedContentAt(const EntryPtr& ancestor, const EntryPtr& side, const std::string& path) {
  // A side that only deleted something gives an empty list and so counts as unchanged here.
  return !nonDeletionChangesOnly(diff(At(ancestor, path), At(side, path), path)).empty();
}

// Compact text for failure traces: a directory holding the executable file a with digest 1 prints
// as {a:f1x }, a link to y as ly, and an absent entry as a dash.
std::string Describe(const EntryPtr& e) {
  if (!e) return "-";
  switch (e->kind) {
    case EntryKind::File:
      return "f" + *e->digest + (e->executable ? "x" : "");
    case EntryKind::Symlink:
      return "l" + e->target;
    case EntryKind::Directory:
      break;
  }
  std::string s = "{";
  if (e->contents) {
    for (const auto& [name, child] : *e->contents) s += name + ":" + Describe(child) + " ";
  }
  return s + "}";
}

// A failed ASSERT leaves only this function; the loop in RandomTrees then stops because it tests
// HasFatalFailure.
void CheckTrial(SynchronizationMode mode, const EntryPtr& ancestor, const EntryPtr& alpha,
                const EntryPtr& beta) {
  SCOPED_TRACE("ancestor " + Describe(ancestor) + " alpha " + Describe(alpha) + " beta " +
               Describe(beta));
  ReconcileResult r = Reconcile(ancestor, alpha, beta, mode);

  // Every change describes what its side holds now, so a careful transition can carry it
  // out; and the lists apply in order.
  for (const Change& c : r.alphaChanges) ASSERT_TRUE(Equal(At(alpha, c.path), c.old)) << c.path;
  for (const Change& c : r.betaChanges) ASSERT_TRUE(Equal(At(beta, c.path), c.old)) << c.path;
  Result<EntryPtr> alphaAfter = Apply(alpha, r.alphaChanges);
  Result<EntryPtr> betaAfter = Apply(beta, r.betaChanges);
  ASSERT_TRUE(alphaAfter.ok() && betaAfter.ok());
  // The ancestor's list is only required to apply; the tree it gives is not compared.
  ASSERT_TRUE(Apply(ancestor, r.ancestorChanges).ok());

  // Both sides' paths are collected because they can lie at different depths: when alpha deletes d
  // and beta adds d/x, alpha's change is at d and beta's at d/x.
  std::set<std::string> conflictPaths;
  for (const Conflict& c : r.conflicts) {
    ASSERT_TRUE(EnsureValid(&c).ok());
    for (const Change& ch : c.alphaChanges) conflictPaths.insert(ch.path);
    for (const Change& ch : c.betaChanges) conflictPaths.insert(ch.path);
  }

  switch (mode) {
    case SynchronizationModeTwoWaySafe:
      EXPECT_TRUE(EqualOutside(*alphaAfter, *betaAfter, conflictPaths));
      // Nothing either side created or modified is replaced.
      for (const Change& c : r.alphaChanges)
        EXPECT_FALSE(ChangedContentAt(ancestor, alpha, c.path));
      for (const Change& c : r.betaChanges) EXPECT_FALSE(ChangedContentAt(ancestor, beta, c.path));
      break;
    case SynchronizationModeTwoWayResolved:
      EXPECT_TRUE(r.conflicts.empty());
      EXPECT_TRUE(Equal(*alphaAfter, *betaAfter));
      // Alpha only takes beta's content where alpha changed nothing.
      for (const Change& c : r.alphaChanges) {
        EXPECT_TRUE(Equal(At(ancestor, c.path), At(alpha, c.path))) << c.path;
      }
      break;
    case SynchronizationModeOneWaySafe: {
      EXPECT_TRUE(r.alphaChanges.empty());
      for (const Change& c : r.betaChanges) EXPECT_FALSE(ChangedContentAt(ancestor, beta, c.path));
      // What beta created or modified is still there, and elsewhere beta follows alpha.
      std::set<std::string> kept = conflictPaths;
      // Beta's own content can stay without any conflict, as when it adds a file that alpha never
      // had, so these paths are excluded from the comparison along with the conflicts.
      for (const Change& own : nonDeletionChangesOnly(diff(ancestor, beta))) {
        // Contains rather than Equal, because where both sides created the same directory beta
        // also receives the children that only alpha has.
        EXPECT_TRUE(Contains(At(*betaAfter, own.path), own.new_)) << own.path;
        kept.insert(own.path);
      }
      EXPECT_TRUE(EqualOutside(alpha, *betaAfter, kept));
      break;
    }
    case SynchronizationModeOneWayReplica:
      EXPECT_TRUE(r.alphaChanges.empty());
      EXPECT_TRUE(r.conflicts.empty());
      EXPECT_TRUE(Equal(*betaAfter, alpha));
      break;
    default:
      FAIL();
  }
}

class OstrelReconcileProperty : public ::testing::TestWithParam<SynchronizationMode> {};

TEST_P(OstrelReconcileProperty, RandomTrees) {
  TreeGen gen(kSeed + GetParam());
  int conflicts = 0;
  for (int trial = 0; trial < kTrialsPerMode && !HasFatalFailure(); ++trial) {
    SCOPED_TRACE(trial);
    // Every tenth trial has no ancestor, as in a first synchronization. Each side is then a new
    // tree for rolls 6 to 19 and absent otherwise.
    EntryPtr ancestor = trial % 10 == 0 ? nullptr : gen.Random(3);
    EntryPtr alpha = gen.Mutate(ancestor, 3);
    EntryPtr beta = gen.Mutate(ancestor, 3);
    CheckTrial(GetParam(), ancestor, alpha, beta);
    // CheckTrial returns nothing, so Reconcile runs again for the count; it is a pure function and
    // gives the same conflicts.
    conflicts += static_cast<int>(Reconcile(ancestor, alpha, beta, GetParam()).conflicts.size());
  }
  // The generator must reach the interesting cases, not only agreement.
  if (GetParam() == SynchronizationModeTwoWaySafe || GetParam() == SynchronizationModeOneWaySafe) {
    // The other two modes settle every disagreement before a conflict can be recorded, so a
    // minimum count makes sense only for the safe modes.
    EXPECT_GT(conflicts, 10);
  }
}

// The mode's text becomes part of the test name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, OstrelReconcileProperty,
                         ::testing::Values(SynchronizationModeTwoWaySafe,
                                           SynchronizationModeTwoWayResolved,
                                           SynchronizationModeOneWaySafe,
                                           SynchronizationModeOneWayReplica),
                         [](const auto& info) { return String(info.param); });

}  // namespace
}  // namespace larimo::ostrel::sync
