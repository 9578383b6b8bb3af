#include "ostrel/pkg/filesystem/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/fs/filesystem.h"
#include "ostrel/pkg/filesystem/atomic.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::filesystem {
namespace {

using testutil::TempDir;

// Collects chunks of at most 64 bytes until Read fails, so the end of the file has to arrive as an
// error. A genuine read error ends the loop in the same way and shows up only as shorter text.
std::string ReadAllOf(ReadableFile& f) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = f.Read({reinterpret_cast<uint8_t*>(buf), sizeof buf});
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

TEST(Open, ByAbsolutePath) {
  TempDir dir;
  dir.Write("f", "content");
  dir.Mkdir("d");
  // The link text is relative, so it resolves against the directory holding the link, not the
  // working directory.
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);

  EXPECT_EQ(Open("relative/path", false).error().message(), "path is not absolute");
  EXPECT_TRUE(Is(Open(dir / "l", false).error(), ErrUnsupportedOpenType));
  // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so Open
  // has to refuse it without hanging.
  EXPECT_TRUE(Is(Open(dir / "p", false).error(), ErrUnsupportedOpenType));
  EXPECT_TRUE(fs::IsNotExist(Open(dir / "none", false).error()));

  auto followed = OpenFile(dir / "l", true);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(ReadAllOf(*followed->first), "content");
  // Seven is the length of "content"; the link itself would report 1, the length of its text "f".
  EXPECT_EQ(followed->second.Size, 7u);

  auto d = OpenDirectory(dir / "d", false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->second.Name, "d");
  EXPECT_EQ(OpenDirectory(dir / "f", false).error().message(), "path is not a directory");
  EXPECT_EQ(OpenFile(dir / "d", false).error().message(), "path is not a file");
}

// The opener reuses the directories it holds open: after the first open, the tree is
// moved away under it and replaced, and a path sharing the kept parent still resolves in
// the old directory while a new branch resolves in the new one.
TEST(Opener, KeepsTheParentChainOfTheLastFile) {
  TempDir dir;
  dir.Write("a/b/f", "old f");
  dir.Write("a/c/g", "old g");
  dir.Write("a/b/h", "old h");
  Opener opener(dir.path());
  auto f = opener.Open("a/b/f");
  ASSERT_TRUE(f.ok()) << f.error().message();
  std::filesystem::rename(dir / "a", dir / "moved");
  dir.Write("a/b/h", "new h");
  dir.Write("a/c/g", "new g");

  auto h = opener.Open("a/b/h");  // a and a/b kept open: the moved tree
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(ReadAllOf(**h), "old h");
  auto g = opener.Open("a/c/g");  // a kept, c opened from it
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(ReadAllOf(**g), "old g");
  // An empty path means the root itself, which the earlier opens already hold as a directory, so
  // it can no longer be opened as a file.
  EXPECT_EQ(opener.Open("").error().message(), "root already opened as directory");
  EXPECT_TRUE(opener.Close().ok());

  Opener fresh(dir.path());
  EXPECT_EQ(ReadAllOf(**fresh.Open("a/c/g")), "new g");
  EXPECT_EQ(fresh.Open("a/none/x").error().message(),
            "unable to open parent directory: unable to open directory handle: open " +
                (dir / "a/none") + ": no such file or directory");
}

TEST(Opener, RootFile) {
  TempDir dir;
  dir.Write("single", "one");
  Opener opener(dir / "single");
  auto f = opener.Open("");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ReadAllOf(**f), "one");
}

TEST(Rename, NoReplaceKeepsWhatAppeared) {
  TempDir dir;
  dir.Write("src", "new");
  dir.Write("dst", "appeared meanwhile");
  auto d = OpenDirectory(dir.path(), false);
  ASSERT_TRUE(d.ok());
  Directory& root = *d->first;
  // The source must survive the refused rename, because the replacing rename further down uses it
  // again.
  Status st = Rename(&root, "src", &root, "dst", RenameMode::kNoReplace);
  EXPECT_TRUE(fs::IsExist(st.error())) << st.error().message();
  std::ifstream in(dir / "dst");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "appeared meanwhile");
  EXPECT_TRUE(Rename(&root, "src", &root, "dst").ok());
  EXPECT_EQ(Rename(&root, "..", &root, "x").error().message(),
            "source name invalid: name is parent directory reference");
  // With no directory given, the source is a full path; the target is still a single name inside
  // root, so a slash in it is refused.
  EXPECT_EQ(Rename(nullptr, dir / "dst", &root, "a/b").error().message(),
            "target name invalid: alternate path separator appears in name");
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNothingBehindOnFailure) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "rec", "first", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "rec", "second", 0640).ok());
  std::ifstream in(dir / "rec");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  struct stat st;
  ASSERT_EQ(stat((dir / "rec").c_str(), &st), 0);
  // The mode comes from the second call, not from the 0600 file it replaced.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  dir.Write("full/x", "");  // a non-empty directory cannot be renamed over
  Status failed = WriteFileAtomic(dir / "full", "data", 0600);
  EXPECT_EQ(failed.error().message().rfind("unable to rename file: ", 0), 0u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // rec and full: no temporary file
}

TEST(DirectoryContentsByPath, ListsOrWrapsTheFailure) {
  TempDir dir;
  dir.Write("a", "");
  EXPECT_EQ(DirectoryContentsByPath(dir.path())->size(), 1u);
  EXPECT_EQ(DirectoryContentsByPath(dir / "a").error().message(),
            "unable to open directory: path is not a directory");
}

}  // namespace
}  // namespace larimo::ostrel::filesystem
