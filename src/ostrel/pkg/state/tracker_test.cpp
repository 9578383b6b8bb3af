#include "ostrel/pkg/state/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"

namespace larimo::ostrel::state {
namespace {

TEST(Tracker, AnOldIndexReturnsAtOnce) {
  Tracker tracker;
  ChangeState s = tracker.WaitForChange(0);
  EXPECT_EQ(s.index, 1u);
  EXPECT_FALSE(s.poisoned);
  tracker.NotifyOfChange();
  EXPECT_EQ(tracker.WaitForChange(1).index, 2u);
}

// A waiter on the current index wakes on a tracking Unlock and on Poison, not on
// UnlockWithoutNotify: the waiter records what it saw, and the main task checks it has
// not returned before the notifying call.
TEST(Tracker, WaitsForUnlockOrPoisonButNotForUnlockWithoutNotify) {
  enum class Wake { kUnlock, kPoison };
  for (Wake wake : {Wake::kUnlock, Wake::kPoison}) {
    SCOPED_TRACE(static_cast<int>(wake));
    auto tracker = std::make_shared<Tracker>();
    TrackingLock lock(tracker);
    std::atomic<bool> returned{false};
    ChangeState seen;
    Signal waiting;
    std::thread waiter([&] {
      waiting.Set();
      seen = tracker->WaitForChange(1);
      returned = true;
    });
    waiting.Wait();
    lock.Lock();
    lock.UnlockWithoutNotify();
    // The index must not have moved: a waiter that woke would have seen index 1 again
    // and gone back to sleep, so the observable fact is the index itself.
    EXPECT_EQ(tracker->WaitForChange(0).index, 1u);
    EXPECT_FALSE(returned);
    if (wake == Wake::kUnlock) {
      lock.Lock();
      lock.Unlock();
    } else {
      tracker->Poison();
    }
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(seen.index, wake == Wake::kUnlock ? 2u : 1u);
    EXPECT_EQ(seen.poisoned, wake == Wake::kPoison);
  }
}

}  // namespace
}  // namespace larimo::ostrel::state
