// Change tracking: a counter that moves on every state change, and waits for it to move.
// The session manager wakes listings this way. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/sync/sync.h"

namespace larimo::ostrel::state {

struct ChangeState {
  uint64_t index = 0;
  bool poisoned = false;
};

class Tracker {
 public:
  // Starts at index 1, so a waiter passing 0 sees the first state at once.
  Tracker() = default;
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Moves the index on by one and wakes every waiter.
  void NotifyOfChange();
  // Marks the tracker poisoned (its owner is going away) and wakes every waiter.
  void Poison();
  // Waits while the index equals `previous` and the tracker is not poisoned; answers the
  // index then and whether the tracker is poisoned.
  ChangeState WaitForChange(uint64_t previous);

 private:
  std::mutex mu_;  // leaf lock: held only around the counter
  std::condition_variable change_;
  uint64_t index_ = 1;
  bool poisoned_ = false;
};

// A lock whose release counts as a state change of its tracker. Holds `tracker` for its
// whole life.
class TrackingLock {
 public:
  explicit TrackingLock(std::shared_ptr<Tracker> tracker);
  TrackingLock(const TrackingLock&) = delete;
  TrackingLock& operator=(const TrackingLock&) = delete;

  void Lock(SourceLocation loc = SourceLocation::current()) { lock_->Lock(loc); }
  // Unlocks, then notifies the tracker.
  void Unlock(SourceLocation loc = SourceLocation::current());
  void UnlockWithoutNotify(SourceLocation loc = SourceLocation::current()) { lock_->Unlock(loc); }

 private:
  std::shared_ptr<larimo::sync::Mutex> lock_;
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace larimo::ostrel::state
