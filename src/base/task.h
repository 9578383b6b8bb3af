// Tasks: each runs on its own thread with a bounded stack (a thread whose task ended may be
// given a later task, but never two at once). Go() records running tasks by
// name so tests can ask which are left; an exception escaping a task is a programming
// error and stops the process.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"

namespace larimo {

// Stack of every task started by Go.
inline constexpr size_t kTaskStackBytes = 8 * 1024 * 1024;

void Go(std::string name, std::function<void()> fn);

// Names of the tasks still running, sorted.
std::vector<std::string> RunningTasks();
// Number of running tasks whose name starts with `prefix`.
size_t CountTasks(std::string_view prefix);
// Waits (real time, up to `limit`) until no task whose name starts with `prefix` runs.
bool WaitTasksGone(std::string_view prefix, Duration limit);

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace larimo
