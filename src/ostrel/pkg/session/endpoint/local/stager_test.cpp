#include "ostrel/pkg/session/endpoint/local/stager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/fs/filesystem.h"

namespace larimo::ostrel::session::local {
namespace {

std::string Sha1(std::string_view data) {
  auto h = sync::NewSHA1Hasher();
  h->Write(Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return h->Sum();
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

class StagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stager-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  larimo::Status Stage(stager& s, std::string_view path, std::string_view content) {
    auto sink = s.Sink(path);
    if (!sink) return sink.error();
    if (auto st =
            (*sink)->Write(Bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
        !st) {
      (void)(*sink)->Close();
      return st;
    }
    return (*sink)->Close();
  }

  std::string dir_, root_;
};

TEST_F(StagerTest, StagedFileIsNamedByPathAndDigest) {
  stager s(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
  ASSERT_TRUE(Stage(s, "a/b.txt", "hello"));
  const std::string d = Sha1("hello");
  auto provided = s.Provide("a/b.txt", d);
  ASSERT_TRUE(provided) << provided.error().message();
  EXPECT_EQ(*provided,
            root_ + "/" + Hex(d.substr(0, 1)) + "/" + Hex(Sha1("a/b.txt")) + "_" + Hex(d));
  // The same content for another path is another file; another digest is not there.
  EXPECT_TRUE(fs::IsNotExist(s.Provide("a/c.txt", d).error()));
  EXPECT_TRUE(fs::IsNotExist(s.Provide("a/b.txt", Sha1("other")).error()));
  EXPECT_EQ(s.Provide("a/b.txt", "").error().message(),
            "unable to compute staging path: entry digest too short");
}

TEST_F(StagerTest, OversizedWriteFailsAndWritesNothing) {
  stager s(root_, false, sync::NewSHA1Hasher(), 4);
  auto st = Stage(s, "f", "12345");
  EXPECT_EQ(st.error().message(), "maximum file size reached");
  // What was committed is the empty content, not the expected one.
  EXPECT_TRUE(fs::IsNotExist(s.Provide("f", Sha1("12345")).error()));
  EXPECT_TRUE(s.Provide("f", Sha1("")));
}

TEST_F(StagerTest, WipeRemovesEverythingAndTheNextSinkMakesTheRootAgain) {
  stager s(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
  ASSERT_TRUE(Stage(s, "f", "x"));
  s.wipe();
  EXPECT_FALSE(std::filesystem::exists(root_));
  ASSERT_TRUE(Stage(s, "f", "x"));
  EXPECT_TRUE(s.Provide("f", Sha1("x")));
}

// The root's name is free as soon as wipe returns; its contents go in the background, and
// nothing of them is left once the stager says the removal has ended.
TEST_F(StagerTest, WipedRootIsRemovedInTheBackground) {
  stager s(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Stage(s, "f" + std::to_string(i), std::to_string(i)));
  s.wipe();
  EXPECT_FALSE(std::filesystem::exists(root_));
  EXPECT_TRUE(fs::IsNotExist(s.Provide("f1", Sha1("1")).error()));
  // A new pass may start before the old root is gone.
  ASSERT_TRUE(Stage(s, "f1", "1"));
  s.awaitRemoval();
  EXPECT_FALSE(std::filesystem::exists(root_ + "-wiped"));
  EXPECT_TRUE(s.Provide("f1", Sha1("1")));
  s.wipe();
  s.wipe();  // nothing staged: nothing to do
  s.awaitRemoval();
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A run killed while removing a wiped root leaves it behind; the next stager removes it,
// and a link found at that name is removed without touching what it points to.
TEST_F(StagerTest, WipedRootLeftByEarlierRunIsRemoved) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "folder");
    std::filesystem::create_directories(dir_ + "/elsewhere");
    std::ofstream(dir_ + "/elsewhere/keep") << "keep";
    if (link) {
      std::filesystem::create_directory_symlink(dir_ + "/elsewhere", root_ + "-wiped");
    } else {
      std::filesystem::create_directories(root_ + "-wiped/ab");
      std::ofstream(root_ + "-wiped/ab/left") << "left";
    }
    {
      stager s(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
      s.awaitRemoval();
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ + "-wiped")));
      // The wipe of a new pass moves its root to the freed name again.
      ASSERT_TRUE(Stage(s, "f", "x"));
      s.wipe();
      EXPECT_FALSE(std::filesystem::exists(root_));
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "-wiped"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/elsewhere/keep"));
  }
}

// A crash between staging and the wipe leaves the root behind: the next run must find the
// staged files and stage into it again.
TEST_F(StagerTest, RootLeftByEarlierRunIsReused) {
  {
    stager earlier(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
    ASSERT_TRUE(Stage(earlier, "f", "x"));
  }
  stager s(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
  EXPECT_TRUE(s.Provide("f", Sha1("x")));
  ASSERT_TRUE(Stage(s, "f", "x"));
  ASSERT_TRUE(Stage(s, "g", "y"));
  EXPECT_TRUE(s.Provide("g", Sha1("y")));
}

TEST_F(StagerTest, LinkOrFileAtTheRootIsRefused) {
  std::filesystem::create_directory(dir_ + "/elsewhere");
  std::filesystem::create_directory_symlink(dir_ + "/elsewhere", root_);
  stager s(root_, false, sync::NewSHA1Hasher(), UINT64_MAX);
  auto st = Stage(s, "f", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("unable to create staging root", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/elsewhere"));
}

}  // namespace
}  // namespace larimo::ostrel::session::local
