// Wake-up plumbing shared by Signal, Chan and Select. A Select registers one Waiter with
// every object it waits on; a state change on any of them notifies it and the Select
// re-checks its cases. Internal to base/.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace larimo::internal {

class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  // Waits for a notification or `deadline` (max() = none). Clears the notification.
  void Wait(MonoTime deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline == MonoTime::max()) {
      cv_.wait(lock, [&] { return fired_; });
    } else {
      cv_.wait_until(lock, deadline, [&] { return fired_; });
    }
    fired_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A list of waiters, guarded by its owner's lock.
class WaitList {
 public:
  void Add(const std::shared_ptr<Waiter>& w) { list_.push_back(w); }
  void Remove(const std::shared_ptr<Waiter>& w) {
    auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) list_.erase(it);
  }
  void NotifyAll() {
    for (auto& w : list_) w->Notify();
  }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

// What a Select case needs of the object it waits on.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(const std::shared_ptr<Waiter>& w) = 0;
  virtual void RemoveWaiter(const std::shared_ptr<Waiter>& w) = 0;
};

}  // namespace larimo::internal
