/*
 * Runs directory operations on real temporary directories and compares the results with error
 * texts, expected metadata and what plain system calls report. Tests put entries in place through
 * TempDir or system calls, open the directory with OpenRoot and work on single names from there.
 * Several finish by checking that the directory is empty again, which catches leftovers of
 * creation or probing.
 */
#include "ostrel/pkg/filesystem/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lib/fs/filesystem.h"
#include "ostrel/pkg/filesystem/behavior/probe.h"
#include "ostrel/pkg/filesystem/open.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::filesystem {
namespace {

using testutil::TempDir;

// Opens without following a link at the leaf, so the temporary path itself must be a real
// directory. The metadata that comes with the directory is dropped.
std::unique_ptr<Directory> OpenRoot(const TempDir& dir) {
  auto d = OpenDirectory(dir.path(), false);
  EXPECT_TRUE(d.ok()) << d.error().message();
  return std::move(d->first);
}

TEST(Directory, NamesThatWouldLeaveTheDirectoryAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "empty name"},
      {".", "name is directory reference"},
      {"..", "name is parent directory reference"},
      {"a\\b", "path separator appears in name"},
      {"a/b", "alternate path separator appears in name"},
      {"...", ""},
      {"a b", ""},
  };
  // An accepted name is written as an empty error, since a successful status carries no message.
  // "..." passes because just the exact names "." and ".." are references.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ensureValidName(c.name);
    EXPECT_EQ(st.error().message(), c.error);
  }
  TempDir dir;
  auto root = OpenRoot(dir);
  // The refusal comes back bare, not inside "unable to open file handle", so the name is judged
  // before any attempt to open it.
  EXPECT_EQ(root->OpenFile("..").error().message(), "name is parent directory reference");
  EXPECT_FALSE(root->CreateDirectory("x/y").ok());
}

TEST(Directory, ListsEveryKindWithItsModeAndNeverTheDots) {
  TempDir dir;
  dir.Write("f", "hello");
  // Set explicitly because the umask trims the mode given at creation; 0751 differs for owner,
  // group and others, so mixed-up bits would show.
  chmod((dir / "f").c_str(), 0751);
  dir.Mkdir("d");
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  auto root = OpenRoot(dir);

  auto names = root->ReadContentNames();
  ASSERT_TRUE(names.ok());
  // The system lists entries in no particular order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "f", "l", "p"}));

  auto contents = root->ReadContents();
  ASSERT_TRUE(contents.ok());
  ASSERT_EQ(contents->size(), 4u);
  struct stat st;
  // The reference values come from the system itself, as inode, device and time cannot be known
  // beforehand.
  ASSERT_EQ(lstat((dir / "f").c_str(), &st), 0);
  for (const Metadata& m : *contents) {
    SCOPED_TRACE(m.Name);
    if (m.Name == "f") {
      // The whole word is compared, not just the permissions: a regular file must carry no type
      // bits.
      EXPECT_EQ(m.Mode, 0751u);
      EXPECT_EQ(m.Size, 5u);
      EXPECT_EQ(m.FileID, st.st_ino);
      EXPECT_EQ(m.DeviceID, st.st_dev);
      EXPECT_EQ(m.ModificationTime.nanoseconds, st.st_mtim.tv_nsec);
    } else if (m.Name == "d") {
      EXPECT_EQ(m.Mode & ModeTypeMask, ModeTypeDirectory);
    } else if (m.Name == "l") {
      EXPECT_EQ(m.Mode & ModeTypeMask, ModeTypeSymbolicLink);
    } else {
      // Just the FIFO "p" is left here, given the four names checked above.
      EXPECT_EQ(m.Mode & ModeTypeMask, ModeTypeNamedPipe);
    }
  }
  // A second listing starts from the beginning again.
  EXPECT_EQ(root->ReadContentNames()->size(), 4u);
  auto missing = root->ReadContentMetadata("nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  // The link's text comes back as stored, not resolved to a path.
  EXPECT_EQ(*root->ReadSymbolicLink("l"), "f");
}

TEST(Directory, OpensOnlyRealDirectoriesAndRegularFiles) {
  TempDir dir;
  dir.Write("f", "x");
  dir.Mkdir("d");
  ASSERT_EQ(symlink("d", (dir / "ld").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "lf").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  auto root = OpenRoot(dir);
  struct Case {
    std::string_view name;
    bool directory;
    std::string_view error;  // empty: opens
  };
  const Case cases[] = {
      {"d", true, ""},
      {"ld", true, "unable to open directory handle: path pointed to symbolic link"},
      {"f", true, "unable to open directory handle: path pointed to non-directory location"},
      {"f", false, ""},
      {"lf", false, "unable to open file handle: path pointed to symbolic link"},
      // A FIFO is never opened for reading: that would block until a writer came.
      {"p", false, "unable to open file handle: path pointed to non-regular file"},
      {"d", false, "unable to open file handle: path pointed to non-regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.directory ? " as directory" : " as file"));
    // Success yields an error with an empty message, matching the table. The error is copied out
    // because the result, and anything it opened, is gone after this statement.
    Error err = c.directory ? root->OpenDirectory(c.name).error() : root->OpenFile(c.name).error();
    EXPECT_EQ(err.message(), c.error);
  }
  auto missing = root->OpenDirectory("none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST(Directory, CreatesAndRemoves) {
  TempDir dir;
  auto root = OpenRoot(dir);
  ASSERT_TRUE(root->CreateDirectory("d").ok());
  struct stat st;
  ASSERT_EQ(stat((dir / "d").c_str(), &st), 0);
  // Usual umasks clear group and other bits alone, so 0700 arrives unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto tmp = root->CreateTemporaryFile(".ostrel-temporary-x");
  ASSERT_TRUE(tmp.ok());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(tmp->first.rfind(".ostrel-temporary-x", 0), 0u);
  ASSERT_TRUE(tmp->second->Write("data").ok());
  ASSERT_TRUE(tmp->second->Close().ok());
  // Without ownership just the bits change, here from the 0600 of a new temporary file to 0640.
  ASSERT_TRUE(root->SetPermissions(tmp->first, nullptr, 0640).ok());
  ASSERT_EQ(stat((dir / tmp->first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 4);
  // The owner it already has can always be given again.
  OwnershipSpecification own{getuid(), getgid()};
  // Mode 0 leaves the bits alone, so this call exercises the ownership step by itself.
  EXPECT_TRUE(root->SetPermissions(tmp->first, &own, 0).ok());

  // The single-name rule covers the link's name, not its target: "../x" is kept as text and need
  // not exist.
  ASSERT_TRUE(root->CreateSymbolicLink("l", "../x").ok());
  EXPECT_EQ(*root->ReadSymbolicLink("l"), "../x");
  EXPECT_TRUE(root->RemoveSymbolicLink("l").ok());
  EXPECT_TRUE(root->RemoveFile(tmp->first).ok());
  // Removing a directory as a file must fail and leave it in place, so that the next call still
  // has something to remove.
  EXPECT_FALSE(root->RemoveFile("d").ok());
  EXPECT_TRUE(root->RemoveDirectory("d").ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Behavior, ExecutabilityIsProbedOnDiskAndNamesAreNeverDecomposed) {
  TempDir dir;
  auto root = OpenRoot(dir);
  // Probing and assuming must agree here, which needs a temporary directory on a file system that
  // keeps executable bits.
  EXPECT_TRUE(*behavior::PreservesExecutability(*root, behavior::ProbeModeProbe));
  EXPECT_TRUE(*behavior::PreservesExecutability(*root, behavior::ProbeModeAssume));
  EXPECT_TRUE(*behavior::PreservesExecutabilityByPath(dir.path(), behavior::ProbeModeProbe));
  EXPECT_FALSE(*behavior::DecomposesUnicode(*root, behavior::ProbeModeProbe));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the probe file is gone
}

}  // namespace
}  // namespace larimo::ostrel::filesystem
