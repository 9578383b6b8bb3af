// Two folders kept in sync by the engine alone: scan both, reconcile against the last
// common tree, stage what each side needs, carry out the transitions and record the new
// common tree; hundreds of random edits on both sides between (and during) cycles.
// Catches: a rescan from a baseline that differs from a full scan, a transition that
// destroys content it did not know, a cycle that loses a side's modification, conflicts
// that go unreported, and folders that fail to converge once the edits stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "lib/fs/filesystem.h"
#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/rsync/engine.h"
#include "ostrel/pkg/rsync/receiver.h"
#include "ostrel/pkg/rsync/transmit.h"
#include "ostrel/pkg/sync/reconcile.h"
#include "ostrel/pkg/sync/scan.h"
#include "ostrel/pkg/sync/transition.h"
#include "testing/ostrel/sync_test_trees.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::sync {
namespace {

namespace stdfs = std::filesystem;
using testutil::TempDir;
namespace behavior = filesystem::behavior;
using testing::At;
using testing::Hex;
using testing::ReadFile;

// One side: its root, its last scan and the staged files it was given.
class Side final : public Provider, public rsync::Sinker {
 public:
  Side(std::string root, std::string staging)
      : root_(std::move(root)), staging_(std::move(staging)) {}

  // Scans from the baseline with the paths touched since, and checks the result against a
  // scan that reuses nothing.
  void Scan(const std::set<std::string>& touched) {
    auto hasher = NewSHA1Hasher();
    std::unordered_set<std::string> recheck(touched.begin(), touched.end());
    auto r = sync::Scan(root_, tree_, &recheck, *hasher, cache_, {}, ignoreCache_,
                        behavior::ProbeModeProbe, SymlinkModePortable);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto full = sync::Scan(root_, nullptr, nullptr, *hasher, nullptr, {}, nullptr,
                           behavior::ProbeModeProbe, SymlinkModePortable);
    ASSERT_TRUE(full.ok()) << full.error().message();
    ASSERT_TRUE(Equal(r->root, full->root)) << "a rescan from the baseline missed a change";
    tree_ = r->root;
    cache_ = r->cache;
    ignoreCache_ = r->ignoreCache;
  }

  // Receives the files `changes` need from `source` through the block-delta engine, each
  // against this side's current file at the path as its base, and files each under the
  // digest of what actually arrived (a file that changed since its scan is then simply
  // not found).
  void StageFrom(const Side& source, const std::vector<Change>& changes) {
    auto deps = TransitionDependencies(changes);
    ASSERT_TRUE(deps.ok());
    const std::vector<std::string>& paths = deps->first;
    if (paths.empty()) return;
    std::vector<rsync::Signature> signatures;
    auto engine = rsync::NewEngine();
    filesystem::Opener opener(root_);
    for (const std::string& path : paths) {
      EntryPtr base = At(tree_, path);
      rsync::Signature sig;
      if (base && base->kind == EntryKind::File) {
        if (auto f = opener.Open(path); f.ok()) {
          auto s = engine->Signature(**f, 0);
          if (s.ok()) sig = std::move(s).value();
        }
      }
      signatures.push_back(std::move(sig));
    }
    (void)opener.Close();
    auto receiver = rsync::NewReceiver(root_, paths, signatures, this);
    ASSERT_TRUE(receiver.ok()) << receiver.error().message();
    Status st = rsync::Transmit(source.root_, paths, signatures, **receiver);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }

  // A staged file: written beside the others, then named after the digest of its content.
  class StagedFile final : public rsync::WriteCloser {
   public:
    explicit StagedFile(std::string folder) : folder_(std::move(folder)) {
      temp_ = folder_ + "/incoming";
      out_.open(temp_, std::ios::binary | std::ios::trunc);
    }
    using Writer::Write;
    Status Write(Bytes data) override {
      hasher_->Write(data);
      out_.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
      return out_ ? Ok() : NewError("write failed");
    }
    Status Close() override {
      out_.close();
      stdfs::rename(temp_, folder_ + "/" + Hex(hasher_->Sum()));
      return Ok();
    }

   private:
    std::string folder_, temp_;
    std::ofstream out_;
    std::unique_ptr<Hasher> hasher_ = NewSHA1Hasher();
  };

  Result<std::unique_ptr<rsync::WriteCloser>> Sink(std::string_view) override {
    return std::unique_ptr<rsync::WriteCloser>(std::make_unique<StagedFile>(staging_));
  }

  Result<std::string> Provide(std::string_view, std::string_view digest) override {
    std::string p = staging_ + "/" + Hex(digest);
    if (access(p.c_str(), F_OK) != 0) return Wrap(fs::ErrNotExist, "stat " + p);
    return p;
  }

  TransitionResult Apply(const std::vector<Change>& changes) {
    return Transition(root_, changes, *cache_, SymlinkModePortable, 0644, 0755, nullptr, false,
                      *this);
  }

  const std::string& root() const { return root_; }
  const EntryPtr& tree() const { return tree_; }

 private:
  std::string root_;
  std::string staging_;
  EntryPtr tree_;
  std::shared_ptr<const Cache> cache_;
  std::shared_ptr<const IgnoreCache> ignoreCache_;
};

// Random edits within a small set of names, so that both sides often meet at one path.
class Editor {
 public:
  explicit Editor(uint32_t seed) : rng_(seed) {}

  std::string RandomPath() {
    static const char* kNames[] = {"a", "b", "c", "d"};
    std::string p = kNames[Pick(4)];
    int depth = Pick(3);
    for (int i = 0; i < depth; ++i) p += std::string("/") + kNames[Pick(4)];
    return p;
  }

  // One edit below `root`; adds the paths it touched to `touched`.
  void Edit(const std::string& root, std::set<std::string>* touched) {
    std::string path = RandomPath();
    std::string abs = root + "/" + path;
    std::error_code ec;
    switch (Pick(6)) {
      case 0:
      case 1:
      case 2: {  // write a file, making its parents
        stdfs::path parent = stdfs::path(abs).parent_path();
        if (!stdfs::is_directory(parent, ec)) {
          if (!stdfs::create_directories(parent, ec)) return;  // a file in the way
        }
        if (stdfs::is_directory(abs, ec)) return;
        std::ofstream(abs, std::ios::binary) << Content();
        break;
      }
      case 3:  // remove whatever is there
        if (stdfs::remove_all(abs, ec) == 0) return;
        break;
      case 4:  // make a directory
        if (!stdfs::create_directories(abs, ec)) return;
        break;
      case 5: {  // flip the executable bit
        struct stat st;
        if (lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        chmod(abs.c_str(), (st.st_mode & 0100) ? 0644 : 0755);
        break;
      }
    }
    touched->insert(path);
  }

  std::string Content() {
    return "content " + std::to_string(next_++) + std::string(Pick(300), 'x');
  }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  uint64_t next_ = 0;
};

// Every file of `tree` with its digest, by path.
std::map<std::string, EntryPtr> Files(const EntryPtr& tree) {
  std::map<std::string, EntryPtr> out;
  walk("", tree, [&](const std::string& path, const EntryPtr& e) {
    if (e && e->kind == EntryKind::File) out.emplace(path, e);
  });
  return out;
}

bool Under(const std::string& path, const std::string& root) {
  return root.empty() || path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
          path[root.size()] == '/');
}

TEST(Convergence, TwoFoldersConvergeThroughTheEngine) {
  constexpr uint32_t kSeed = 20261217;
  constexpr int kEditCycles = 60;
  constexpr int kEditsPerSide = 4;  // per cycle: 480 random edits in all
  SCOPED_TRACE(kSeed);
  TempDir dir;
  for (const char* d : {"alpha", "beta", "stage-alpha", "stage-beta"}) dir.Mkdir(d);
  Side alpha(dir / "alpha", dir / "stage-alpha");
  Side beta(dir / "beta", dir / "stage-beta");
  Editor editor(kSeed);
  EntryPtr ancestor;
  std::set<std::string> touchedAlpha, touchedBeta;
  size_t conflictsSeen = 0, problems = 0;
  std::vector<Conflict> lastConflicts;

  for (int cycle = 0; cycle < kEditCycles + 6; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const bool editing = cycle < kEditCycles;
    if (editing) {
      for (int i = 0; i < kEditsPerSide; ++i) editor.Edit(alpha.root(), &touchedAlpha);
      for (int i = 0; i < kEditsPerSide; ++i) editor.Edit(beta.root(), &touchedBeta);
    }
    alpha.Scan(touchedAlpha);
    beta.Scan(touchedBeta);
    if (::testing::Test::HasFatalFailure()) return;
    touchedAlpha.clear();
    touchedBeta.clear();

    ReconcileResult rec =
        Reconcile(ancestor, alpha.tree(), beta.tree(), SynchronizationModeTwoWaySafe);
    conflictsSeen += rec.conflicts.size();
    lastConflicts = rec.conflicts;
    alpha.StageFrom(beta, rec.alphaChanges);
    beta.StageFrom(alpha, rec.betaChanges);

    // A write that lands between the scan and the transition, where a change is about to
    // happen, must survive the transition.
    std::string lateSide, latePath, lateContent;
    if (editing && editor.Pick(2) == 0) {
      bool onAlpha = editor.Pick(2) == 0;
      const Side& side = onAlpha ? alpha : beta;
      const auto& changes = onAlpha ? rec.alphaChanges : rec.betaChanges;
      std::string path = changes.empty()
                             ? editor.RandomPath()
                             : changes[editor.Pick(static_cast<int>(changes.size()))].path;
      std::string abs = side.root() + "/" + path;
      std::error_code ec;
      if (!path.empty() && stdfs::is_directory(stdfs::path(abs).parent_path(), ec) &&
          !stdfs::is_directory(abs, ec)) {
        lateSide = side.root();
        latePath = path;
        lateContent = editor.Content();
        std::ofstream(abs, std::ios::binary) << lateContent;
        (onAlpha ? touchedAlpha : touchedBeta).insert(latePath);
      }
    }

    // What each side created or modified since the common tree.
    auto modified = [&](const Side& side) {
      std::map<std::string, EntryPtr> out;
      auto before = Files(ancestor);
      for (auto& [path, e] : Files(side.tree())) {
        auto it = before.find(path);
        if (it == before.end() || !ShallowEqual(it->second, e)) out.emplace(path, e);
      }
      return out;
    };
    auto modifiedAlpha = modified(alpha), modifiedBeta = modified(beta);

    TransitionResult ra = alpha.Apply(rec.alphaChanges);
    TransitionResult rb = beta.Apply(rec.betaChanges);
    std::vector<Change> toAncestor = rec.ancestorChanges;
    for (size_t i = 0; i < rec.alphaChanges.size(); ++i) {
      toAncestor.push_back({rec.alphaChanges[i].path, nullptr, ra.results[i]});
      touchedAlpha.insert(rec.alphaChanges[i].path);
    }
    for (size_t i = 0; i < rec.betaChanges.size(); ++i) {
      toAncestor.push_back({rec.betaChanges[i].path, nullptr, rb.results[i]});
      touchedBeta.insert(rec.betaChanges[i].path);
    }
    auto next = sync::Apply(ancestor, toAncestor);
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_TRUE(EnsureValid(*next).ok());
    ancestor = *next;

    if (!lateSide.empty()) {
      EXPECT_EQ(ReadFile(lateSide + "/" + latePath), lateContent)
          << "a transition destroyed " << latePath << " written after the scan";
    }
    // A side's own creation or modification is never taken from it.
    for (auto [side, mods] : {std::pair{&alpha, &modifiedAlpha}, std::pair{&beta, &modifiedBeta}}) {
      auto hasher = NewSHA1Hasher();
      for (auto& [path, e] : *mods) {
        if (side->root() == lateSide && Under(latePath, path)) continue;
        std::string content = ReadFile(side->root() + "/" + path);
        hasher->Reset();
        hasher->Write(AsBytes(content));
        EXPECT_EQ(hasher->Sum(), *e->digest) << side->root() << ": lost " << path;
      }
    }
    problems += ra.problems.size() + rb.problems.size();
    if (::testing::Test::HasFailure()) return;
  }

  // The edits stopped: both folders are equal except where a conflict is reported.
  alpha.Scan(touchedAlpha);
  beta.Scan(touchedBeta);
  std::vector<std::string> roots;
  for (const Conflict& c : lastConflicts) roots.push_back(Root(c));
  auto fa = Files(alpha.tree()), fb = Files(beta.tree());
  std::set<std::string> paths;
  for (auto& [p, e] : fa) paths.insert(p);
  for (auto& [p, e] : fb) paths.insert(p);
  for (const std::string& p : paths) {
    auto ia = fa.find(p), ib = fb.find(p);
    bool same = ia != fa.end() && ib != fb.end() && ShallowEqual(ia->second, ib->second);
    if (same) continue;
    bool reported = false;
    for (const std::string& r : roots) reported = reported || Under(p, r);
    EXPECT_TRUE(reported) << p << " differs without a conflict";
  }
  EXPECT_GT(conflictsSeen, 0u) << "the edits never met: the test proves little";
  EXPECT_GT(problems, 0u) << "no write ever raced a transition: the test proves little";
  ReconcileResult settled =
      Reconcile(ancestor, alpha.tree(), beta.tree(), SynchronizationModeTwoWaySafe);
  EXPECT_TRUE(settled.alphaChanges.empty());
  EXPECT_TRUE(settled.betaChanges.empty());
}

}  // namespace
}  // namespace larimo::ostrel::sync
