/*
 * Runs ApplyUpdate against a small file in a temporary folder. The checks look at the target's
 * bytes and also count the folder's entries, which is how a leftover temporary file would show.
 */
#include "platform/update_apply.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace larimo::platform {
namespace {

std::vector<uint8_t> Sha(std::string_view s) {
  std::vector<uint8_t> d(32);
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
  return d;
}

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands out its bytes, then fails: a connection dropped mid-download.
class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(std::string s) : s_(std::move(s)) {}
  // The first call succeeds and the second fails, so ApplyUpdate has already written to its
  // temporary file when the error arrives.
  Result<size_t> Read(MutableBytes buf) override {
    if (done_) return NewError("connection reset");
    done_ = true;
    size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    return n;
  }

 private:
  std::string s_;
  bool done_ = false;
};

class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("app/larimowin", "old program");
    // Differs from the 0600 of a fresh temporary file, so finding 0750 after the update shows that
    // the mode was carried over.
    ASSERT_EQ(::chmod(target().c_str(), 0750), 0);
  }
  std::string target() const { return dir_ / "app/larimowin"; }
  // Counts hidden names too, which matters because the temporary file's name starts with a dot.
  // One entry means the target alone.
  size_t Entries() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "app")) {
      (void)e;
      ++n;
    }
    return n;
  }
  testutil::TempDir dir_;
};

TEST_F(Apply, VerifiedDownloadReplacesTheExecutable) {
  std::string fresh = "new program";
  BytesReader body(fresh);
  ASSERT_TRUE(ApplyUpdate(body, Sha(fresh), target()).ok());
  EXPECT_EQ(Read(target()), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(Apply, FailuresLeaveTheExecutableUntouched) {
  std::string fresh = "new program";
  auto other = Sha("something else");
  auto good = Sha(fresh);
  // Each case builds its own reader inside the lambda, since a run uses the reader up.
  struct Case {
    const char* name;
    std::function<Status()> run;
  } cases[] = {
      {"wrong hash",
       [&] {
         BytesReader b(fresh);
         return ApplyUpdate(b, other, target());
       }},
      {"short hash",
       [&] {
         BytesReader b(fresh);
         // These 16 bytes are a correct prefix of the right digest, so the refusal can only come
         // from the length.
         return ApplyUpdate(b, std::span<const uint8_t>(good).first(16), target());
       }},
      {"download cut off",
       [&] {
         BrokenReader b(fresh);
         // All 11 bytes arrive and the digest is right, so only the read error can make this case
         // fail. Ignoring that error would install the file.
         return ApplyUpdate(b, Sha(fresh), target());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.run().ok());
    EXPECT_EQ(Read(target()), "old program");
    EXPECT_EQ(Entries(), 1u);  // no new file left behind
  }
  // The loop only asks that the runs fail; this one checks which error a wrong digest gives.
  BytesReader b(fresh);
  EXPECT_TRUE(Is(ApplyUpdate(b, other, target()).error(), ErrUpdateChecksum));
}

TEST_F(Apply, RunningProgramKeepsItsImage) {
  // A file held open stands for the running image: it still reads the old bytes.
  std::ifstream running(target(), std::ios::binary);
  std::string fresh = "new program";
  BytesReader body(fresh);
  // The stream was opened before the swap and is drained after it. The rename moves the name to a
  // new file, while the open descriptor stays with the old one.
  ASSERT_TRUE(ApplyUpdate(body, Sha(fresh), target()).ok());
  std::stringstream ss;
  ss << running.rdbuf();
  EXPECT_EQ(ss.str(), "old program");
}

}  // namespace
}  // namespace larimo::platform
