/*
 * Checks BufferedReader over an in-memory source that gives short reads and counts its calls, both
 * for byte order across refills and for how often the source is asked.
 */
#include "base/bufio.h"

#include <gtest/gtest.h>

namespace larimo {
namespace {

// Hands out at most `step` bytes per Read and counts the calls.
class Trickle final : public Reader {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(MutableBytes buf) override {
    // Counted before the end check, so a read that only finds the end counts too.
    ++calls;
    if (pos_ >= data_.size()) return ErrEOF;
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int calls = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

TEST(BufferedReader, BytesAndRunsComeInOrderAcrossRefills) {
  std::string data;
  // Since 7 is odd, the byte pattern repeats only every 256 values, so a lost or swapped run shows
  // up.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  Trickle src(data, 100);
  BufferedReader r(&src, 64);
  std::string got;
  for (int i = 0; i < 10; ++i) got.push_back(static_cast<char>(*r.ReadByte()));
  std::string run(500, '\0');
  ASSERT_TRUE(ReadFull(r, MutableBytes(reinterpret_cast<uint8_t*>(run.data()), run.size())).ok());
  got += run;
  for (;;) {
    Result<uint8_t> b = r.ReadByte();
    if (!b) {
      EXPECT_TRUE(Is(b.error(), ErrEOF));
      break;
    }
    got.push_back(static_cast<char>(*b));
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(Is(r.ReadByte().error(), ErrEOF));
}

TEST(BufferedReader, ByteReadsCallTheSourceOncePerBuffer) {
  Trickle src(std::string(4096, 'x'), 4096);
  BufferedReader r(&src, 1024);
  // Stops at the last byte after 4096 / 1024 = 4 fills; one more ReadByte would ask the source a
  // fifth time.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(r.ReadByte().ok());
  EXPECT_EQ(src.calls, 4);
}

}  // namespace
}  // namespace larimo
