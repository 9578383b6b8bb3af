/*
 * Runs Transition on real temporary folders and checks the disk, the answered entries, the
 * problems and the placed cache. A test writes files below root_, calls ScanRoot when its changes
 * name existing entries, stages new contents through provider_ and hands the changes to Run.
 * ScanRoot stores its cache in cache_ and Run passes that cache on, so whatever is written between
 * the two is unknown to the transition. Anything to be replaced or removed therefore has to be
 * scanned first.
 */
#include "ostrel/pkg/sync/transition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "lib/fs/filesystem.h"
#include "ostrel/pkg/filesystem/metadata.h"
#include "ostrel/pkg/sync/scan.h"
#include "testing/ostrel/sync_test_trees.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::sync {
namespace {

using testing::At;
using testing::CountingHasher;
using testing::Dir;
using testing::File;
using testing::Hex;
using testing::Link;
using testing::ReadFile;
using testutil::TempDir;

// Gives the kind of digest that entries and caches hold; Hex is applied where it becomes a file
// name. Used without Stage, it makes a digest the provider cannot serve.
std::string Sha1(std::string_view data) {
  auto h = NewSHA1Hasher();
  h->Write(AsBytes(data));
  return h->Sum();
}

// Staged files by digest in a folder of their own; counts requests, and can run an action
// when asked (to change the disk at the worst moment).
class FolderProvider final : public Provider {
 public:
  explicit FolderProvider(std::string folder) : folder_(std::move(folder)) {}
  // Stages `content` and answers its digest.
  std::string Stage(std::string_view content) {
    std::string d = Sha1(content);
    std::ofstream(folder_ + "/" + Hex(d), std::ios::binary) << content;
    return d;
  }
  Result<std::string> Provide(std::string_view path, std::string_view digest) override {
    ++requests;
    // Runs before the lookup, so the disk changes while the transition is in the middle of this
    // path and has not yet received the staged file.
    if (onProvide) onProvide(path);
    std::string p = folder_ + "/" + Hex(digest);
    // Has to be a does-not-exist error: the transition sets providerMissingFiles for it, and
    // NeverDestroysWhatItDoesNotKnow compares the text word for word.
    if (access(p.c_str(), F_OK) != 0) return Wrap(fs::ErrNotExist, "stat " + p);
    return p;
  }
  int requests = 0;
  std::function<void(std::string_view)> onProvide;

 private:
  std::string folder_;
};

class TransitionTest : public ::testing::Test {
 protected:
  // Sets only the path and makes no folder, which RootItselfCanBeCreatedAndRemoved relies on.
  // Other tests make it through Mkdir or Write.
  void SetUp() override { root_ = base_ / "root"; }
  // Scans the root, so that its cache describes what is on disk now.
  EntryPtr ScanRoot() {
    auto h = NewSHA1Hasher();
    // The fifth argument is an earlier cache; with none given, digests come from reading the
    // files, not from what a former scan or transition said.
    auto r = Scan(root_, nullptr, nullptr, *h, nullptr, {}, nullptr,
                  filesystem::behavior::ProbeModeProbe, SymlinkModePortable);
    EXPECT_TRUE(r.ok()) << r.error().message();
    cache_ = r->cache;
    return r->root;
  }
  TransitionResult Run(const std::vector<Change>& changes,
                       SymlinkMode links = SymlinkModePortable) {
    // Before the first ScanRoot an empty cache is passed: enough to create things, while replacing
    // or removing a file would find nothing to validate against.
    return Transition(root_, changes, cache_ ? *cache_ : Cache(), links, 0644, 0755, nullptr, false,
                      provider_);
  }
  std::vector<std::string> ProblemTexts(const TransitionResult& r) {
    std::vector<std::string> out;
    for (const Problem& p : r.problems) out.push_back(p.path + ": " + p.error);
    return out;
  }

  TempDir base_;
  // Must stay above provider_, whose initializer takes its path: members are initialized in order
  // of declaration.
  TempDir staging_;
  std::string root_;
  FolderProvider provider_{staging_.path()};
  std::shared_ptr<const Cache> cache_;
};

TEST_F(TransitionTest, CreatesATreeAndListsOnlyWhatWasCreated) {
  base_.Mkdir("root");
  std::string dx = provider_.Stage("x content");
  auto tree = Dir(
      {{"x", File(dx, true)}, {"y", File(Sha1("never staged"))}, {"l", Link("x")}, {"e", Dir()}});
  auto r = Run({{"d", nullptr, tree}});
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_TRUE(r.providerMissingFiles);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "d/y");
  EXPECT_EQ(r.problems[0].error.rfind("unable to create file: unable to locate staged file", 0),
            0u);
  const EntryPtr& made = r.results[0];
  EXPECT_TRUE(At(made, "x"));
  EXPECT_TRUE(At(made, "l"));
  EXPECT_TRUE(At(made, "e"));
  EXPECT_FALSE(At(made, "y"));
  EXPECT_EQ(ReadFile(root_ + "/d/x"), "x content");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/d/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0644 plus an execute bit per read bit
  ASSERT_EQ(stat((root_ + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // What a scan now finds is exactly what the transition answered.
  EXPECT_TRUE(Equal(At(ScanRoot(), "d"), made));
}

TEST_F(TransitionTest, NeverDestroysWhatItDoesNotKnow) {
  base_.Write("root/edited", "scanned");
  base_.Write("root/d/x", "x");
  base_.Write("root/dir/file", "f");
  EntryPtr scanned = ScanRoot();
  // 7 bytes become 22, so the mismatch shows in the size even if both writes get the same time
  // stamp.
  base_.Write("root/edited", "changed after the scan");
  base_.Write("root/d/y", "unknown");
  auto r = Run({
      {"edited", At(scanned, "edited"), nullptr},
      {"d", At(scanned, "d"), nullptr},
      {"Dir/file", At(scanned, "dir/file"), nullptr},
      {"dir/file", At(scanned, "dir/file"), File(Sha1("new"))},
  });
  EXPECT_EQ(ProblemTexts(r),
            (std::vector<std::string>{
                "edited: unable to remove file: unable to validate existing file: modification "
                "detected",
                "d/y: unknown content encountered on disk",
                "Dir/file: unable to walk to transition root: parent path does not exist or has "
                "incorrect casing",
                "dir/file: unable to swap file: unable to locate staged file: stat " +
                    staging_.path() + "/" + Hex(Sha1("new")) + ": no such file or directory",
            }));
  EXPECT_TRUE(r.providerMissingFiles);
  // The refused removal answers the old entry itself, the same object and not an equal copy.
  EXPECT_EQ(r.results[0].get(), At(scanned, "edited").get());
  EXPECT_EQ(ReadFile(root_ + "/edited"), "changed after the scan");
  // d stays with y; x went, so the result lists nothing.
  ASSERT_TRUE(r.results[1]);
  EXPECT_FALSE(r.results[1]->contents);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/d/x"));
  EXPECT_EQ(ReadFile(root_ + "/d/y"), "unknown");
  EXPECT_EQ(ReadFile(root_ + "/dir/file"), "f");
}

TEST_F(TransitionTest, CreationsNeverReplaceWhatAppeared) {
  base_.Mkdir("root");
  base_.Write("root/there", "already");
  std::string d = provider_.Stage("new");
  // Appears between the existence check and the move into place.
  provider_.onProvide = [&](std::string_view path) {
    if (path == "racing") base_.Write("root/racing", "written meanwhile");
  };
  auto r = Run({{"there", nullptr, File(d)}, {"racing", nullptr, File(d)}});
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0].error,
            "unable to create file: unable to ensure path does not exist: path exists");
  EXPECT_EQ(r.problems[1].error.rfind("unable to create file: unable to relocate staged file", 0),
            0u);
  // An absent result says that the transition put nothing there, not that the path is free: both
  // files still exist on disk.
  EXPECT_FALSE(r.results[0]);
  EXPECT_FALSE(r.results[1]);
  EXPECT_EQ(ReadFile(root_ + "/there"), "already");
  EXPECT_EQ(ReadFile(root_ + "/racing"), "written meanwhile");
}

TEST_F(TransitionTest, SwapsContentOrOnlyTheMode) {
  base_.Write("root/f", "v1");
  base_.Write("root/g", "same");
  EntryPtr scanned = ScanRoot();
  std::string d2 = provider_.Stage("v2");
  auto r = Run({{"f", At(scanned, "f"), File(d2)},
                {"g", At(scanned, "g"), File(*At(scanned, "g")->digest, true)}});
  // The streamed text is evaluated only when the check fails, so index 0 is never read from an
  // empty list.
  EXPECT_TRUE(r.problems.empty()) << ProblemTexts(r)[0];
  EXPECT_EQ(provider_.requests, 1);  // the flag change asks for nothing
  EXPECT_EQ(ReadFile(root_ + "/f"), "v2");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/g").c_str(), &st), 0);
  // The read bits of 0644 are 0444; shifted down by two they give the execute bits 0111, and
  // together 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(root_ + "/g"), "same");
}

// The files moved into place come back with their scan information, so that the next scan
// reads none of them; a file that was not moved (mode change, missing content) does not.
TEST_F(TransitionTest, PlacedFilesNeedNoHashingByTheNextScan) {
  base_.Write("root/f", "v1");
  base_.Write("root/g", "same");
  EntryPtr scanned = ScanRoot();
  std::string d2 = provider_.Stage("v2"), dn = provider_.Stage("n"), dt = provider_.Stage("top");
  // Three of the five changes move a file into place: f, d/n and top. g changes only its mode, and
  // miss has no staged content, which is the single problem.
  auto r = Run({{"f", At(scanned, "f"), File(d2)},
                {"g", At(scanned, "g"), File(*At(scanned, "g")->digest, true)},
                {"d", nullptr, Dir({{"n", File(dn)}})},
                {"top", nullptr, File(dt, true)},
                {"miss", nullptr, File(Sha1("never staged"))}});
  ASSERT_EQ(r.problems.size(), 1u);
  std::map<std::string, std::string> digests;
  for (const auto& [path, entry] : r.placed.entries) {
    digests[path] = entry.digest;
    struct stat st;
    ASSERT_EQ(lstat((root_ + "/" + path).c_str(), &st), 0) << path;
    EXPECT_EQ(entry.mode, filesystem::ModeFromStat(st.st_mode)) << path;
    EXPECT_EQ(entry.modificationTime,
              (Timestamp{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)}))
        << path;
    EXPECT_EQ(entry.size, static_cast<uint64_t>(st.st_size)) << path;
    EXPECT_EQ(entry.fileID, st.st_ino) << path;
  }
  EXPECT_EQ(digests, (std::map<std::string, std::string>{{"f", d2}, {"d/n", dn}, {"top", dt}}));

  Cache next = *cache_;
  // Overwriting is needed for f: a plain insert would keep the old entry for v1.
  for (const auto& [path, entry] : r.placed.entries) next.entries.insert_or_assign(path, entry);
  CountingHasher h;
  auto rescan = Scan(root_, nullptr, nullptr, h, std::make_shared<const Cache>(std::move(next)), {},
                     nullptr, filesystem::behavior::ProbeModeProbe, SymlinkModePortable);
  ASSERT_TRUE(rescan.ok()) << rescan.error().message();
  // g keeps its entry from before the mode change, so zero also shows that a new mode alone does
  // not make the scan read a file.
  EXPECT_EQ(h.files, 0);
  // This second scan has no cache and reads the files, so equality confirms the digests carried
  // over from placed.
  EXPECT_TRUE(Equal(rescan->root, ScanRoot()));
}

TEST_F(TransitionTest, CrossDeviceMoveGoesThroughATemporaryFile) {
  TempDir other;  // in the test's temp folder; the staged file goes to /dev/shm
  struct stat a, b;
  // The order keeps a and b from being read after a failed stat. Equal device numbers would mean a
  // plain rename, which never takes the path tested here.
  if (stat("/dev/shm", &b) != 0 || stat(base_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    if (getenv("CI") != nullptr && std::string(getenv("CI")) == "true") FAIL() << "no /dev/shm";
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // An array and not a pointer to the literal: mkdtemp writes the chosen name over the X's, and
  // tmpl is the folder's path from then on.
  char tmpl[] = "/dev/shm/larimo-stage-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  FolderProvider shm(tmpl);
  std::string d = shm.Stage("across");
  base_.Mkdir("root");
  auto r = Transition(root_, {{"f", nullptr, File(d)}}, Cache(), SymlinkModePortable, 0600, 0700,
                      nullptr, false, shm);
  EXPECT_TRUE(r.problems.empty()) << ProblemTexts(r)[0];
  EXPECT_EQ(ReadFile(root_ + "/f"), "across");
  EXPECT_TRUE(std::filesystem::is_empty(tmpl));  // the staged file is gone
  for (auto& e : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename(), "f");  // no intermediate file left
  }
  std::filesystem::remove_all(tmpl);
}

TEST_F(TransitionTest, RefusalsByMode) {
  base_.Mkdir("root");
  auto r = Run({{"l", nullptr, Link("x")}, {"m", nullptr, Link("a/../x")}}, SymlinkModeIgnore);
  EXPECT_EQ(
      r.problems[0].error,
      "unable to create symlink: symbolic link creation requested with symbolic links ignored");
  // The target is ..\x with one backslash, which portable mode refuses although POSIX takes it as
  // an ordinary name character.
  auto p = Run({{"m", nullptr, Link("..\\x")}});
  EXPECT_EQ(p.problems[0].error,
            "unable to create symlink: symbolic link was not in normalized form or was not "
            "portable");
  // The empty path means the root itself, and creating that needs a parent folder to work in; /
  // has none.
  auto atRoot = Transition("/", {{"", nullptr, Dir()}}, Cache(), SymlinkModePortable, 0644, 0755,
                           nullptr, false, provider_);
  EXPECT_EQ(atRoot.problems[0].error,
            "unable to walk to transition root parent: root path is a filesystem root");
}

TEST_F(TransitionTest, RootItselfCanBeCreatedAndRemoved) {
  std::string d = provider_.Stage("c");
  auto r = Run({{"", nullptr, Dir({{"c", File(d)}})}});
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(ReadFile(root_ + "/c"), "c");
  // Needed before the removal: it fills cache_, against which c is validated, and gives the old
  // tree that lists what may go.
  EntryPtr scanned = ScanRoot();
  auto gone = Run({{"", scanned, nullptr}});
  EXPECT_TRUE(gone.problems.empty());
  EXPECT_FALSE(gone.results[0]);
  EXPECT_FALSE(std::filesystem::exists(root_));
}

}  // namespace
}  // namespace larimo::ostrel::sync
