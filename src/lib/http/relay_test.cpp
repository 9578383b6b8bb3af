#include "lib/http/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/signal.h"
#include "lib/http/recorder.h"

namespace larimo::http {
namespace {

// The origin's connection headers and framing never reach the client; its own headers do,
// with the values the writer already had kept.
TEST(Relay, PassesEndToEndHeadersOnly) {
  Response resp;
  resp.status = 201;
  resp.header.Add("Content-Type", "text/plain");
  resp.header.Add("Set-Cookie", "a=1");
  resp.header.Add("Set-Cookie", "b=2");
  for (const char* hop : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                          "Proxy-Authorization", "Te", "Trailer", "Upgrade"}) {
    resp.header.Add(hop, "x");
  }
  resp.header.Add("Content-Length", "999");
  resp.header.Add("Transfer-Encoding", "gzip, chunked");
  resp.contentLength = 5;
  resp.body = NewStringBody("hello");
  ResponseRecorder w;
  w.Headers().Add("Set-Cookie", "old=0");
  ASSERT_TRUE(Relay(w, resp).ok());
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "hello");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.header.Values("Set-Cookie"), (std::vector<std::string>{"old=0", "a=1", "b=2"}));
  EXPECT_EQ(w.header.Values("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_FALSE(w.header.Has("Transfer-Encoding"));
  for (const char* hop : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                          "Proxy-Authorization", "Te", "Trailer", "Upgrade"}) {
    EXPECT_FALSE(w.header.Has(hop)) << hop;
  }
}

TEST(Relay, UnknownLengthGoesChunked) {
  for (int64_t length : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(length);
    Response resp;
    resp.status = 200;
    resp.contentLength = length;
    ResponseRecorder w;
    RelayHead(w, resp);
    EXPECT_EQ(w.header.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(w.header.Has("Content-Length"));
  }
}

// A wait that only a broken copy runs into: the test goes on and its checks report it.
constexpr Duration kStuckLimit = std::chrono::seconds(10);

uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>(i * 131 + i / 509); }

// `size` pattern bytes in pieces of changing size, some larger than any buffer given; then
// `end` (ErrEOF unless told otherwise). `gateAt` > 0: once that many bytes are out, the
// next read first waits (bounded) for `gate`.
class PatternSource final : public Reader {
 public:
  explicit PatternSource(uint64_t size, Error end = ErrEOF) : size_(size), end_(std::move(end)) {}
  Result<size_t> Read(MutableBytes buf) override {
    if (gateAt > 0 && pos_ >= gateAt && !gated_) {
      gated_ = true;
      gateOpened = gate.WaitFor(kStuckLimit);
    }
    if (pos_ >= size_) return end_;
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    size_t want = 1 + static_cast<size_t>((seed_ >> 33) % (300 * 1024));
    size_t n = static_cast<size_t>(std::min<uint64_t>({want, buf.size(), size_ - pos_}));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternAt(pos_ + i);
    pos_ += n;
    return n;
  }
  uint64_t pos() const { return pos_; }

  uint64_t gateAt = 0;
  Signal gate;
  bool gateOpened = true;

 private:
  uint64_t size_;
  Error end_;
  uint64_t pos_ = 0;
  uint64_t seed_ = 42;
  bool gated_ = false;
};

// Checks every byte against the pattern; fails every write after `failAfter` writes.
class PatternSink final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes data) override {
    if (failAfter >= 0 && writes >= failAfter) return NewError("client gone");
    writes++;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != PatternAt(got + i)) intact = false;
    }
    got += data.size();
    if (openAt > 0 && got >= openAt) (void)opens->Set();
    return Ok();
  }
  int writes = 0;
  int failAfter = -1;
  uint64_t got = 0;
  bool intact = true;
  uint64_t openAt = 0;  // > 0: sets `opens` once that many bytes arrived
  Signal* opens = nullptr;
};

// Sizes around the ring's edges and pieces: every byte arrives once, in order, and the
// count is the writer's.
TEST(CopyOverlapped, CopiesEveryByteInOrder) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{(1 << 20) - 1}, uint64_t{1 << 20},
                        uint64_t{(4 << 20) - 1}, uint64_t{4 << 20}, uint64_t{(9 << 20) + 7}}) {
    SCOPED_TRACE(size);
    PatternSource src(size);
    PatternSink dst;
    int64_t copied = -1;
    ASSERT_TRUE(CopyOverlapped(dst, src, &copied).ok());
    EXPECT_EQ(copied, static_cast<int64_t>(size));
    EXPECT_EQ(dst.got, size);
    EXPECT_TRUE(dst.intact);
  }
}

// A reader far ahead of a stalled writer fills the buffer and waits for room, then both
// go on without losing or repeating a byte.
TEST(CopyOverlapped, ReaderAheadOfAStalledWriter) {
  constexpr uint64_t kSize = (9 << 20) + 5;
  constexpr uint64_t kAhead = 512 * 1024;  // read before the writer takes its first piece
  Signal release;
  struct Stalled final : public Writer {
    using Writer::Write;
    Status Write(Bytes data) override {
      if (!released) released = release->WaitFor(kStuckLimit);
      return sink.Write(data);
    }
    Signal* release = nullptr;
    bool released = false;
    PatternSink sink;
  } dst;
  dst.release = &release;
  struct Releasing final : public Reader {
    explicit Releasing(uint64_t size) : inner(size) {}
    Result<size_t> Read(MutableBytes buf) override {
      auto n = inner.Read(buf);
      if (inner.pos() >= kAhead) (void)release->Set();
      return n;
    }
    PatternSource inner;
    Signal* release = nullptr;
  } src(kSize);
  src.release = &release;
  int64_t copied = 0;
  ASSERT_TRUE(CopyOverlapped(dst, src, &copied).ok());
  EXPECT_TRUE(dst.released);
  EXPECT_EQ(copied, static_cast<int64_t>(kSize));
  EXPECT_EQ(dst.sink.got, kSize);
  EXPECT_TRUE(dst.sink.intact);
}

// Bytes already read go out at once: a source that gives a little and then waits for the
// client to have it must not stall the copy.
TEST(CopyOverlapped, WritesWhatCameWithoutWaitingForMore) {
  PatternSource src(100 * 1024);
  src.gateAt = 1;  // after its first piece the source waits for the writer to have it
  PatternSink dst;
  dst.openAt = 1;
  dst.opens = &src.gate;
  int64_t copied = 0;
  ASSERT_TRUE(CopyOverlapped(dst, src, &copied).ok());
  EXPECT_TRUE(src.gateOpened);
  EXPECT_EQ(copied, 100 * 1024);
  EXPECT_TRUE(dst.intact);
}

// A read failure comes back after everything read before it went out; the end of the
// source is no failure.
TEST(CopyOverlapped, ReadFailureAfterWhatWasRead) {
  const Error boom = NewError("origin broke off");
  for (const Error& end : {ErrEOF, boom}) {
    SCOPED_TRACE(end.message());
    PatternSource src(700 * 1024 + 3, end);
    PatternSink dst;
    int64_t copied = 0;
    Status st = CopyOverlapped(dst, src, &copied);
    if (Is(end, ErrEOF)) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "origin broke off");
    }
    EXPECT_EQ(copied, 700 * 1024 + 3);
    EXPECT_EQ(dst.got, uint64_t{700 * 1024 + 3});
    EXPECT_TRUE(dst.intact);
  }
}

// A client that goes away ends the copy with its error, counting only what it took, and
// the source is no longer read: an endless one would otherwise keep the copy going.
TEST(CopyOverlapped, WriteFailureStopsReading) {
  PatternSource src(UINT64_MAX);
  PatternSink dst;
  dst.failAfter = 3;
  int64_t copied = 0;
  Status st = CopyOverlapped(dst, src, &copied);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "client gone");
  EXPECT_EQ(copied, static_cast<int64_t>(dst.got));
  EXPECT_EQ(dst.writes, 3);
  EXPECT_TRUE(dst.intact);
}

// A large answer goes through the overlapped copy whole; the body is closed.
TEST(Relay, LargeDeclaredBodyArrivesWhole) {
  const int64_t size = kOverlapCopyMinBytes + 12345;
  std::string body(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) body[static_cast<size_t>(i)] = static_cast<char>(PatternAt(i));
  struct Closing final : public Body {
    explicit Closing(std::string s) : inner(NewStringBody(std::move(s))) {}
    Result<size_t> Read(MutableBytes buf) override { return inner->Read(buf); }
    Status Close() override {
      closed = true;
      return inner->Close();
    }
    BodyPtr inner;
    bool closed = false;
  };
  auto closing = std::make_shared<Closing>(body);
  Response resp;
  resp.status = 200;
  resp.contentLength = size;
  resp.body = closing;
  ResponseRecorder w;
  ASSERT_TRUE(Relay(w, resp).ok());
  EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(size));
  EXPECT_TRUE(w.body == body);
  EXPECT_TRUE(closing->closed);
}

}  // namespace
}  // namespace larimo::http
