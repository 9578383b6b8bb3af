/*
 * Lays out wire bytes in memory with EncodeFrame and takes them apart again with FrameReader. The
 * readers underneath differ in how much they give per call, from a single byte to as much as fits,
 * so reads end at many different points within headers and payloads. Held payloads, read counts
 * and error kinds are checked on top of the plain round trip.
 */
#include "plexon/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace larimo::plexon {
namespace {

// EncodeFrame writes without knowing the size of its output, so the string is given its full
// length first.
std::string Encode(uint8_t cmd, uint32_t sid, std::string_view payload) {
  std::string out(kHeaderSize + payload.size(), '\0');
  size_t n = EncodeFrame(cmd, sid, AsBytes(payload), reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(Frame, HeaderIsLittleEndian) {
  std::string f = Encode(cmdPSH, 0x01020304, "abc");
  // The explicit length 8 is needed because the header contains a zero byte, at which a plain C
  // string would end after three bytes.
  const std::string want = std::string("\x01\x02\x03\x00\x04\x03\x02\x01", 8) + "abc";
  EXPECT_EQ(f, want);
  rawHeader h(reinterpret_cast<const uint8_t*>(f.data()));
  EXPECT_EQ(h.Version(), 1);
  EXPECT_EQ(h.Cmd(), cmdPSH);
  EXPECT_EQ(h.Length(), 3);
  EXPECT_EQ(h.StreamID(), 0x01020304u);
  EXPECT_EQ(h.String(), "Version:1 Cmd:2 StreamID:16909060 Length:3");
}

TEST(Frame, ReaderSplitsARunOfFrames) {
  const std::string big(65535, 'x');
  // Mixes empty frames with the largest possible payload. Command 9 is not in the Cmd list: the
  // reader checks only the version and must hand unknown commands on unchanged.
  std::string wire = Encode(cmdSYN, 3, "") + Encode(cmdPSH, 3, "hello") + Encode(cmdPSH, 3, big) +
                     Encode(cmdNOP, 7, "") + Encode(9, 3, "") + Encode(cmdFIN, 3, "");
  BytesReader r(wire);
  FrameReader fr(r);
  struct Want {
    uint8_t cmd;
    uint32_t sid;
    size_t len;
  };
  const Want wants[] = {{cmdSYN, 3, 0}, {cmdPSH, 3, 5}, {cmdPSH, 3, 65535},
                        {cmdNOP, 7, 0}, {9, 3, 0},      {cmdFIN, 3, 0}};
  for (const Want& w : wants) {
    auto f = fr.Next();
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->header.Cmd(), w.cmd);
    EXPECT_EQ(f->header.StreamID(), w.sid);
    EXPECT_EQ(f->payload.size(), w.len);
  }
  auto end = fr.Next();
  ASSERT_FALSE(end.ok());
  // The stream stops exactly between two frames, so this is a plain end and not ErrUnexpectedEOF.
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  EXPECT_EQ(end.error().message(), "readFrame: EOF");
}

// A reader that hands out one byte per call, to split headers and payloads anywhere.
class TrickleReader final : public Reader {
 public:
  explicit TrickleReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (pos_ == s_.size()) return ErrEOF;
    // Needs a non-empty buffer, which holds because FrameReader reads only while it lacks bytes.
    buf[0] = static_cast<uint8_t>(s_[pos_++]);
    return size_t{1};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(Frame, ReaderJoinsTrickledBytes) {
  std::string payload(40000, 'p');
  // Distinct first and last bytes reveal a payload that is shifted by one, which a uniform filler
  // would hide at one end.
  payload[0] = 'a';
  payload.back() = 'z';
  std::string wire;
  for (int i = 0; i < 5; i++) wire += Encode(cmdPSH, 5, payload);
  TrickleReader r(wire);
  FrameReader fr(r);
  for (int i = 0; i < 5; i++) {
    auto f = fr.Next();
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(AsText(f->payload), payload);
  }
}

// A payload whose buffer is held must survive the reader moving on: the reader takes a
// fresh buffer rather than write over one a stream still reads from.
TEST(Frame, HeldPayloadsStayIntact) {
  std::string wire;
  // Lengths run from 30000 to 30039 and the letter changes with each frame, so mixed-up bytes
  // show. The total of about 1.2 MB is far more than one buffer of 196632 bytes, so the reader has
  // to move on while payloads are held.
  for (int i = 0; i < 40; i++) wire += Encode(cmdPSH, 1, std::string(30000 + i, 'a' + i % 26));
  TrickleReader trickle(wire);  // also exercises moving partial frames
  BytesReader whole(wire);
  for (Reader* r : {static_cast<Reader*>(&trickle), static_cast<Reader*>(&whole)}) {
    FrameReader fr(*r);
    std::vector<FrameView> held;
    for (int i = 0; i < 40; i++) {
      auto f = fr.Next();
      ASSERT_TRUE(f.ok()) << f.error().message();
      // The copied view shares ownership of its buffer. Frames in between are let go, so a buffer
      // stays in use because of some of its frames only.
      if (i % 3 == 0) held.push_back(*f);
    }
    // Compared only after all 40 frames were read, when any overwriting would already have
    // happened. Entry k is frame 3k, as every third one was kept.
    for (size_t k = 0; k < held.size(); k++) {
      const int i = static_cast<int>(k) * 3;
      EXPECT_EQ(AsText(held[k].payload), std::string(30000 + i, 'a' + i % 26)) << i;
    }
  }
}

// Reads at most `most` bytes per call and counts the calls.
class CountingReader final : public Reader {
 public:
  CountingReader(std::string s, size_t most) : s_(std::move(s)), most_(most) {}
  Result<size_t> Read(MutableBytes buf) override {
    // Counts the call that meets the end as well, so no attempt to read goes unnoticed.
    reads_++;
    if (pos_ == s_.size()) return ErrEOF;
    const size_t n = std::min({buf.size(), most_, s_.size() - pos_});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string s_;
  size_t most_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// The receive task wakes readers only before it may wait on the connection: a frame said
// to be at hand must come without a read, or a reader could sleep with its data here.
TEST(Frame, BufferedFramesNeedNoRead) {
  std::string wire;
  std::vector<size_t> sizes;
  for (int i = 0; i < 60; i++) {
    // Every third frame is empty, as 7919 is not a multiple of 3; the others vary widely: i = 1
    // gives 7919 and i = 10 gives 79190 - 65535 = 13655.
    const size_t n = (i * 7919) % 3 == 0 ? 0 : (i * 7919) % kMaxPayload;
    sizes.push_back(n);
    wire += Encode(cmdPSH, 1, std::string(n, static_cast<char>('a' + i % 26)));
  }
  // At 1000 bytes a large frame takes many reads. 1 MiB is more than the whole buffer, so there
  // only the reader's own fill limit bounds a read.
  for (size_t most : {size_t{1000}, size_t{50000}, size_t{1} << 20}) {
    SCOPED_TRACE(most);
    CountingReader r(wire, most);
    FrameReader fr(r);
    int buffered = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
      // Both values must be taken before Next, which may read the stream and uses up the frame.
      const bool at_hand = fr.Buffered();
      const int before = r.reads();
      auto f = fr.Next();
      ASSERT_TRUE(f.ok()) << f.error().message();
      ASSERT_EQ(f->payload.size(), sizes[i]) << i;
      // Calling back() on an empty payload would be undefined.
      if (sizes[i] > 0) {
        EXPECT_EQ(f->payload.back(), 'a' + i % 26) << i;
      }
      if (at_hand) {
        buffered++;
        EXPECT_EQ(r.reads(), before) << i;
      }
    }
    EXPECT_FALSE(fr.Buffered());
    // Without this the test would also pass if Buffered always said no.
    EXPECT_GT(buffered, 0);
  }
}

TEST(Frame, ReaderErrors) {
  struct Case {
    std::string name;
    std::string wire;
    const Error* want;
  };
  // 18 bytes in all: a cut at 5 ends inside the header, while a cut at 12 leaves the header and 4
  // of the 10 payload bytes.
  const std::string psh = Encode(cmdPSH, 1, "0123456789");
  // Both version cases are complete headers with length zero, so nothing but the version can be
  // wrong. The empty stream ends before a first byte and so counts as a plain end.
  const std::vector<Case> cases = {
      {"bad version", std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8), &ErrInvalidProtocol},
      {"version zero", std::string(8, '\0'), &ErrInvalidProtocol},
      {"short header", psh.substr(0, 5), &ErrUnexpectedEOF},
      {"short payload", psh.substr(0, 12), &ErrUnexpectedEOF},
      {"empty", "", &ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.wire);
    FrameReader fr(r);
    auto f = fr.Next();
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(Is(f.error(), *c.want)) << f.error().message();
  }
}

}  // namespace
}  // namespace larimo::plexon
