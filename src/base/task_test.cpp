#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/signal.h"

namespace larimo {
namespace {

TEST(Go, RegistryNamesRunningTasks) {
  Signal release;
  WaitGroup wg;
  wg.Add(2);
  Go("registry-test-a", [&] {
    release.Wait();
    wg.Done();
  });
  Go("registry-test-b", [&] {
    release.Wait();
    wg.Done();
  });
  EXPECT_EQ(CountTasks("registry-test-"), 2u);
  release.Set();
  wg.Wait();
  EXPECT_TRUE(WaitTasksGone("registry-test-", 5s));
}

// Each task of a chain starts the next as it ends, so that every one after the first may
// be given the thread of one that ended: all run, and all leave the registry.
TEST(Go, TasksStartedAsOthersEndAllRunAndLeave) {
  constexpr int kChain = 200;
  std::atomic<int> ran{0};
  Signal done;
  std::function<void(int)> step = [&](int i) {
    ran.fetch_add(1);
    if (i + 1 == kChain) {
      done.Set();
      return;
    }
    Go("chain-test", [&step, i] { step(i + 1); });
  };
  Go("chain-test", [&step] { step(0); });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_TRUE(WaitTasksGone("chain-test", 5s));
  EXPECT_EQ(ran.load(), kChain);
}

TEST(GoDeathTest, EscapingExceptionIsFatal) {
  EXPECT_DEATH(
      {
        Go("thrower", [] { throw std::runtime_error("boom"); });
        Signal never;
        never.WaitFor(5s);
      },
      "task thrower: uncaught exception: boom");
}

TEST(WaitGroup, WaitForTimesOut) {
  WaitGroup wg;
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(5ms));
}

}  // namespace
}  // namespace larimo
