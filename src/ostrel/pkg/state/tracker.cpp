/*
 * Counts changes under a mutex and wakes waiters after releasing it, so they don't wake only to
 * block on it.
 */
#include "ostrel/pkg/state/tracker.h"

namespace larimo::ostrel::state {

void Tracker::NotifyOfChange() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++index_;
  }
  change_.notify_all();
}

void Tracker::Poison() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    poisoned_ = true;
  }
  change_.notify_all();
}

ChangeState Tracker::WaitForChange(uint64_t previous) {
  std::unique_lock<std::mutex> hold(mu_);
  // The condition is tested before sleeping, so a change made before the call is not missed.
  change_.wait(hold, [&] { return index_ != previous || poisoned_; });
  return {index_, poisoned_};
}

TrackingLock::TrackingLock(std::shared_ptr<Tracker> tracker)
    : lock_(larimo::sync::NewMutex()), tracker_(std::move(tracker)) {}

void TrackingLock::Unlock(SourceLocation loc) {
  // Released before notifying, so a woken thread can take this lock.
  lock_->Unlock(loc);
  tracker_->NotifyOfChange();
}

}  // namespace larimo::ostrel::state
