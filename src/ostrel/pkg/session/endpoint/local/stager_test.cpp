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
