/*
 * Checks the in-memory file's position rules and the writer's commit and discard paths. The writer
 * tests work in a temporary folder on a real file system, so they see the rename and the removal
 * on disk rather than through a fake.
 */
#include "utils/files/http_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/errors.h"
#include "lib/fs/basicfs.h"
#include "testing/temp_dir.h"

namespace larimo::utils {
namespace {

TEST(MemoryFile, ReadSeekStat) {
  auto f = NewMemoryFile("thumb.jpg", std::make_shared<const std::string>("0123456789"));
  uint8_t buf[4];
  EXPECT_EQ(*f->Read(MutableBytes(buf, 0)), 0u);
  EXPECT_EQ(*f->Read(MutableBytes(buf)), 4u);
  EXPECT_EQ(*f->Seek(0, 2), 10);
  EXPECT_TRUE(Is(f->Read(MutableBytes(buf)).error(), ErrEOF));
  // Seeking past the end succeeds, and it is the following read that reports the end.
  EXPECT_EQ(*f->Seek(5, 2), 15);
  EXPECT_TRUE(Is(f->Read(MutableBytes(buf)).error(), ErrEOF));
  // Relative to 15, -20 gives -5; a negative position is kept too.
  EXPECT_EQ(*f->Seek(-20, 1), -5);
  EXPECT_TRUE(Is(f->Read(MutableBytes(buf)).error(), ErrEOF));
  EXPECT_EQ(*f->Seek(3, 7), -5);
  EXPECT_EQ(*f->Seek(8, 0), 8);
  // From position 8 of 10 bytes, 2 are left for the 4-byte buffer.
  EXPECT_EQ(*f->Read(MutableBytes(buf)), 2u);
  auto st = f->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->Size(), 10);
  EXPECT_EQ((*st)->Name(), "thumb.jpg");
  EXPECT_EQ((*st)->Mode().bits(), fs::FileMode::kTemporary);
  EXPECT_TRUE(Is(f->Readdir(0).error(), api::ErrNotSupported));
}

std::string ReadText(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileWriter, CloseReplacesTargetAndDiscardAfterCloseDoesNothing) {
  testutil::TempDir t;
  t.Write("target", "old");
  auto fsys = fs::NewBasicFilesystem(t.path());
  auto f = fsys->Create("target.1.syn");
  ASSERT_TRUE(f.ok());
  auto w = NewFileWriter(fsys, std::move(*f), "target.1.syn", "target");
  ASSERT_TRUE(w->Write(AsBytes("new")).ok());
  ASSERT_TRUE(w->Close().ok());
  // Close has already given up the file, so this must not remove or change the new target.
  w->Discard();
  EXPECT_EQ(ReadText(t / "target"), "new");
  EXPECT_FALSE(std::filesystem::exists(t / "target.1.syn"));
  // A second Close is an error, not a silent success.
  EXPECT_FALSE(w->Close().ok());
}

TEST(FileWriter, DiscardAndFailedCommitLeaveNoWorkingFile) {
  testutil::TempDir t;
  t.Write("target", "old");
  auto fsys = fs::NewBasicFilesystem(t.path());
  {
    auto w = NewFileWriter(fsys, *fsys->Create("w1"), "w1", "target");
    ASSERT_TRUE(w->Write(AsBytes("partial")).ok());
    w->Discard();
  }
  EXPECT_FALSE(std::filesystem::exists(t / "w1"));
  {
    // The target is a non-empty folder: the rename fails and the working file goes.
    t.Write("dir/x", "x");
    // The writer is closed without any data, so it is the rename that is under test here.
    auto w = NewFileWriter(fsys, *fsys->Create("w2"), "w2", "dir");
    EXPECT_FALSE(w->Close().ok());
  }
  EXPECT_FALSE(std::filesystem::exists(t / "w2"));
  EXPECT_EQ(ReadText(t / "target"), "old");
}

}  // namespace
}  // namespace larimo::utils
