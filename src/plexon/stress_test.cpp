// Many streams at once over one session, with readers of different speeds; every byte is
// checked. Catches data crossing streams, lost or reordered frames, budget leaks that stall
// the session and flow control that never resumes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/plexon/test_util.h"

#ifndef PLEXON_STRESS_BYTES
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows the copies tenfold; races show at a quarter of the volume as well.
#define PLEXON_STRESS_BYTES (256 << 10)
#else
#define PLEXON_STRESS_BYTES (1 << 20)
#endif
#define PLEXON_STRESS_SUITE StressTest
#else
#define PLEXON_STRESS_SUITE LongStressTest
#endif

namespace larimo::plexon {
namespace {

constexpr int kStreams = 64;
constexpr size_t kBytesPerStream = PLEXON_STRESS_BYTES;

// Stream content: a cheap generator seeded by the stream's number.
struct Gen {
  explicit Gen(uint64_t seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint8_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<uint8_t>(x >> 24);
  }
  uint64_t x;
};

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  }
};

uint64_t Expected(int index) {
  Gen g(index);
  Fnv f;
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t done = 0; done < kBytesPerStream; done += buf.size()) {
    const size_t n = std::min(buf.size(), kBytesPerStream - done);
    for (size_t i = 0; i < n; i++) buf[i] = g.Next();
    f.Add(buf.data(), n);
  }
  return f.h;
}

class PLEXON_STRESS_SUITE : public ::testing::TestWithParam<testing::Link> {};
INSTANTIATE_TEST_SUITE_P(Links, PLEXON_STRESS_SUITE, ::testing::ValuesIn(testing::kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PLEXON_STRESS_SUITE, SixtyFourStreamsSlowAndFastReaders) {
  testing::SessionPair p(GetParam());
  std::vector<uint64_t> want(kStreams);
  for (int i = 0; i < kStreams; i++) want[i] = Expected(i);

  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; i++) {
    writers.emplace_back([&p, i] {
      auto s = p.client->OpenStream();
      ASSERT_TRUE(s.ok()) << s.error().message();
      // The first 4 bytes name the stream, as accept order need not match open order.
      uint8_t tag[4] = {static_cast<uint8_t>(i), 0, 0, 0};
      ASSERT_TRUE((*s)->Write(Bytes(tag, 4)).ok());
      Gen g(i);
      std::vector<uint8_t> buf(32 * 1024);
      for (size_t done = 0; done < kBytesPerStream; done += buf.size()) {
        const size_t n = std::min(buf.size(), kBytesPerStream - done);
        for (size_t k = 0; k < n; k++) buf[k] = g.Next();
        auto st = (*s)->Write(Bytes(buf.data(), n));
        ASSERT_TRUE(st.ok()) << st.error().message();
      }
      ASSERT_TRUE((*s)->CloseWrite().ok());
      // Wait for the reader's FIN so the stream leaves both tables.
      uint8_t b[1];
      auto end = (*s)->Read(b);
      EXPECT_TRUE(!end.ok() && Is(end.error(), ErrEOF));
    });
  }
  std::vector<std::thread> readers;
  std::vector<uint64_t> got(kStreams, 0);
  for (int i = 0; i < kStreams; i++) {
    auto s = p.server->AcceptStream();
    ASSERT_TRUE(s.ok()) << s.error().message();
    readers.emplace_back([s = *s, &got] {
      uint8_t tag[4];
      ASSERT_TRUE(ReadFull(*s, MutableBytes(tag, 4)).ok());
      const int index = tag[0];
      // Every fourth reader is slow: small reads and pauses, so its stream fills up and
      // the writer is told to pause while the others run on.
      const bool slow = index % 4 == 0;
      std::vector<uint8_t> buf(slow ? 4096 : 65536);
      Fnv f;
      size_t total = 0, since_pause = 0;
      for (;;) {
        auto r = s->Read(buf);
        if (!r.ok()) {
          EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().message();
          break;
        }
        f.Add(buf.data(), *r);
        total += *r;
        since_pause += *r;
        if (slow && since_pause >= 256 * 1024) {
          since_pause = 0;
          std::this_thread::sleep_for(2ms);
        }
      }
      EXPECT_EQ(total, kBytesPerStream);
      got[index] = f.h;
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  for (int i = 0; i < kStreams; i++) EXPECT_EQ(got[i], want[i]) << "stream " << i;
  EXPECT_EQ(p.client->NumStreams(), 0);
  EXPECT_FALSE(p.client->IsClosed());
}

}  // namespace
}  // namespace larimo::plexon
