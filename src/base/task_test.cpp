#include "base/task.h"

#include <gtest/gtest.h>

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
