#include "lib/kcp/control.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace larimo::kcp {
namespace {

// The settings of the UDP path between devices, the ones that matter most.
Settings PathSettings() {
  return Settings{.stream = true,
                  .intervalMs = 40,
                  .fastResend = 3,
                  .noCongestion = true,
                  .mtu = 1300,
                  .sndWnd = 256,
                  .rcvWnd = 512};
}

// Two control blocks joined by a link that loses, duplicates and reorders datagrams on a
// seeded schedule; the clock moves by hand, so every run sees the same faults.
class Link {
 public:
  Link(Settings s, int lossPct, int reorderPct, int dupPct, uint32_t seed = 1)
      : a_(0x11223344, s, [this](Bytes d) { Carry(toB_, d); }),
        b_(0x11223344, s, [this](Bytes d) { Carry(toA_, d); }),
        loss_(lossPct),
        reorder_(reorderPct),
        dup_(dupPct),
        rng_(seed) {}

  Control& a() { return a_; }
  Control& b() { return b_; }
  // Datagrams from b to a are dropped while set.
  bool cutBToA = false;
  size_t asksFromA = 0;

  // Moves time on by `ms`, lets both sides flush, then delivers what is in flight.
  void Step(uint32_t ms) {
    now_ += ms;
    a_.Update(now_);
    b_.Update(now_);
    Deliver(toB_, b_);
    Deliver(toA_, a_);
  }

 private:
  void Carry(std::deque<std::vector<uint8_t>>& q, Bytes d) {
    if (&q == &toB_) {
      for (size_t off = 0; off + kHeaderSize <= d.size(); off += kHeaderSize) {
        if (d[off + 4] == kCmdWindowAsk) asksFromA++;
        const uint32_t len = d[off + 20] | (d[off + 21] << 8);
        off += len;
      }
    }
    if (&q == &toA_ && cutBToA) return;
    if (Pct() < loss_) return;
    q.emplace_back(d.begin(), d.end());
    if (Pct() < dup_) q.emplace_back(d.begin(), d.end());
  }

  void Deliver(std::deque<std::vector<uint8_t>>& q, Control& to) {
    for (size_t i = 0; i + 1 < q.size(); i++) {
      if (Pct() < reorder_) std::swap(q[i], q[i + 1]);
    }
    while (!q.empty()) {
      auto d = std::move(q.front());
      q.pop_front();
      ASSERT_TRUE(to.Input(d).ok());
    }
  }

  int Pct() { return static_cast<int>(rng_() % 100); }

  Control a_, b_;
  std::deque<std::vector<uint8_t>> toA_, toB_;
  int loss_, reorder_, dup_;
  std::mt19937 rng_;
  uint32_t now_ = 1000;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  return v;
}

// Pushes `data` from a to b, reading on b as it comes; gives what b read.
std::vector<uint8_t> Transfer(Link& link, const std::vector<uint8_t>& data, int maxSteps) {
  std::vector<uint8_t> got;
  size_t sent = 0;
  std::vector<uint8_t> buf(64 * 1024);
  for (int i = 0; i < maxSteps && got.size() < data.size(); i++) {
    while (sent < data.size() && link.a().WaitSnd() < 512) {
      const size_t n = std::min<size_t>(16 * 1024, data.size() - sent);
      EXPECT_TRUE(link.a().Send(Bytes(data.data() + sent, n)).ok());
      sent += n;
    }
    link.Step(40);
    for (;;) {
      auto n = link.b().Recv(buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  }
  return got;
}

TEST(Control, StreamArrivesWholeThroughLossReorderAndDuplicates) {
  struct Case {
    int loss, reorder, dup;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{5, 10, 5}, Case{20, 30, 20}}) {
    SCOPED_TRACE(testing::Message() << c.loss << "% loss " << c.reorder << "% reorder");
    Link link(PathSettings(), c.loss, c.reorder, c.dup);
    const auto data = Pattern(2 << 20);
    EXPECT_TRUE(Transfer(link, data, 20000) == data);
    EXPECT_FALSE(link.a().Dead());
  }
}

TEST(Control, SequenceNumbersWrap) {
  Link link(PathSettings(), 5, 10, 5);
  // A few hundred segments before the wrap and thousands after it.
  link.a().StartAt(0xffffff00u);
  link.b().StartAt(0xffffff00u);
  const auto data = Pattern(4 << 20);
  EXPECT_TRUE(Transfer(link, data, 20000) == data);
}

TEST(Control, ZeroWindowRecoversThroughWindowProbes) {
  Settings s = PathSettings();
  s.rcvWnd = 32;
  s.probeWaitMs = 200;
  Link link(s, 0, 0, 0);
  const auto data = Pattern(200 * 1276);
  ASSERT_TRUE(link.a().Send(data).ok());
  // b reads nothing: its queue fills and a learns of the zero window.
  for (int i = 0; i < 50 && link.a().RemoteWindow() != 0; i++) link.Step(40);
  ASSERT_EQ(link.a().RemoteWindow(), 0u);
  const size_t stalled = link.a().WaitSnd();
  link.Step(40);
  EXPECT_EQ(link.a().WaitSnd(), stalled);

  // b reads, but the window update it sends at once is lost: only a's probe gets a fresh
  // window back to it.
  std::vector<uint8_t> got(data.size());
  size_t n = 0;
  link.cutBToA = true;
  n += *link.b().Recv(MutableBytes(got).subspan(n));
  link.Step(40);
  link.cutBToA = false;
  ASSERT_EQ(link.asksFromA, 0u);
  for (int i = 0; i < 2000 && n < data.size(); i++) {
    link.Step(40);
    n += *link.b().Recv(MutableBytes(got).subspan(n));
  }
  EXPECT_GT(link.asksFromA, 0u);
  ASSERT_EQ(n, data.size());
  EXPECT_TRUE(got == data);
}

TEST(Control, MessagesKeepTheirBoundaries) {
  Settings s;
  s.mtu = 100;
  s.rcvWnd = 256;
  Link link(s, 10, 10, 10);
  const std::vector<size_t> sizes = {1, 76, 77, 1000, 76 * 255};
  for (size_t n : sizes) ASSERT_TRUE(link.a().Send(Pattern(n)).ok());
  EXPECT_FALSE(link.a().Send(Pattern(76 * 255 + 1)).ok());
  std::vector<uint8_t> buf(76 * 255);
  size_t next = 0;
  for (int i = 0; i < 5000 && next < sizes.size(); i++) {
    link.Step(100);
    while (next < sizes.size() && link.b().Readable() > 0) {
      auto small = link.b().Recv(MutableBytes(buf).first(sizes[next] - 1));
      EXPECT_FALSE(small.ok());
      auto r = link.b().Recv(buf);
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(*r, sizes[next]);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + *r, Pattern(*r).begin()));
      next++;
    }
  }
  EXPECT_EQ(next, sizes.size());
}

TEST(Control, RefusesSegmentsOfAnotherConversation) {
  Control c(1, PathSettings(), [](Bytes) {});
  std::vector<uint8_t> d;
  AppendSegment(d, {.conv = 2, .cmd = kCmdPush, .wnd = 10}, AsBytes("x"));
  EXPECT_FALSE(c.Input(d).ok());
  EXPECT_EQ(c.Readable(), 0u);
}

}  // namespace
}  // namespace larimo::kcp
