/*
 * Runs DiskCache against real temporary folders with a clock fixed at the last day of 2026, so the
 * month names in the expectations are constant. Entries go in either through Set, to test the
 * writer, or through Put, which places files directly in a month folder to imitate older content.
 * Results are read back through Get or checked on disk.
 */
#include "device/disk_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "testing/temp_dir.h"

namespace larimo::device {
namespace {

using testutil::TempDir;

namespace fsys = std::filesystem;

// 2026-12-31 12:00 local time: the month before is November whatever the day.
WallTime Dec31() {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies, so the hour holds in
  // any time zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// A failed read gives "?", which none of the expected texts equal, so it shows up as a mismatch.
std::string Read(api::HttpFile& f) { return ReadAll(f, 1 << 20).value_or("?"); }

void Put(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(DiskCache, MonthFolders) {
  FakeClock clock(Dec31());
  // Only names are computed here, so the folder "/x" need not exist.
  DiskCache c("/x", &clock);
  EXPECT_EQ(c.MonthDir(0), "2026-12");
  EXPECT_EQ(c.MonthDir(1), "2026-11");
  // Twelve back keeps the month and lowers the year by one.
  EXPECT_EQ(c.MonthDir(12), "2025-12");
}

TEST(DiskCache, SetThenGetAndDiscard) {
  TempDir d;
  FakeClock clock(Dec31());
  DiskCache c(d.path(), &clock);
  auto w = c.Set("_all/device/list");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Write(std::string_view("hello")).ok());
  ASSERT_TRUE((*w)->Close().ok());
  auto f = c.Get("_all/device/list");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Read(**f), "hello");
  auto w2 = c.Set("gone");
  ASSERT_TRUE(w2.ok());
  (*w2)->Discard();
  EXPECT_FALSE(c.Get("gone").ok());
  // Temporary files would lie directly in the month folder with an extension, while the key's top
  // folder "_all" has none.
  for (auto& e : fsys::directory_iterator(d.path() + "/2026-12")) {
    EXPECT_EQ(e.path().extension(), "") << "no temporary file stays: " << e.path();
  }
}

TEST(DiskCache, FirstSetMakesTheCacheFolder) {
  TempDir d;
  FakeClock clock(Dec31());
  // Two levels are missing below the temporary folder, so Set has to create both.
  DiskCache c(d.path() + "/user/tmp", &clock);
  auto w = c.Set("ab/cd.jpg");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Write(std::string_view("x")).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(c.Get("ab/cd.jpg").ok());
}

TEST(DiskCache, LastMonthsEntryMovesForward) {
  TempDir d;
  FakeClock clock(Dec31());
  DiskCache c(d.path(), &clock);
  Put(d.path() + "/2026-11/k/v", "old");
  Put(d.path() + "/2026-11/empty", "");
  // Two months back is beyond what Get searches, so this entry must stay unfound although it
  // exists.
  Put(d.path() + "/2026-10/two-back", "x");
  auto f = c.Get("k/v");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Read(**f), "old");
  EXPECT_TRUE(fsys::exists(d.path() + "/2026-12/k/v"));
  // The entry is moved, not copied: it must be gone from November.
  EXPECT_FALSE(fsys::exists(d.path() + "/2026-11/k/v"));
  EXPECT_TRUE(Is(c.Get("empty").error(), ErrCacheTypeNotMatch));
  EXPECT_FALSE(c.Get("two-back").ok());
}

// The first entry of a cache whose folder and its parents do not exist yet is kept.
// Keys name entries inside their month folder and nothing else.
TEST(DiskCache, KeysOutsideTheMonthFolderAreRefused) {
  TempDir d;
  FakeClock clock(Dec31());
  DiskCache c(d.path() + "/cache", &clock);
  // The folder "ok" really exists, so keys that climb out through it would resolve on disk if they
  // were let through.
  Put(d.path() + "/cache/2026-12/ok/entry", "ok");
  Put(d.path() + "/cache/2026-11/prev", "prev");
  Put(d.path() + "/cache/secret", "s");
  Put(d.path() + "/secret", "s");
  for (std::string_view key : {"", "/", "/etc/passwd", "\\secret", "C:\\x", "c:", "..", "../secret",
                               "..\\secret", "ok\\..\\..\\secret", "ok/../../../secret", "ok/..",
                               "a/../../2026-11/prev", ".", "./", "\\.\\"}) {
    SCOPED_TRACE(key);
    auto w = c.Set(key);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(Is(w.error(), ErrCacheKeyInvalid));
    EXPECT_TRUE(Is(c.Get(key).error(), ErrCacheKeyInvalid));
    // Delete reports nothing, so its refusal is proved by the files that must still exist after
    // the loop.
    c.Delete(key);
  }
  EXPECT_TRUE(fsys::exists(d.path() + "/cache/secret"));
  EXPECT_TRUE(fsys::exists(d.path() + "/secret"));
  EXPECT_TRUE(fsys::exists(d.path() + "/cache/2026-11/prev"));
  EXPECT_TRUE(fsys::exists(d.path() + "/cache/2026-12/ok/entry"));

  // Backslashes separate folders of a key like slashes.
  auto w = c.Set("ok\\win");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("w"))).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(fsys::exists(d.path() + "/cache/2026-12/ok/win"));
  auto f = c.Get("ok/win");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(Read(**f), "w");
}

TEST(DiskCache, RefreshAndClear) {
  TempDir d;
  FakeClock clock(Dec31());
  DiskCache c(d.path(), &clock);
  Put(d.path() + "/2026-10/a", "1");  // 2 back
  Put(d.path() + "/2026-9/a", "1");   // 3 back
  Put(d.path() + "/2026-6/a", "1");   // 6 back
  // Each call removes one folder, the nearest first: October now, September on the second call.
  // The third call looks at October back to July and finds nothing.
  EXPECT_TRUE(c.Refresh());
  EXPECT_FALSE(fsys::exists(d.path() + "/2026-10"));
  EXPECT_TRUE(fsys::exists(d.path() + "/2026-9"));
  EXPECT_TRUE(c.Refresh());
  EXPECT_FALSE(c.Refresh());  // six months back is never removed
  EXPECT_TRUE(fsys::exists(d.path() + "/2026-6"));
  Put(d.path() + "/2026-12/a", "1234");
  auto size = c.CacheSize();
  ASSERT_TRUE(size.ok());
  // Four bytes in December plus the one byte left in June, which counts although Refresh does not
  // reach it.
  EXPECT_EQ(*size, 5);
  EXPECT_TRUE(c.Clear());
  EXPECT_FALSE(fsys::exists(d.path() + "/2026-12"));
  // The clock has not moved, so the earlier sum is returned even though December is gone.
  EXPECT_EQ(*c.CacheSize(), 5);  // remembered for a while
  // June is six back, outside the range of Clear, so there is nothing left to find.
  EXPECT_FALSE(c.Clear());
}

}  // namespace
}  // namespace larimo::device
