/*
 * Runs the reader on files made in a fresh temporary folder per test, covering trimming, empty and
 * oversized content, and a missing file.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace larimo::platform {
namespace {

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/midXXXXXX";
    // mkdtemp fills in the X characters in place, so the name is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty folder. Where Write was not called,
    // path_ is empty and this does nothing.
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& content) {
    path_ = dir_ + "/machine-id";
    // Truncating lets each table row replace the content of the row before it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return path_;
  }
  std::string dir_, path_;
};

TEST_F(MachineIdTest, Table) {
  struct {
    std::string content;
    bool ok;
    std::string want;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", true, "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"  abc \r\n", true, "abc"},
      {"abc", true, "abc"},
      {"", false, ""},
      {"\n\n \t", false, ""},
      {std::string(5000, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    auto got = MachineId(Write(c.content));
    ASSERT_EQ(got.ok(), c.ok) << "'" << c.content.substr(0, 40) << "'";
    // A failed result has no value to compare.
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(MachineIdTest, MissingFile) {
  auto got = MachineId(dir_ + "/absent");
  ASSERT_FALSE(got.ok());
  // The message must name the path that could not be opened.
  EXPECT_NE(got.error().message().find("absent"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace larimo::platform
