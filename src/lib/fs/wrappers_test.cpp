/*
 * Tests both wrappers as NewFilesystem hands them out, the logging one on a real temporary folder.
 * Log lines are gathered by a handler on the process-wide default logger, and each step takes the
 * lines so far before it checks them. The debug switches are global too, so the logging test sets
 * them itself and leaves both off.
 */
#include "lib/fs/wrappers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/logger/logger.h"
#include "testing/temp_dir.h"

namespace larimo::fs {
namespace {

using testutil::TempDir;

TEST(ErrorFilesystem, UnknownTypeFailsEverything) {
  auto fs = NewFilesystem(static_cast<FilesystemType>(7), "x");
  const std::string want = "filesystem with type unknown does not exist.";
  EXPECT_EQ(fs->Stat("any").error().message(), want);
  EXPECT_EQ(fs->Mkdir("any", 0755).error().message(), want);
  EXPECT_EQ(fs->Open("any").error().message(), want);
  EXPECT_EQ(fs->DirNames(".").error().message(), want);
  EXPECT_EQ(fs->Roots().error().message(), want);
  EXPECT_EQ(fs->Watch(".", nullptr, Context::Background(), true).error().message(), want);
  Status walked =
      fs->Walk(".", [](const std::string&, const FileInfoPtr&, const Error& e) { return e; });
  EXPECT_EQ(walked.error().message(), want);
  EXPECT_EQ(static_cast<int>(fs->Type()), 7);
  EXPECT_EQ(fs->URI(), "x");
  EXPECT_FALSE(fs->SymlinksSupported());
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // Swapping in an empty vector under the lock hands each line out once, so the next Take sees
  // only what was logged since.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(lines, {});
  }
};

// The static initializer adds the handler once per process, so repeated calls do not record lines
// twice. The object is never deleted, because the handler keeps a raw pointer to it.
Lines& Capture() {
  static Lines* lines = [] {
    auto* l = new Lines;
    logger::Default().AddHandler(logger::kDebug, [l](logger::LogLevel level, const std::string& m) {
      if (level != logger::kDebug) return;
      std::lock_guard<std::mutex> g(l->mu);
      l->lines.push_back(m);
    });
    return l;
  }();
  return *lines;
}

// Splits at single spaces, so two in a row give an empty field: "a  b" becomes "a", "" and "b".
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST(LogFilesystem, OneLinePerOperation) {
  TempDir dir;
  Lines& lines = Capture();
  logger::Default().SetDebug("fs", true);
  logger::Default().SetDebug("walkfs", false);
  auto fs = NewFilesystem(FilesystemType::kBasic, dir.path());
  // Drops whatever was logged while the file system was being built, so the counts below start
  // from zero.
  lines.Take();
  ASSERT_TRUE(fs->Mkdir("d", 0755).ok());
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  auto f = Fields(got[0]);
  ASSERT_GE(f.size(), 7u) << got[0];
  EXPECT_EQ(f[0], "unknown");
  EXPECT_EQ(f[1], "basic");
  EXPECT_EQ(f[2], dir.path());
  EXPECT_EQ(f[3], "Mkdir");
  EXPECT_EQ(f[4], "d");
  EXPECT_EQ(f[5], "-rwxr-xr-x");
  EXPECT_EQ(f.back(), "<nil>");

  EXPECT_FALSE(fs->Mkdir("d", 0755).ok());
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  // The error message has spaces and would be split by Fields, so the whole line is searched.
  EXPECT_NE(got[0].find("file exists"), std::string::npos) << got[0];

  (void)fs->Lchown("d", -1, -1);
  (void)fs->Type();
  (void)fs->URI();
  EXPECT_TRUE(lines.Take().empty());

  // Walks are logged as one line; their own operations only when walkfs is traced.
  (void)fs->Walk(".", [](const std::string&, const FileInfoPtr&, const Error&) { return Error(); });
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Fields(got[0])[3], "Walk");

  logger::Default().SetDebug("walkfs", true);
  // Wrappers are chosen when a file system is built, so the changed switch needs a new object.
  auto traced = NewFilesystem(FilesystemType::kBasic, dir.path());
  (void)traced->Walk(".",
                     [](const std::string&, const FileInfoPtr&, const Error&) { return Error(); });
  got = lines.Take();
  std::vector<std::string> ops;
  for (const auto& l : got) ops.push_back(Fields(l)[3]);
  // The tree holds the root and "d", and each gives one Lstat and one DirNames.
  EXPECT_EQ(ops, (std::vector<std::string>{"Lstat", "DirNames", "Lstat", "DirNames"}));

  // With both facilities off there is no logging wrapper, and nothing is written.
  logger::Default().SetDebug("walkfs", false);
  logger::Default().SetDebug("fs", false);
  auto quiet = NewFilesystem(FilesystemType::kBasic, dir.path());
  // Turned on again before the call, so that silence can only come from the absent wrapper and not
  // from the switch.
  logger::Default().SetDebug("fs", true);
  ASSERT_TRUE(quiet->Mkdir("e", 0755).ok());
  EXPECT_TRUE(lines.Take().empty());
  logger::Default().SetDebug("fs", false);
}

}  // namespace
}  // namespace larimo::fs
