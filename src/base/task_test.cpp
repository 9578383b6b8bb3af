#include "base/task.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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

ino_t ThreadNetNamespace() {
  struct stat st;
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// A thread that entered a network namespace starts a task after others ended (so threads
// wait to be reused): the task runs in the starter's namespace, not in a waiting thread's.
TEST(Go, TaskRunsInItsStartersNetworkNamespace) {
  for (int i = 0; i < 4; i++) Go("netns-test-warm", [] {});
  ASSERT_TRUE(WaitTasksGone("netns-test-warm", 5s));

  ino_t starter = 0, task = 0;
  std::string failure;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::strerror(errno);
      return;
    }
    starter = ThreadNetNamespace();
    // Shared: the task may still be in Set when the waiter goes on.
    auto ran = std::make_shared<Signal>();
    Go("netns-test", [&task, ran] {
      task = ThreadNetNamespace();
      ran->Set();
    });
    ran->Wait();
  });
  t.join();
  if (!failure.empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "unshare: " << failure;
    GTEST_SKIP() << "a network namespace needs privileges: " << failure;
  }
  ASSERT_NE(starter, 0u);
  EXPECT_NE(starter, ThreadNetNamespace());
  EXPECT_EQ(task, starter);

  ino_t here = 0;
  auto ran = std::make_shared<Signal>();
  Go("netns-test-here", [&here, ran] {
    here = ThreadNetNamespace();
    ran->Set();
  });
  ran->Wait();
  EXPECT_EQ(here, ThreadNetNamespace());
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
