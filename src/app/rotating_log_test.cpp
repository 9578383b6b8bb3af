#include "app/rotating_log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace larimo::app {
namespace {

using testutil::TempDir;

namespace fsys = std::filesystem;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const std::string& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST(RotatingLog, BackupNameCarriesUtcTimeWithMillis) {
  WallTime t = FromUnixMillis(1765940645006);  // 2025-12-17T03:04:05.006Z
  EXPECT_EQ(RotatingLog::BackupName("/d/larimo.log", t), "/d/larimo-2025-12-17T03-04-05.006.log");
}

// A write that would pass the limit moves the old content to a compressed, time-named
// copy; the new write starts the live file.
TEST(RotatingLog, RotatesBeforeTheLimitAndCompresses) {
  TempDir d;
  FakeClock clock(FromUnixMillis(1765940645006));
  RotatingLog log({d.path() + "/sub/larimo.log", 10, 1, std::chrono::hours(24), true, &clock});
  ASSERT_TRUE(log.Write(std::string_view("123456")).ok());
  ASSERT_TRUE(log.Write(std::string_view("7890")).ok());  // exactly 10: no rotation
  ASSERT_TRUE(log.Write(std::string_view("abc")).ok());
  auto names = Names(d.path() + "/sub");
  ASSERT_EQ(names,
            (std::vector<std::string>{"larimo-2025-12-17T03-04-05.006.log.gz", "larimo.log"}));
  EXPECT_EQ(Gunzip(d.path() + "/sub/" + names[0]), "1234567890");
  EXPECT_EQ(ReadFile(d.path() + "/sub/larimo.log"), "abc");
  EXPECT_EQ(fsys::status(d.path() + "/sub").permissions() & fsys::perms::all,
            fsys::perms::owner_all);
}

// One old copy is kept, and none older than the age limit.
TEST(RotatingLog, KeepsOneCopyForADay) {
  TempDir d;
  FakeClock clock(FromUnixMillis(1765940645006));
  RotatingLog log({d.path() + "/larimo.log", 4, 1, std::chrono::hours(24), true, &clock});
  ASSERT_TRUE(log.Write(std::string_view("aaaa")).ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(log.Write(std::string_view("bbbb")).ok());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(log.Write(std::string_view("cccc")).ok());
  auto names = Names(d.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(Gunzip(d.path() + "/" + names[0]), "bbbb");  // the newest copy survives
  clock.Advance(std::chrono::hours(25));
  ASSERT_TRUE(log.Write(std::string_view("dddd")).ok());
  names = Names(d.path());
  ASSERT_EQ(names.size(), 2u);  // the day-old copy went, the fresh one stays
  EXPECT_EQ(Gunzip(d.path() + "/" + names[0]), "cccc");
}

// An existing file is appended to and counts towards the limit.
TEST(RotatingLog, AppendsToAnExistingFile) {
  TempDir d;
  std::ofstream(d.path() + "/larimo.log") << "old-";
  FakeClock clock;
  RotatingLog log({d.path() + "/larimo.log", 6, 1, std::chrono::hours(24), false, &clock});
  ASSERT_TRUE(log.Write(std::string_view("ab")).ok());
  EXPECT_EQ(ReadFile(d.path() + "/larimo.log"), "old-ab");
  ASSERT_TRUE(log.Write(std::string_view("c")).ok());
  EXPECT_EQ(ReadFile(d.path() + "/larimo.log"), "c");
  EXPECT_EQ(Names(d.path()).size(), 2u);
}

}  // namespace
}  // namespace larimo::app
