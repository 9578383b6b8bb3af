// A Signal is set once and stays set; any number of tasks wait for it, with or without a
// time limit, or through Select. Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/time.h"
#include "base/waiter.h"

namespace larimo {

class Signal final : public internal::Selectable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sets the signal; true for the call that set it, false when it was already set.
  bool Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Wait() const;
  // True when set before the limit.
  bool WaitFor(Duration d) const;
  bool WaitUntil(MonoTime deadline) const;

  void AddWaiter(const std::shared_ptr<internal::Waiter>& w) override;
  void RemoveWaiter(const std::shared_ptr<internal::Waiter>& w) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> set_{false};
  internal::WaitList waiters_;
};

}  // namespace larimo
