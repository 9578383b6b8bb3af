#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace larimo
