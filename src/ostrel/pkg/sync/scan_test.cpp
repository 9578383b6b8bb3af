/*
 * Runs scans over real temporary folders and checks the trees, caches and problems they answer.
 * Tests build a small tree, scan it through ScanOf and look entries up by path; rescans pass an
 * earlier result back in so that its caches are reused. A counting hasher shows how many files
 * were read, and comparing entry pointers shows which sub-trees were reused and which were built
 * again. The tests need a file system with POSIX permissions, links and fifos.
 */
#include "ostrel/pkg/sync/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "testing/ostrel/sync_test_trees.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::sync {
namespace {

using testing::At;
using testing::CountingHasher;
using testutil::TempDir;
namespace behavior = filesystem::behavior;

std::string Sha1(std::string_view data) {
  auto h = NewSHA1Hasher();
  h->Write(AsBytes(data));
  return h->Sum();
}

// `previous` supplies only the two caches; a baseline tree is passed separately, so a test can use
// the caches with or without one. By default all of them are absent and the scan starts fresh.
Result<ScanResult> ScanOf(const std::string& root, Hasher& h, const ScanResult* previous = nullptr,
                          const EntryPtr& baseline = nullptr,
                          const std::unordered_set<std::string>* recheck = nullptr,
                          std::vector<std::string> ignores = {},
                          SymlinkMode links = SymlinkModePortable) {
  return Scan(root, baseline, recheck, h, previous ? previous->cache : nullptr, ignores,
              previous ? previous->ignoreCache : nullptr, behavior::ProbeModeProbe, links);
}

// Sets access and modification time to a whole second. A failed assertion ends only this helper:
// the calling test runs on, already marked as failed.
void SetMtime(const std::string& path, int64_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(Scan, MissingRootIsEmptyAndALinkedRootIsRefused) {
  TempDir dir;
  CountingHasher h;
  auto missing = ScanOf(dir / "none", h);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->root);
  EXPECT_TRUE(missing->cache->entries.empty());
  // The link leads to an existing folder, so the refusal comes from the root being a link and not
  // from a missing target.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(ScanOf(dir / "link", h).error().message(),
            "unable to open synchronization root: unsupported open type");
  EXPECT_EQ(
      ScanOf(dir.path(), h, nullptr, nullptr, nullptr, {}, SymlinkModePOSIXRaw).error().message(),
      "raw POSIX symlinks not supported on Windows");
}

TEST(Scan, SingleFileRoot) {
  TempDir dir;
  dir.Write("f", "hello");
  chmod((dir / "f").c_str(), 0755);
  CountingHasher h;
  auto r = ScanOf(dir / "f", h);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->root);
  EXPECT_EQ(r->root->kind, EntryKind::File);
  EXPECT_EQ(*r->root->digest, Sha1("hello"));
  EXPECT_TRUE(r->root->executable);
  // A root that is itself a file has the empty path, and that is its cache key.
  EXPECT_EQ(r->cache->entries.count(""), 1u);
}

TEST(Scan, TreeKindsIgnoresAndWorkFiles) {
  TempDir dir;
  dir.Write("a.txt", "A");
  dir.Write("sub/b.txt", "B");
  chmod((dir / "sub/b.txt").c_str(), 0700);
  dir.Write(".git/config", "x");
  dir.Write(".ostrel-temporary-atomic-write123", "left over");
  dir.Mkdir("empty");
  // A fifo is neither file, folder nor link. The count of 6 and the empty problem list below show
  // that it is left out silently, as are the ignored folder and the work file.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("../a.txt", (dir / "sub/up").c_str()), 0);
  CountingHasher h;
  auto r = ScanOf(dir.path(), h, nullptr, nullptr, nullptr, {".git/"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->preservesExecutability);
  EXPECT_FALSE(r->decomposesUnicode);
  EXPECT_EQ(Count(r->root), 6u);  // root, a.txt, sub, sub/b.txt, sub/up, empty
  EXPECT_EQ(*At(r->root, "a.txt")->digest, Sha1("A"));
  EXPECT_FALSE(At(r->root, "a.txt")->executable);
  EXPECT_TRUE(At(r->root, "sub/b.txt")->executable);
  EXPECT_EQ(At(r->root, "sub/up")->kind, EntryKind::Symlink);
  EXPECT_EQ(At(r->root, "empty")->kind, EntryKind::Directory);
  // Only a.txt and sub/b.txt are cached; folders and links have no digest to keep.
  EXPECT_EQ(r->cache->entries.size(), 2u);
  EXPECT_TRUE(r->ignoreCache->at({".git", true}));
  EXPECT_TRUE(r->problems.empty());
  EXPECT_TRUE(EnsureValid(r->root).ok());
}

TEST(Scan, SymbolicLinkModes) {
  TempDir dir;
  dir.Write("a", "A");
  // The target is `..\x`. Portable mode reads the backslash as a separator, so from "l" at the top
  // level the target climbs one level above the root.
  ASSERT_EQ(symlink("..\\x", (dir / "l").c_str()), 0);
  CountingHasher h;
  auto portable = ScanOf(dir.path(), h);
  EXPECT_EQ(portable.error().message(),
            "invalid symbolic link (l): target references location outside synchronization root");
  // The same link that failed the portable scan does no harm here, because ignore mode leaves
  // links out before their targets matter.
  auto ignored = ScanOf(dir.path(), h, nullptr, nullptr, nullptr, {}, SymlinkModeIgnore);
  ASSERT_TRUE(ignored.ok());
  EXPECT_FALSE(At(ignored->root, "l"));
  EXPECT_EQ(ignored->cache->entries.size(), 1u);
  dir.Mkdir("sub");
  ASSERT_EQ(symlink("..\\a", (dir / "sub/l").c_str()), 0);
  // The escaping link must go first, or it would fail the next portable scan as it did the first.
  // From "sub/l" the target `..\a` stays inside the root and is recorded with "/".
  unlink((dir / "l").c_str());
  auto normalized = ScanOf(dir.path(), h);
  ASSERT_TRUE(normalized.ok());
  EXPECT_EQ(At(normalized->root, "sub/l")->target, "../a");
}

TEST(Scan, NamesTheRecordsCannotCarryAreProblemsNotFailures) {
  TempDir dir;
  dir.Write("good", "g");
  dir.Write("bad\xff", "x");
  dir.Write("back\\slash", "y");
  CountingHasher h;
  auto r = ScanOf(dir.path(), h);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The root and "good" are the two entries.
  EXPECT_EQ(Count(r->root), 2u);
  ASSERT_EQ(r->problems.size(), 2u);
  // The order in which the folder is listed is not fixed, so each problem is recognized by its
  // text and not by its position.
  for (const Problem& p : r->problems) {
    SCOPED_TRACE(p.path);
    if (p.error == "name is not valid UTF-8") {
      // The invalid byte 0xFF appears as U+FFFD, encoded as EF BF BD, so the problem's own path is
      // valid UTF-8.
      EXPECT_EQ(p.path, "bad\xEF\xBF\xBD");
    } else {
      EXPECT_EQ(p.error, "path separator appears in name");
      EXPECT_EQ(p.path, "back\\slash");
    }
  }
  EXPECT_EQ(r->cache->entries.size(), 1u);
}

// Which files a rescan with the cache reads again.
TEST(Scan, CacheReuse) {
  TempDir dir;
  for (const char* n : {"same", "touched", "chmodded", "rewritten"}) dir.Write(n, "content");
  // Fixed times make the later comparisons independent of how fast the test runs.
  for (const char* n : {"same", "touched", "chmodded", "rewritten"}) SetMtime(dir / n, 1000);
  CountingHasher h;
  auto first = ScanOf(dir.path(), h);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(h.files, 4);

  SetMtime(dir / "touched", 2000);
  chmod((dir / "chmodded").c_str(), 0600);
  dir.Write("rewritten", "other content");
  SetMtime(dir / "rewritten", 1000);  // same time, another size
  // The counter runs on across scans, so it is reset to count the second scan alone.
  h.files = 0;
  auto second = ScanOf(dir.path(), h, &*first);
  ASSERT_TRUE(second.ok());
  // The touched file is read again and keeps its digest; the permission change alone is
  // not a reason to read.
  EXPECT_EQ(h.files, 2);
  // The size went from 7 to 13 bytes with the time put back to 1000, so the size had to reveal the
  // new content.
  EXPECT_EQ(second->cache->entries.at("rewritten").digest, Sha1("other content"));
  const auto& c1 = first->cache->entries;
  const auto& c2 = second->cache->entries;
  EXPECT_EQ(c2.at("touched").digest, c1.at("touched").digest);
  EXPECT_EQ(c2.at("touched").modificationTime->seconds, 2000);
  EXPECT_EQ(c2.at("chmodded").digest, c1.at("chmodded").digest);
  EXPECT_EQ(c2.at("chmodded").mode & 0777, 0600u);
  EXPECT_EQ(c2.at("same").mode, c1.at("same").mode);
}

TEST(Scan, FileGrowingWhileHashed) {
  TempDir dir;
  dir.Write("big", std::string(100000, 'x'));
  CountingHasher h;
  // The 100000 bytes do not fit in one 32768-byte buffer, so the first write to the hasher comes
  // while most of the file is unread. The four bytes appended then make the hashed total differ
  // from the size taken before.
  h.onFirstWrite = [&] { std::ofstream(dir / "big", std::ios::app) << "more"; };
  EXPECT_EQ(ScanOf(dir.path(), h).error().message(), "hashed size mismatch");
}

// With a baseline, only the dirty path's ancestors are listed again; every other sub-tree
// is the baseline's own object, even when the disk below it changed unseen.
TEST(Scan, BaselineReuse) {
  TempDir dir;
  dir.Write("a/b/f", "1");
  dir.Write("a/c/g", "2");
  dir.Write("d/h", "3");
  CountingHasher h;
  auto first = ScanOf(dir.path(), h);
  ASSERT_TRUE(first.ok());
  // This file lies under the path to be rechecked and must be found. The two "unseen" files lie
  // outside it, and their absence from the second tree proves that those folders were not listed
  // again.
  dir.Write("a/b/new", "4");
  dir.Write("d/unseen", "5");
  dir.Write("a/c/unseen", "6");
  std::unordered_set<std::string> recheck = {"a/b"};
  auto second = ScanOf(dir.path(), h, &*first, first->root, &recheck);
  ASSERT_TRUE(second.ok()) << second.error().message();
  const EntryPtr& r1 = first->root;
  const EntryPtr& r2 = second->root;
  EXPECT_NE(r1.get(), r2.get());
  // "a" is a new object because one of its children changed, though "a" itself is not in the
  // recheck set.
  EXPECT_NE(At(r1, "a").get(), At(r2, "a").get());
  EXPECT_NE(At(r1, "a/b").get(), At(r2, "a/b").get());
  EXPECT_TRUE(At(r2, "a/b/new"));
  EXPECT_EQ(At(r1, "a/c").get(), At(r2, "a/c").get());
  EXPECT_EQ(At(r1, "d").get(), At(r2, "d").get());
  EXPECT_FALSE(At(r2, "d/unseen"));
  EXPECT_FALSE(At(r2, "a/c/unseen"));
  // Reused files keep their cache entries.
  EXPECT_EQ(second->cache->entries.count("d/h"), 1u);
  EXPECT_EQ(second->cache->entries.count("a/c/g"), 1u);
  // The four entries are a/b/f, a/b/new, a/c/g and d/h.
  EXPECT_EQ(second->cache->entries.size(), 4u);

  // Nothing dirty: the baseline and the caches themselves, without touching the disk.
  auto third = ScanOf(dir.path(), h, &*second, second->root);
  ASSERT_TRUE(third.ok());
  // Equal pointers, not merely equal trees, show that nothing was rebuilt.
  EXPECT_EQ(third->root.get(), second->root.get());
  EXPECT_EQ(third->cache.get(), second->cache.get());

  // A baseline whose cache is not the one it was scanned with is refused.
  auto wrong = Scan(dir.path(), first->root, &recheck, h, std::make_shared<Cache>(), {}, nullptr,
                    behavior::ProbeModeProbe, SymlinkModePortable);
  // The empty cache has no entry for the files of the baseline, so their scan information could
  // not be carried over.
  EXPECT_EQ(wrong.error().message(), "old cache entries don't correspond to baseline");
}

}  // namespace
}  // namespace larimo::ostrel::sync
