// The raw route's fingerprint cache against real files of a temp tree.
#include "fileserve/etag_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "testing/device/test_tree.h"
#include "utils/md5.h"

namespace larimo::fileserve {
namespace {

using device::testing::kDev;
using device::testing::Tree;

std::string V(const std::string& rel) { return std::string(kDev) + "/" + rel; }

// Sets the modification time to `sec` seconds after the epoch, long settled.
void SetMtime(const std::string& path, time_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string Md5Hex(const std::string& s) {
  utils::Md5 md5;
  return utils::Hex(md5.Sum(s.data(), s.size()));
}

// Opens the file of the tree and asks the cache for its fingerprint.
std::string Fingerprint(EtagCache& cache, Tree& t, const std::string& rel) {
  auto f = t.explorer->Open(V(rel));
  EXPECT_TRUE(f.ok());
  if (!f.ok()) return "";
  auto info = (*f)->Stat();
  EXPECT_TRUE(info.ok());
  auto h = CachedFingerprint(cache, **f, **info);
  EXPECT_TRUE(h.ok());
  (void)(*f)->Close();
  return h.ok() ? *h : "";
}

// A stale fingerprint would let a browser keep old content: every way a file changes
// (in place with a new time, replaced by a new file with the old time) gives a new one.
TEST(EtagCache, FollowsEveryChangeOfTheFile) {
  Tree t;
  EtagCache cache;
  const std::string path = t.Root("private") + "/f.txt";
  t.Write("private/f.txt", "version one");
  SetMtime(path, 1000000000);
  EXPECT_EQ(Fingerprint(cache, t, "private/f.txt"), Md5Hex("version one"));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(Fingerprint(cache, t, "private/f.txt"), Md5Hex("version one"));
  EXPECT_EQ(cache.size(), 1u);

  t.Write("private/f.txt", "version two");  // same size, written in place
  SetMtime(path, 1000000001);
  EXPECT_EQ(Fingerprint(cache, t, "private/f.txt"), Md5Hex("version two"));

  t.Write("private/g.txt", "version 333");  // same size and time, another inode
  SetMtime(t.Root("private") + "/g.txt", 1000000001);
  ASSERT_EQ(std::rename((t.Root("private") + "/g.txt").c_str(), path.c_str()), 0);
  EXPECT_EQ(Fingerprint(cache, t, "private/f.txt"), Md5Hex("version 333"));
}

// A file written just now may be written again within the same timestamp tick: it is not
// remembered until its time has settled.
TEST(EtagCache, FreshFilesAreHashedEveryTime) {
  Tree t;
  EtagCache cache;
  t.Write("private/new.txt", "fresh");
  EXPECT_EQ(Fingerprint(cache, t, "private/new.txt"), Md5Hex("fresh"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(EtagCache, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
  EtagCache cache(2);
  FileVersion a{1, 1, 10, 5}, b{1, 2, 10, 5}, c{1, 3, 10, 5};
  cache.Put(a, "a");
  cache.Put(b, "b");
  EXPECT_EQ(cache.Get(a), "a");  // a is now the most recent
  cache.Put(c, "c");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get(b), std::nullopt);
  EXPECT_EQ(cache.Get(a), "a");
  EXPECT_EQ(cache.Get(c), "c");
}

}  // namespace
}  // namespace larimo::fileserve
