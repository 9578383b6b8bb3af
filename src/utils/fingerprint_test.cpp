/*
 * Checks file fingerprints against digests computed separately with OpenSSL over hand-worked byte
 * ranges. The fixture makes sparse files with a few marked bytes, so large sizes stay cheap and a
 * test can place a change inside or outside a sample. Md5Ranges gives the expected digest before
 * the size is stamped over its start, which is why tests either patch those bytes or compare the
 * digits after them. FailingFile stands in for a disk that fails part-way, and OtherLayerFile for
 * a file type that is not a ReadSeeker.
 */
#include "utils/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace larimo::utils {
namespace {

// An open file descriptor as a ReadSeeker, the way the file-system layer hands files out.
class FdFile final : public ReadSeeker {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  Result<size_t> Read(MutableBytes buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return ErrnoError(errno, "read");
    // A read of 0 bytes means the end of the file unless nothing was asked for.
    if (n == 0 && !buf.empty()) return ErrEOF;
    return static_cast<size_t>(n);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return ErrnoError(errno, "seek");
    return static_cast<int64_t>(pos);
  }

 private:
  int fd_;
};

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/fpXXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty folder.
    for (const auto& p : files_) ::unlink(p.c_str());
    ::rmdir(dir_.c_str());
  }
  // A sparse file of `size` bytes with `marks` written at their offsets.
  std::string MakeFile(int64_t size, const std::vector<std::pair<int64_t, std::string>>& marks) {
    std::string path = dir_ + "/f" + std::to_string(files_.size());
    // Recording the path lets TearDown remove the file, and the growing count gives the next file
    // a new name.
    files_.push_back(path);
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    // Growing the file this way leaves a hole that reads as zeros.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [off, text] : marks) {
      // A mark has to end within `size`, since a write past the end would make the file longer.
      EXPECT_EQ(::pwrite(fd, text.data(), text.size(), off), static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
    return path;
  }
  static std::unique_ptr<FdFile> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    return std::make_unique<FdFile>(fd);
  }
  // The MD5 over the given byte ranges [start, end) of the file, with `prefix` first.
  static std::vector<uint8_t> Md5Ranges(const std::string& path,
                                        const std::vector<std::pair<int64_t, int64_t>>& ranges,
                                        const std::string& prefix = "") {
    int fd = ::open(path.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // The prefix goes in before any range, in the place where FeatureHashFile absorbs its feature.
    EVP_DigestUpdate(ctx, prefix.data(), prefix.size());
    for (auto [start, end] : ranges) {
      std::vector<uint8_t> buf(static_cast<size_t>(end - start));
      EXPECT_EQ(::pread(fd, buf.data(), buf.size(), start), static_cast<ssize_t>(buf.size()));
      EVP_DigestUpdate(ctx, buf.data(), buf.size());
    }
    std::vector<uint8_t> out(16);
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return out;
  }
  static std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

constexpr int64_t kB = 131072;
constexpr int64_t kMiB = 1024 * 1024;

TEST_F(FingerprintTest, HundredMebibytesSamplesTheWorkedBlocks) {
  const int64_t size = 100 * kMiB;
  // Marks inside the first block's tail, a middle block and the very last byte.
  auto path = MakeFile(size, {{131073, "A"}, {12205118, "B"}, {size - 1, "Z"}});
  std::vector<std::pair<int64_t, int64_t>> ranges = {{0, 131074}};
  // Here d = 104,857,600 - 17 * 131,072 = 102,629,376, step = 6,037,022 and r = 2. The first block
  // takes the r spare bytes and ends at 131,074. The second starts at 2 + 2 * 6,037,022 + 131,072
  // = 12,205,118, and later ones follow at step + 131,072 = 6,168,094 apart.
  for (int64_t start = 12205118; start <= 104726528; start += 6168094) {
    ranges.emplace_back(start, start + kB);
  }
  ASSERT_EQ(ranges.size(), 17u);
  ASSERT_EQ(ranges.back().second, size);
  auto want = Md5Ranges(path, ranges);
  // 100 MiB is 50 * 2^21, so the three low 7-bit groups are zero with the continuation bit set,
  // and the last byte is 50 = 0x32.
  want[0] = 0x80, want[1] = 0x80, want[2] = 0x80, want[3] = 0x32;

  auto file = Open(path);
  auto got = FastHashFile(*file, size);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Hex(want));
  EXPECT_EQ(file->Seek(0, kSeekCurrent).value(), 0) << "left at the start";
  // Size 0: measured, same fingerprint.
  auto measured = FastHashFile(*Open(path), 0);
  ASSERT_TRUE(measured.ok());
  EXPECT_EQ(*measured, *got);
}

TEST_F(FingerprintTest, OneByteOverTheLimitIsSampled) {
  const int64_t size = 20 * kMiB + 1;
  auto path = MakeFile(size, {{131086, "x"}, {size - 1, "y"}});
  auto digest = FastHashFile(*Open(path), size);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  // 20 MiB + 1 is 10 * 2^21 + 1: the lowest group is 1, giving 0x81, then come two empty groups
  // and 0x0a.
  EXPECT_EQ(digest->substr(0, 8), "8180800a");
  // r = 15, step = 1,102,546: the first block is bytes 0..131,086.
  std::vector<std::pair<int64_t, int64_t>> ranges = {{0, 131087}};
  for (int i = 1; i < 17; ++i) {
    int64_t start = 15 + 1102546 + i * (1102546 + kB);
    ranges.emplace_back(start, start + kB);
  }
  ASSERT_EQ(ranges.back().second, size);
  auto want = Md5Ranges(path, ranges);
  // The size takes four bytes here, so the first 8 hex digits are skipped and the rest must be the
  // plain MD5.
  EXPECT_EQ(digest->substr(8), Hex(want).substr(8));
}

TEST_F(FingerprintTest, AtTheLimitTheWholeFileIsHashedWithoutSize) {
  const int64_t size = 20 * kMiB;
  auto zeros = MakeFile(size, {});
  // 0 is measured as exactly the limit, and -1 falls below it, so all three sizes hash the whole
  // file without a stamp.
  for (int64_t s : {int64_t{0}, size, int64_t{-1}}) {
    auto got = FastHashFile(*Open(zeros), s);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "8f4e33f3dc3e414ff94e5fb6905cba8c") << "size " << s;
  }
  auto marked = MakeFile(size, {{7 * kMiB, "in the middle"}});
  // A mark at 7 MiB has to count, as no byte is skipped at this size.
  EXPECT_EQ(FastHashFile(*Open(marked), size).value(), Hex(Md5Ranges(marked, {{0, size}})));
  EXPECT_EQ(HashFile(*Open(marked)).value(), Hex(Md5Ranges(marked, {{0, size}})));
}

TEST_F(FingerprintTest, BytesOutsideTheSamplesDoNotCount) {
  const int64_t size = 100 * kMiB;
  auto base = FastHashFile(*Open(MakeFile(size, {})), size).value();
  // Just past the first block, just before the second, and a gap between later blocks.
  for (int64_t off : {int64_t{131074}, int64_t{12205117}, int64_t{50 * kMiB}}) {
    auto path = MakeFile(size, {{off, "!"}});
    EXPECT_EQ(FastHashFile(*Open(path), size).value(), base) << "offset " << off;
  }
  // The counterpart: the first and last byte of the first block, the first byte of the second, and
  // the last byte of the file.
  for (int64_t off : {int64_t{0}, int64_t{131073}, int64_t{12205118}, size - 1}) {
    auto path = MakeFile(size, {{off, "!"}});
    EXPECT_NE(FastHashFile(*Open(path), size).value(), base) << "offset " << off;
  }
}

TEST_F(FingerprintTest, SizeIsStampedAsVarint) {
  const int64_t size = 300 * kMiB;  // needs five varint bytes
  auto digest = FastHashFile(*Open(MakeFile(size, {})), 0);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  // 300 MiB is 150 * 2^21. 150 does not fit in 7 bits, so it is split into 22 with the
  // continuation bit, 0x96, and a final 1.
  EXPECT_EQ(digest->substr(0, 10), "8080809601");
  EXPECT_EQ(digest->size(), 32u);
}

TEST_F(FingerprintTest, FeatureKeysLargeFilesOnly) {
  auto small = MakeFile(1000, {{10, "small"}});
  auto plain = HashFile(*Open(small)).value();
  // Up to 20 MiB the feature is ignored, so different features give the plain hash.
  EXPECT_EQ(FeatureHashFile(*Open(small), 0, "200x200").value(), plain);
  EXPECT_EQ(FeatureHashFile(*Open(small), 1000, "64x64").value(), plain);

  const int64_t size = 30 * kMiB;
  auto large = MakeFile(size, {{3, "large"}});
  auto a = FeatureHashFile(*Open(large), size, "200x200").value();
  auto b = FeatureHashFile(*Open(large), 0, "64x64").value();
  auto fast = FastHashFile(*Open(large), size).value();
  EXPECT_NE(a, b);
  EXPECT_NE(a, fast);
  // An empty feature adds no bytes, which makes the two functions agree.
  EXPECT_EQ(FeatureHashFile(*Open(large), size, "").value(), fast);
  // The feature is absorbed before the samples.
  int64_t d = size - 17 * kB, step = d / 17, r = d - 17 * step;
  // For 30 MiB, d = 29,229,056, step = 1,719,356 and r = 4, so the first range ends at 131,076.
  std::vector<std::pair<int64_t, int64_t>> ranges = {{0, r + kB}};
  for (int i = 1; i < 17; ++i) {
    int64_t start = r + step + i * (step + kB);
    ranges.emplace_back(start, start + kB);
  }
  EXPECT_EQ(a.substr(8), Hex(Md5Ranges(large, ranges, "200x200")).substr(8));
}

TEST_F(FingerprintTest, FileShorterThanItsSizeIsAnError) {
  const int64_t actual = 30 * kMiB;
  auto path = MakeFile(actual, {});
  // The last sample ends exactly at the claimed size, so even one byte too many is noticed. With
  // the larger claims, samples start past the real end, where seeking still succeeds and the read
  // finds nothing.
  for (int64_t claimed : {actual + 1, 40 * kMiB, 1000 * kMiB}) {
    auto got = FastHashFile(*Open(path), claimed);
    ASSERT_FALSE(got.ok()) << "claimed " << claimed;
    EXPECT_TRUE(Is(got.error(), ErrUnexpectedEOF)) << got.error().message();
    EXPECT_FALSE(FeatureHashFile(*Open(path), claimed, "f").ok());
  }
}

// A file whose reads or seeks fail part-way.
class FailingFile final : public ReadSeeker {
 public:
  FailingFile(int64_t size, int64_t failReadAt, bool failSeeks)
      : size_(size), failReadAt_(failReadAt), failSeeks_(failSeeks) {}
  Result<size_t> Read(MutableBytes buf) override {
    // Tested before the end of the file, so a failure placed at the size would win over ErrEOF.
    if (pos_ >= failReadAt_) return NewError("disk on fire");
    if (pos_ >= size_) return ErrEOF;
    // The read stops at the buffer's end, the file's end or the failure point, whichever is
    // nearest, so bytes before the failure are still delivered.
    size_t n = static_cast<size_t>(
        std::min<int64_t>({static_cast<int64_t>(buf.size()), size_ - pos_, failReadAt_ - pos_}));
    std::fill_n(buf.data(), n, uint8_t{7});
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Seeks to the start and from the end are let through, so measuring and the first sample work
    // and the refusal hits the later samples.
    if (failSeeks_ && !(offset == 0 && whence == kSeekStart) && whence != kSeekEnd) {
      return NewError("seek refused");
    }
    pos_ = (whence == kSeekEnd ? size_ : whence == kSeekCurrent ? pos_ : 0) + offset;
    return pos_;
  }

 private:
  int64_t size_, failReadAt_;
  bool failSeeks_;
  int64_t pos_ = 0;
};

TEST(FingerprintErrors, ReadAndSeekFailuresAreReturned) {
  const int64_t big = 64 * kMiB;
  // `given` is the size passed to FastHashFile, and 0 makes it measure. The 5 MiB file takes the
  // whole-file path. Failing at 1000 breaks the first sample, and failing 10 bytes before the end
  // is reached only by the last one.
  struct Case {
    const char* name;
    int64_t size, failReadAt;
    bool failSeeks;
    int64_t given;
  } cases[] = {
      {"whole-file read fails", 5 * kMiB, 3 * kMiB, false, 0},
      {"first sample read fails", big, 1000, false, big},
      {"later sample read fails", big, big - 10, false, 0},
      {"sample seek fails", big, INT64_MAX, true, big},
  };
  for (const auto& c : cases) {
    FailingFile f(c.size, c.failReadAt, c.failSeeks);
    auto got = FastHashFile(f, c.given);
    EXPECT_FALSE(got.ok()) << c.name;
  }
  // The same file without a failure must succeed, which shows that the errors above come from the
  // injected faults.
  FailingFile ok(big, INT64_MAX, false);
  EXPECT_TRUE(FastHashFile(ok, 0).ok());
}

TEST_F(FingerprintTest, UnseekableFiles) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // The pipe's read end now belongs to this object, which closes it. Seeking in a pipe fails, so
  // each call below stops at its first seek.
  FdFile pipe(fds[0]);
  EXPECT_EQ(GetFileSize(pipe), 0);
  EXPECT_FALSE(HashFile(pipe).ok());
  EXPECT_FALSE(FastHashFile(pipe, 0).ok());
  // A given size skips the measuring, so here it is the seek to the first sample that fails.
  EXPECT_FALSE(FastHashFile(pipe, 50 * kMiB).ok());
}

// A file type of another layer: reads and seeks, but is no ReadSeeker.
struct OtherLayerFile : public Reader {
  explicit OtherLayerFile(std::unique_ptr<FdFile> f) : inner(std::move(f)) {}
  Result<size_t> Read(MutableBytes buf) override { return inner->Read(buf); }
  // Not an override, since Reader has no Seek. Its signature is what lets the SeekableFile
  // templates accept this type.
  Result<int64_t> Seek(int64_t offset, int whence) { return inner->Seek(offset, whence); }
  std::unique_ptr<FdFile> inner;
};

TEST_F(FingerprintTest, TakesOtherFileTypesThatSeek) {
  const int64_t size = 25 * kMiB;
  auto path = MakeFile(size, {{99, "x"}});
  OtherLayerFile other(Open(path));
  EXPECT_EQ(GetFileSize(other), size);
  // One object can serve all these calls because each seeks to where it needs to read, wherever
  // the previous call left the position.
  EXPECT_EQ(FastHashFile(other, 0).value(), FastHashFile(*Open(path), size).value());
  EXPECT_EQ(FeatureHashFile(other, 0, "f").value(), FeatureHashFile(*Open(path), 0, "f").value());
  EXPECT_EQ(HashFile(other).value(), Hex(Md5Ranges(path, {{0, size}})));
}

TEST_F(FingerprintTest, GetFileSizeRewinds) {
  auto file = Open(MakeFile(12345, {}));
  // Starting away from 0 shows that the rewind really happens.
  ASSERT_TRUE(file->Seek(100, kSeekStart).ok());
  EXPECT_EQ(GetFileSize(*file), 12345);
  EXPECT_EQ(file->Seek(0, kSeekCurrent).value(), 0);
  // An empty file is no error: its first read reports the end, and the result is the MD5 of no
  // bytes.
  EXPECT_EQ(HashFile(*Open(MakeFile(0, {}))).value(), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace larimo::utils
