/*
 * Checks the records, the framing, the finish mark, the path helpers and the compressed stream
 * against exact bytes. The record tests compare encoded text literally, so key order and left-out
 * keys are part of what they fix. The stream tests join two ends with an in-memory pipe, and most
 * use a second thread for writing so that one side can read meanwhile. The last test records what
 * WritePieces puts on the pipe and compares it with the bytes of separate writes.
 */
#include "quarnexrsync/messages.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/net/pipe.h"
#include "quarnexrsync/compress.h"
#include "quarnexrsync/rsync.h"
#include "testing/quarnexrsync/test_util.h"

namespace larimo::quarnexrsync {
namespace {

// The first request sets few fields and shows the rest being left out; the second sets nearly all
// of them and fixes their order.
TEST(RsyncReq, EncodesKeysInOrderAndLeavesEmptyOut) {
  RsyncReq r;
  r.Version = "0.1.35";
  r.Command = "Sigs";
  r.Dest = "/r/a.bin";
  r.AcceptSize = 16777216;
  r.SigOffset = 33554432;
  EXPECT_EQ(r.Encode(),
            R"({"Version":"0.1.35","Command":"Sigs","Dest":"/r/a.bin","AcceptSize":16777216,)"
            R"("SigOffset":33554432})");

  RsyncReq f;
  f.Version = "0.1.35";
  f.Command = "Rsync";
  f.Dest = "/r/x";
  f.FastSourceHash = "aa";
  f.SourceHash = "bb";
  f.AcceptSize = kAcceptSize;
  f.AcceptMinSize = kAcceptMinSize;
  f.SourceFileSize = 5;
  f.IsFile = true;
  // Bit 31 makes the value larger than a signed 32-bit integer can hold: 2147483648 + 420 =
  // 2147484068, which must appear as a positive number.
  f.FileMode = 0x80000000u | 0644;
  f.Mtime = 1700000000123;
  f.Compress = true;
  f.CopySubAction = "move";
  message::JobInfo job;
  job.Key = "k";
  job.BasicInfo = std::make_shared<message::JobBasicInfo>();
  job.BasicInfo->UserToken = "u";
  f.JobInfo = job;
  EXPECT_EQ(f.Encode(),
            R"({"Version":"0.1.35","Command":"Rsync","Dest":"/r/x","FastSourceHash":"aa",)"
            R"("SourceHash":"bb","AcceptSize":17592186023936,"AcceptMinSize":2097152,)"
            R"("SourceFileSize":5,"IsFile":true,"FileMode":2147484068,"Mtime":1700000000123,)"
            R"("Compress":true,"CopySubAction":"move","JobInfo":{"key":"k","basicInfo":)"
            R"({"userToken":"u"}}})");
  auto back = RsyncReq::Decode(f.Encode());
  ASSERT_TRUE(back.ok()) << back.error().message();
  // RsyncReq has no equality operator, so the round trip is compared as text. A field that Decode
  // lost would be missing from the second encoding.
  EXPECT_EQ(back->Encode(), f.Encode());
}

TEST(RsyncReq, DecodeRules) {
  // `dest` and `mode` are compared only for cases that should decode.
  struct Case {
    std::string_view json;
    bool ok;
    std::string_view dest;
    uint32_t mode;
  };
  // 4294967296 is one more than a uint32_t holds. `[1]` is valid JSON but not an object, and the
  // last case breaks off in the middle of the text.
  const Case cases[] = {
      {R"({})", true, "", 0},
      {R"({"Dest":"/a","Unknown":[1,2],"FileMode":420})", true, "/a", 420},
      {R"({"dest":"/b"})", true, "/b", 0},  // keys match regardless of letter case
      {R"({"FileMode":4294967296})", false, "", 0},
      {R"({"IsFile":"yes"})", false, "", 0},
      {R"([1])", false, "", 0},
      {R"({"Dest":)", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = RsyncReq::Decode(c.json);
    ASSERT_EQ(r.ok(), c.ok);
    // A failed result holds no record, so the checks below must not reach it.
    if (!c.ok) continue;
    EXPECT_EQ(r->Dest, c.dest);
    EXPECT_EQ(r->FileMode, c.mode);
  }
}

// The mark travels in `Err` like any error text. The fields left at their defaults do not appear
// in the encoding.
TEST(RsyncResp, RoundTripAndFinishMark) {
  RsyncResp r;
  r.Version = "0.1.35";
  r.DestFileSize = 7;
  r.OpOffset = 4096;
  r.Err = std::string(kFinishMark);
  EXPECT_EQ(r.Encode(),
            R"({"Version":"0.1.35","DestFileSize":7,"OpOffset":4096,"Err":"gsync-markas-finish"})");
  auto back = RsyncResp::Decode(r.Encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->OpOffset, 4096);
  EXPECT_EQ(back->Err, kFinishMark);
}

TEST(RsyncHeader, WritesEveryKey) {
  // Three empty values show that this record, unlike the other two, keeps keys without content.
  RsyncHeader h{"larimo-rsync-ops", "", "", ""};
  EXPECT_EQ(h.Encode(),
            R"({"Magic":"larimo-rsync-ops","Dest":"","FastDestHash":"","FastSourceHash":""})");
}

TEST(Frame, LayoutAndBounds) {
  std::vector<uint8_t> buf(kBufferSize);
  StringWriter w;
  ASSERT_TRUE(WriteMsg(w, "{}", buf).ok());
  // The explicit length of 6 is needed because the expected text contains zero bytes, at which a
  // plain literal would end.
  EXPECT_EQ(w.out, std::string("\x02\x00\x00\x00{}", 6));

  // 12284 bytes of JSON fill the buffer; one more does not fit.
  std::string fits = "\"" + std::string(12282, 'x') + "\"";
  StringWriter w2;
  EXPECT_TRUE(WriteMsg(w2, fits, buf).ok());
  // The added space makes 12285 bytes, and 4 more for the length exceed the buffer. The refusal
  // comes before any write, so `w2` still holds just the first frame.
  auto over = WriteMsg(w2, fits + " ", buf);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "buffer too small");

  // Reads into the same buffer the frame was built in, which works because `w2.out` and `fits`
  // have their own storage.
  BytesReader r(w2.out);
  auto text = ReadMsg(r, buf);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, fits);

  // A peer announcing more than the buffer holds is refused before anything is read.
  const std::string big("\x01\x30\x00\x00", 4);  // 12289
  // The input has only the length (1 + 0x30 * 256 = 12289) and no JSON. Getting "too big" shows
  // that the bound is checked before the rest is read.
  BytesReader rb(big);
  auto tooBig = ReadMsg(rb, buf);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message(), "too big");

  // Announces 5 bytes but carries 2, so the input ends in the middle of the JSON and the read must
  // fail.
  const std::string shortFrame("\x05\x00\x00\x00{}", 6);
  BytesReader cut(shortFrame);
  EXPECT_FALSE(ReadMsg(cut, buf).ok());
}

TEST(FinishMark, RecognisedWhenSplitOverTwoReads) {
  auto [a, b] = net::Pipe();
  // The mark arrives as 7 and then 12 bytes, so a single short read is not enough. The third write
  // has the same length but a capital last letter: the second read gets all its bytes and must
  // then report a mismatch.
  std::thread writer([&, a = a] {
    (void)a->Write(kFinishMark.substr(0, 7));
    (void)a->Write(kFinishMark.substr(7));
    (void)a->Write(std::string_view("gsync-markas-finisH"));
  });
  auto first = ReadFinishMark(*b, kIoTimeout);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto second = ReadFinishMark(*b, kIoTimeout);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  writer.join();
}

TEST(Paths, DotDotAndNormalForm) {
  struct Case {
    std::string_view path;
    bool dotdot;
  };
  // Only a whole ".." element counts, so dots at the start or end of a longer name pass, as does a
  // single ".".
  const Case cases[] = {{"/a/../b", true}, {"..", true},      {"/a\\..\\b", true},
                        {"/a/..b", false}, {"/a/b..", false}, {"/a/./b", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasDotDot(c.path), c.dotdot);
  }
  EXPECT_EQ(ToOsPath("\\data\\a//b"), "/data/a/b");
}

// IsCompressFile is true for data that is already compressed, which then travels without further
// compression.
TEST(Compression, WhichFilesTravelPlain) {
  // A ZIP signature followed by zeros, long enough to be recognised by content; the case with only
  // 200 of these bytes must not be.
  std::string zip(300, '\0');
  zip.replace(0, 4, "PK\x03\x04");
  std::string text(300, 'a');
  struct Case {
    std::string_view name;
    std::string lead;
    bool compressed;
  };
  // In "dir.zip/notes.txt" the folder's extension must not count, only that of the last element.
  const Case cases[] = {
      {"movie.MP4 ", "", true},  // extension trimmed, any letter case
      {"dir.zip/notes.txt", text, false},
      {"archive.dat", zip, true},                // detected by content
      {"short.dat", zip.substr(0, 200), false},  // too short to sniff
      {"photo.jpeg", "", true},
      {"noext", text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCompressFile(c.name, AsBytes(c.lead)), c.compressed);
  }
}

TEST(Compression, StreamRoundTripsEachWriteAtOnce) {
  // One thread drives both ends, so each write must finish before its read begins. The pipe is
  // given 1 MiB, well above the 200000-byte payload.
  auto [a, b] = net::Pipe(1 << 20);
  auto ca = NewCompStream(a);
  auto cb = NewCompStream(b);
  std::string big(200000, 'z');
  // Varies every seventh byte so that the data is not one long run of the same letter.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  ASSERT_TRUE(ca->Write(std::string_view("hello")).ok());
  // The first write arrives whole before any further write: it was flushed.
  uint8_t got[5];
  ASSERT_TRUE(ReadFull(*cb, MutableBytes(got, 5)).ok());
  EXPECT_EQ(AsText(Bytes(got, 5)), "hello");
  ASSERT_TRUE(ca->Write(big).ok());
  std::string back(big.size(), '\0');
  ASSERT_TRUE(
      ReadFull(*cb, MutableBytes(reinterpret_cast<uint8_t*>(back.data()), back.size())).ok());
  EXPECT_EQ(back, big);
}

// Counts the writes it passes on, and keeps the bytes read through it.
class Tap final : public net::WrappedConn {
 public:
  explicit Tap(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  using Writer::Write;
  Status Write(Bytes data) override {
    {
      // The lock covers just the counter and is released before the inner write, so a write that
      // blocks does not hold up `writes()` or `read()`.
      std::lock_guard<std::mutex> lock(mu_);
      ++writes_;
    }
    return inner_->Write(data);
  }
  Result<size_t> Read(MutableBytes buf) override {
    auto n = inner_->Read(buf);
    // Only bytes that really arrived are kept; a failed read adds nothing.
    if (n) {
      std::lock_guard<std::mutex> lock(mu_);
      read_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return n;
  }
  int writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  std::string read() {
    std::lock_guard<std::mutex> lock(mu_);
    return read_;
  }

 private:
  // The writing thread and the test thread both use a tap, so the counter and the text need a
  // lock.
  std::mutex mu_;
  int writes_ = 0;
  std::string read_;
};

// What crosses a pipe when `send` writes on one end: everything the far end reads until
// the writer closes.
template <typename Send>
std::string Crossing(bool compressed, Send send) {
  auto [a, b] = net::Pipe();
  // Only the writing end is wrapped. The far end reads the raw pipe, so the result for a
  // compressed stream is its compressed bytes. The writer closes `a` itself, and that lets ReadAll
  // finish.
  net::ConnPtr w = compressed ? NewCompStream(a) : a;
  std::thread writer([&] {
    send(*w);
    (void)a->CloseWrite();
  });
  // The limit of 4 MiB leaves room above the largest payload used here, 1 MiB.
  auto all = ReadAll(*b, 4 << 20);
  writer.join();
  EXPECT_TRUE(all.ok());
  return all.ok() ? *all : "";
}

// WritePieces gives the far end the bytes of one Write per piece, in one write to the stream
// beneath, and the far end's compressed stream reads the data back; over a plain stream it
// is one write of the data as it is.
TEST(Compression, WritePiecesSendsWhatOneWritePerPieceWould) {
  // A fixed seed gives the same random data on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const std::string earlier = "earlier message";
  // Sizes sit on both sides of one piece. 3 * kBufferSize + 5 ends in a piece of 5 bytes, and 1
  // MiB takes many pieces.
  for (size_t size : {size_t{0}, size_t{1}, kBufferSize - 1, kBufferSize, kBufferSize + 1,
                      3 * kBufferSize + 5, size_t{1} << 20}) {
    for (bool random : {false, true}) {
      std::string data = random ? testing::RandomBytes(rng, size) : std::string(size, 'w');
      if (!random) {
        // Breaks up the run of one letter while keeping a pattern, so this data compresses well
        // and the random data hardly at all.
        for (size_t i = 0; i < data.size(); i += 11) data[i] = static_cast<char>(i % 13);
      }
      for (bool compressed : {false, true}) {
        for (bool used : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "size " << size << (random ? ", random" : ", text")
                                            << (compressed ? ", compressed" : ", plain")
                                            << (used ? ", after a write" : ", first"));
          // The reference bytes: the same data sent with one Write per piece. A failed ASSERT in
          // these lambdas leaves only the lambda, not the test.
          const std::string want = Crossing(compressed, [&](net::Conn& c) {
            if (used) ASSERT_TRUE(c.Write(std::string_view(earlier)).ok());
            // Nothing to send is one empty write (which starts a compressed stream).
            if (data.empty()) ASSERT_TRUE(c.Write(std::string_view(data)).ok());
            for (size_t at = 0; at < data.size(); at += kBufferSize) {
              ASSERT_TRUE(c.Write(AsBytes(std::string_view(data).substr(at, kBufferSize))).ok());
            }
          });
          auto [a, b] = net::Pipe();
          // The taps sit beneath the compression, so they count and record what crosses the pipe,
          // not what the caller passed in.
          auto tapA = std::make_shared<Tap>(a);
          auto tapB = std::make_shared<Tap>(b);
          net::ConnPtr w = compressed ? NewCompStream(tapA) : net::ConnPtr(tapA);
          net::ConnPtr r = compressed ? NewCompStream(tapB) : net::ConnPtr(tapB);
          int writesBefore = 0;
          std::thread writer([&] {
            if (used) ASSERT_TRUE(w->Write(std::string_view(earlier)).ok());
            // Taken after the earlier message so that its write is not counted. The test thread
            // reads the value only after the join, so it needs no lock.
            writesBefore = tapA->writes();
            ASSERT_TRUE(WritePieces(*w, AsBytes(data), kBufferSize).ok());
          });
          const std::string expect = (used ? earlier : "") + data;
          std::string back(expect.size(), '\0');
          ASSERT_TRUE(
              ReadFull(*r, MutableBytes(reinterpret_cast<uint8_t*>(back.data()), back.size()))
                  .ok());
          writer.join();
          EXPECT_TRUE(back == expect);
          (void)a->CloseWrite();
          // Nothing follows the pieces: the far end's next read finds the end.
          uint8_t more[1];
          EXPECT_FALSE(r->Read(MutableBytes(more, 1)).ok());
          // Must come after the read to the end: `tapB` holds only what has been read, and with no
          // data to expect, that last read is what collects the opening bytes of a compressed
          // stream.
          EXPECT_TRUE(tapB->read() == want);
          // With size 0, a fresh compressed stream still sends its start in one write, while one
          // already in use sends nothing. For a plain stream of size 0 the number of writes is
          // left open.
          const bool anything = size > 0 || (compressed && !used);
          if (anything) EXPECT_EQ(tapA->writes() - writesBefore, 1);
          if (compressed && !anything) EXPECT_EQ(tapA->writes() - writesBefore, 0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace larimo::quarnexrsync
