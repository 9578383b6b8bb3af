/*
 * Checks duration text and the behaviour of clocks, timers and tickers. The timer and ticker tests
 * move a FakeClock by hand, so their results do not depend on real time or on another thread. The
 * last test alone waits on the real clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/timer.h"

namespace larimo {
namespace {

TEST(DurationString, Table) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The cases sit on both sides of unit changes, such as 999ns and 1us, and the last one has a
  // magnitude one above the largest int64_t.
  const Case cases[] = {
      {Duration::zero(), "0s"}, {1ns, "1ns"},
      {999ns, "999ns"},         {1us, "1µs"},
      {1500ns, "1.5µs"},        {1500us, "1.5ms"},
      {100ms, "100ms"},         {1s, "1s"},
      {1500ms, "1.5s"},         {2min + 500ms, "2m0.5s"},
      {1h, "1h0m0s"},           {1h + 2min + 3s, "1h2m3s"},
      {-1500ms, "-1.5s"},       {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationString(c.d), c.want);
  }
}

TEST(FakeClock, AdvanceRunsDueCallbacksInOrder) {
  FakeClock clock;
  std::vector<int> order;
  clock.After(2s, [&] { order.push_back(2); });
  clock.After(1s, [&] { order.push_back(1); });
  auto stopped = clock.After(1500ms, [&] { order.push_back(99); });
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(999ms);
  EXPECT_TRUE(order.empty());
  // Time is now 2.999s, past both live timers, which run by due time and not in the order they
  // were added.
  clock.Advance(2s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Timer, FiresOnFakeClockAndStops) {
  FakeClock clock;
  Timer t(5s, &clock);
  std::optional<MonoTime> v;
  EXPECT_EQ(t.C().TryRecv(&v), ChanStatus::kEmpty);
  clock.Advance(5s);
  EXPECT_EQ(t.C().TryRecv(&v), ChanStatus::kOk);
  EXPECT_FALSE(t.Stop());
  // False because the fired timer is no longer active; the call still arms a new one, which the
  // next Stop cancels.
  EXPECT_FALSE(t.Reset(1s));
  EXPECT_TRUE(t.Stop());
  clock.Advance(10s);
  EXPECT_EQ(t.C().TryRecv(&v), ChanStatus::kEmpty);
}

TEST(Timer, ResetAfterFiringNeedsDrain) {
  FakeClock clock;
  Timer t(1s, &clock);
  clock.Advance(1s);
  t.Drain();
  t.Reset(3s);
  std::optional<MonoTime> v;
  // The reset timer is due at 4s, and this stops at 3s.
  clock.Advance(2s);
  EXPECT_EQ(t.C().TryRecv(&v), ChanStatus::kEmpty);
  clock.Advance(1s);
  EXPECT_EQ(t.C().TryRecv(&v), ChanStatus::kOk);
}

TEST(Ticker, DropsTicksASlowReaderMisses) {
  FakeClock clock;
  Ticker tick(1s, &clock);
  clock.Advance(5s);  // five ticks, room for one
  EXPECT_EQ(tick.C().size(), 1u);
  std::optional<MonoTime> v;
  EXPECT_EQ(tick.C().TryRecv(&v), ChanStatus::kOk);
  tick.Stop();
  clock.Advance(5s);
  EXPECT_EQ(tick.C().TryRecv(&v), ChanStatus::kEmpty);
}

TEST(SystemClock, SleepWaitsAtLeastTheDuration) {
  auto start = std::chrono::steady_clock::now();
  SystemClock().Sleep(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace larimo
