#include "base/chan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/task.h"

namespace larimo {
namespace {

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());  // nobody has received yet
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, RendezvousTrySendNeedsAWaitingReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kEmpty);
  std::thread recv([&] { EXPECT_EQ(ch.Recv(), 2); });
  while (ch.TrySend(2) != ChanStatus::kOk) std::this_thread::yield();
  recv.join();
}

TEST(Chan, RendezvousSendTimesOutAndWithdraws) {
  Chan<int> ch;
  EXPECT_EQ(ch.SendUntil(1, std::chrono::steady_clock::now() + 10ms), ChanStatus::kTimeout);
  std::optional<int> v;
  EXPECT_EQ(ch.TryRecv(&v), ChanStatus::kEmpty);
}

TEST(Chan, BoundedBuffersThenBlocks) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kEmpty);
  std::optional<int> v;
  EXPECT_EQ(ch.RecvFor(1ms, &v), ChanStatus::kOk);
  EXPECT_EQ(*v, 1);
}

// A value that does not go through stays with the caller, whole.
TEST(Chan, TrySendFromMovesOnlyWhatGoesThrough) {
  Chan<std::string> full(1);
  std::string first = "a value longer than any inline string";
  std::string second = first + " too";
  EXPECT_EQ(full.TrySendFrom(first), ChanStatus::kOk);
  EXPECT_EQ(full.TrySendFrom(second), ChanStatus::kEmpty);
  EXPECT_EQ(second, "a value longer than any inline string too");
  Chan<std::string> rendezvous;  // nobody waits
  EXPECT_EQ(rendezvous.TrySendFrom(second), ChanStatus::kEmpty);
  full.Close();
  EXPECT_EQ(full.TrySendFrom(second), ChanStatus::kClosed);
  EXPECT_EQ(second, "a value longer than any inline string too");
  EXPECT_EQ(full.Recv(), "a value longer than any inline string");
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(4);
  ch.Send(1);
  ch.Close();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  std::optional<int> v;
  EXPECT_EQ(ch.RecvFor(1ms, &v), ChanStatus::kClosed);
}

TEST(Chan, CloseWakesBlockedReceiver) {
  Chan<int> ch;
  std::thread t([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  t.join();
}

TEST(Chan, TimedReceiveTimesOut) {
  Chan<int> ch(1);
  std::optional<int> v;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(20ms, &v), ChanStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Select, TakesTheReadyCase) {
  Chan<int> a(1), b(1);
  b.Send(5);
  int got = 0;
  int idx = Select()
                .Recv<int>(a, [&](auto v) { got = *v; })
                .Recv<int>(b, [&](auto v) { got = *v; })
                .Run();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 5);
}

TEST(Select, WakesOnLaterSendAndSignal) {
  Chan<int> a;
  Signal stop;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    a.Send(3);
  });
  int got = 0;
  EXPECT_EQ(Select().Recv<int>(a, [&](auto v) { got = *v; }).On(stop, nullptr).Run(), 0);
  EXPECT_EQ(got, 3);
  t.join();
  std::thread s([&] {
    std::this_thread::sleep_for(10ms);
    stop.Set();
  });
  EXPECT_EQ(Select().Recv<int>(a, nullptr).On(stop, nullptr).Run(), 1);
  s.join();
}

// Run again, the same cases take the next value, and wait for it when none is there.
TEST(Select, RunsAgainOnTheSameCases) {
  Chan<int> a(4);
  Signal stop;
  std::vector<int> got;
  Select sel;
  sel.Recv<int>(a, [&](auto v) { got.push_back(*v); }).On(stop, nullptr);
  a.Send(1);
  a.Send(2);
  EXPECT_EQ(sel.Run(), 0);
  EXPECT_EQ(sel.Run(), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    a.Send(3);
  });
  EXPECT_EQ(sel.Run(), 0);
  t.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  stop.Set();
  EXPECT_EQ(sel.Run(), 1);
}

TEST(Select, TimeoutAndDefault) {
  Chan<int> a;
  EXPECT_EQ(Select().Recv<int>(a, nullptr).After(10ms, nullptr).Run(), 1);
  EXPECT_EQ(Select().Recv<int>(a, nullptr).Default(nullptr).Run(), 1);
}

TEST(Select, FakeClockTimeout) {
  FakeClock clock;
  Chan<int> a;
  std::atomic<int> idx{-1};
  std::thread t([&] { idx = Select().Recv<int>(a, nullptr).After(30s, nullptr, &clock).Run(); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(30s);
  t.join();
  EXPECT_EQ(idx.load(), 1);
}

TEST(Select, ClosedChannelIsReady) {
  Chan<int> a;
  a.Close();
  bool closed = false;
  EXPECT_EQ(Select().Recv<int>(a, [&](auto v) { closed = !v; }).After(1s, nullptr).Run(), 0);
  EXPECT_TRUE(closed);
}

TEST(Select, SendCase) {
  Chan<int> a(1);
  bool sent = false;
  EXPECT_EQ(Select().Send(a, 9, [&](bool ok) { sent = ok; }).Run(), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(Select().Send(a, 10, nullptr).Default(nullptr).Run(), 1);
}

// ---- senders blocked on a full channel ----

// How long a sender that must stay blocked is watched for a wrong wake-up; a wake-up that
// is due is waited for up to kReachLimit.
constexpr auto kMustNotFire = 50ms;
constexpr auto kReachLimit = 10s;

// True once thread `tid` sleeps in a futex wait (a condition variable) within `limit`.
bool SleepsInFutex(pid_t tid, Duration limit = kReachLimit) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  auto text = [](const std::string& path) {
    char buf[512];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf, 0);
    if (fd >= 0) ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  MonoTime end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string nr = text(task + "/syscall"), stat = text(task + "/stat");
    const size_t paren = stat.rfind(") ");
    if (nr.starts_with(std::to_string(SYS_futex) + " ") && paren != std::string::npos &&
        paren + 2 < stat.size() && stat[paren + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// The ways of sending on a full channel; each returns whether the value went in.
struct SendWay {
  const char* name;
  std::function<bool(Chan<int>&, int)> send;
};
const SendWay kSendWays[] = {
    {"Send", [](Chan<int>& ch, int v) { return ch.Send(v); }},
    {"SendUntil",
     [](Chan<int>& ch, int v) {
       return ch.SendUntil(v, std::chrono::steady_clock::now() + 1h) == ChanStatus::kOk;
     }},
    {"SelectSend",
     [](Chan<int>& ch, int v) {
       bool sent = false;
       Select().Send(ch, v, [&](bool ok) { sent = ok; }).Run();
       return sent;
     }},
};

// A sender run on its own thread once the channel is full; `done` is set when it returns.
class BlockedSender {
 public:
  BlockedSender(const SendWay& way, Chan<int>& ch, int v)
      : ch_(ch), t_([this, &way, &ch, v] {
          tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
          sending_.store(true);
          ok_ = way.send(ch, v);
          done_.Set();
        }) {}
  ~BlockedSender() {
    if (!t_.joinable()) return;
    if (!done_.IsSet()) ch_.Close();  // a failed test must not hang here
    t_.join();
  }
  // Waits until the sender sleeps inside its send.
  bool Blocks() {
    MonoTime end = std::chrono::steady_clock::now() + kReachLimit;
    while (!sending_.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return sending_.load() && SleepsInFutex(tid_.load());
  }
  const Signal& done() const { return done_; }
  // The send's result, once it has returned.
  bool Result() {
    t_.join();
    return ok_;
  }

 private:
  Chan<int>& ch_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> sending_{false};
  bool ok_ = false;
  Signal done_;
  std::thread t_;
};

// A sender that found the channel full goes in once no more than the refill mark is left,
// and not before; by default (and for a mark at or past the capacity) the first take
// lets it in. The values come out in the order they went in.
TEST(ChanRefill, BlockedSenderGoesInAtTheMark) {
  struct Case {
    size_t cap;
    std::optional<size_t> refill;  // nullopt: the default
    size_t takes;                  // takes after which the sender goes in
  };
  const Case cases[] = {
      {4, 1, 3}, {4, 0, 4}, {4, 2, 2}, {4, std::nullopt, 1}, {4, 3, 1}, {4, 9, 1}, {1, 0, 1},
  };
  for (const Case& c : cases) {
    for (const SendWay& way : kSendWays) {
      SCOPED_TRACE(std::string(way.name) + " cap " + std::to_string(c.cap) + " refill " +
                   (c.refill ? std::to_string(*c.refill) : "default"));
      auto ch = c.refill ? std::make_unique<Chan<int>>(c.cap, *c.refill)
                         : std::make_unique<Chan<int>>(c.cap);
      for (size_t i = 0; i < c.cap; i++)
        ASSERT_EQ(ch->TrySend(static_cast<int>(i)), ChanStatus::kOk);
      const int late = 100;
      BlockedSender sender(way, *ch, late);
      ASSERT_TRUE(sender.Blocks());
      std::vector<int> got;
      for (size_t t = 1; t <= c.takes; t++) {
        std::optional<int> v;
        ASSERT_EQ(ch->TryRecv(&v), ChanStatus::kOk);
        got.push_back(*v);
        if (t < c.takes) {
          EXPECT_FALSE(sender.done().WaitFor(kMustNotFire)) << "in after " << t << " takes";
        }
      }
      ASSERT_TRUE(sender.done().WaitFor(kReachLimit)) << "still blocked after " << c.takes;
      EXPECT_TRUE(sender.Result());
      ch->Close();
      while (auto v = ch->Recv()) got.push_back(*v);
      std::vector<int> want;
      for (size_t i = 0; i < c.cap; i++) want.push_back(static_cast<int>(i));
      want.push_back(late);
      EXPECT_EQ(got, want);
    }
  }
}

// The mark holds back only a sender that found the channel full: with room, a send goes in
// at once, and a timed one that found it full times out while the mark is not reached,
// leaving nothing behind.
TEST(ChanRefill, TimedSendTimesOutAboveTheMark) {
  Chan<int> ch(4, 1);
  for (int i = 0; i < 4; i++) ASSERT_EQ(ch.TrySend(i), ChanStatus::kOk);
  std::atomic<pid_t> tid{0};
  std::atomic<ChanStatus> st{ChanStatus::kOk};
  Signal done;
  std::thread t([&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    st.store(ch.SendUntil(9, std::chrono::steady_clock::now() + 10 * kMustNotFire));
    done.Set();
  });
  while (tid.load() == 0) std::this_thread::yield();
  bool slept = SleepsInFutex(tid.load());
  std::optional<int> v;
  ASSERT_EQ(ch.TryRecv(&v), ChanStatus::kOk);
  ASSERT_EQ(ch.TryRecv(&v), ChanStatus::kOk);
  ASSERT_TRUE(done.WaitFor(kReachLimit));
  t.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(st.load(), ChanStatus::kTimeout);
  EXPECT_EQ(ch.size(), 2u);
  // Two left, room for two more: neither waits.
  EXPECT_EQ(ch.SendUntil(4, std::chrono::steady_clock::now()), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(5), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(6), ChanStatus::kEmpty);
  std::vector<int> got;
  while (ch.TryRecv(&v) == ChanStatus::kOk) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
}

// Close wakes a sender held back by the mark, whichever way it sends, and its value is not
// delivered.
TEST(ChanRefill, CloseWakesASenderHeldByTheMark) {
  for (const SendWay& way : kSendWays) {
    SCOPED_TRACE(way.name);
    Chan<int> ch(4, 1);
    for (int i = 0; i < 4; i++) ASSERT_EQ(ch.TrySend(i), ChanStatus::kOk);
    BlockedSender sender(way, ch, 9);
    ASSERT_TRUE(sender.Blocks());
    std::optional<int> v;
    ASSERT_EQ(ch.TryRecv(&v), ChanStatus::kOk);  // above the mark: no wake
    ch.Close();
    ASSERT_TRUE(sender.done().WaitFor(kReachLimit));
    EXPECT_FALSE(sender.Result());
    std::vector<int> got;
    while (auto r = ch.Recv()) got.push_back(*r);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }
  // A timed send reports the close as such.
  Chan<int> ch(2, 0);
  ASSERT_EQ(ch.TrySend(1), ChanStatus::kOk);
  ASSERT_EQ(ch.TrySend(2), ChanStatus::kOk);
  std::atomic<ChanStatus> st{ChanStatus::kOk};
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    st.store(ch.SendUntil(3, std::chrono::steady_clock::now() + 1h));
  });
  while (tid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(SleepsInFutex(tid.load()));
  ch.Close();
  t.join();
  EXPECT_EQ(st.load(), ChanStatus::kClosed);
}

// Takes no longer wake anyone but senders: receivers waiting in a Select on two channels
// are each woken by a put alone, also when the other receiver took the first value.
TEST(ChanRefill, SelectReceiversWakeOnPuts) {
  for (std::optional<size_t> refill : {std::optional<size_t>(1), std::optional<size_t>()}) {
    SCOPED_TRACE(refill ? "refill 1" : "default");
    auto a = refill ? std::make_unique<Chan<int>>(4, *refill) : std::make_unique<Chan<int>>(4);
    auto b = refill ? std::make_unique<Chan<int>>(4, *refill) : std::make_unique<Chan<int>>(4);
    std::atomic<pid_t> tids[2] = {0, 0};
    int got[2] = {-1, -1};
    Signal done[2];
    std::vector<std::thread> receivers;
    struct Joiner {
      std::function<void()> fn;
      ~Joiner() { fn(); }
    } joiner{[&] {
      a->Close();
      b->Close();
      for (auto& t : receivers) t.join();
    }};
    for (int r = 0; r < 2; r++) {
      receivers.emplace_back([&, r] {
        tids[r].store(static_cast<pid_t>(syscall(SYS_gettid)));
        Select()
            .Recv<int>(*a, [&](auto v) { got[r] = v.value_or(-2); })
            .Recv<int>(*b, [&](auto v) { got[r] = v.value_or(-2); })
            .Run();
        done[r].Set();
      });
    }
    for (auto& tid : tids) {
      while (tid.load() == 0) std::this_thread::yield();
      ASSERT_TRUE(SleepsInFutex(tid.load()));
    }
    ASSERT_TRUE(a->Send(1));
    // One receiver has it; the other sleeps again until the next put.
    MonoTime end = std::chrono::steady_clock::now() + kReachLimit;
    while (!done[0].IsSet() && !done[1].IsSet() && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    const int first = done[0].IsSet() ? 0 : 1;
    ASSERT_TRUE(done[first].IsSet());
    EXPECT_FALSE(done[1 - first].WaitFor(kMustNotFire));
    ASSERT_TRUE(SleepsInFutex(tids[1 - first].load()));
    ASSERT_TRUE(b->Send(2));
    EXPECT_TRUE(done[1 - first].WaitFor(kReachLimit));
    joiner.fn();
    joiner.fn = [] {};
    EXPECT_EQ(got[first], 1);
    EXPECT_EQ(got[1 - first], 2);
  }
}

// Several producers, blocking and by Select, through a small channel with a low mark to a
// consumer that receives now blocking, now by Select: every value arrives once and in each
// producer's order, and nobody is left waiting.
TEST(ChanRefill, ProducersAndConsumerLoseNoWakeUp) {
  constexpr int kProducers = 3;
  constexpr int kEach = 2000;
  Chan<int> ch(8, 2);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      const SendWay& way = kSendWays[p % std::size(kSendWays)];
      for (int i = 0; i < kEach; i++) {
        if (!way.send(ch, p * kEach + i)) return;
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool stuck = false;
  while (received < kProducers * kEach) {
    std::optional<int> v;
    if (received % 3 == 0) {
      int idx =
          Select().Recv<int>(ch, [&](auto got) { v = got; }).After(kReachLimit, nullptr).Run();
      if (idx != 0) stuck = true;
    } else if (ch.RecvFor(kReachLimit, &v) != ChanStatus::kOk) {
      stuck = true;
    }
    if (stuck || !v) break;
    const int p = *v / kEach;
    if (p < 0 || p >= kProducers) {
      ADD_FAILURE() << "unknown value " << *v;
      break;
    }
    EXPECT_EQ(*v % kEach, next[p]);
    next[p] = *v % kEach + 1;
    received++;
  }
  ch.Close();  // frees a producer left behind, so that the test ends either way
  for (auto& t : producers) t.join();
  EXPECT_FALSE(stuck) << "after " << received << " values";
  EXPECT_EQ(received, kProducers * kEach);
}

}  // namespace
}  // namespace larimo
