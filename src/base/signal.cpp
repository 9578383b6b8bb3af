/*
 * Implements a one-way flag that wakes both blocked threads and Select waiters; mu_ orders waiting
 * and registration against Set, so no wake-up is lost between a check and a sleep.
 */
#include "base/signal.h"

namespace larimo {

bool Signal::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_.load(std::memory_order_relaxed)) return false;
  set_.store(true, std::memory_order_release);
  cv_.notify_all();
  waiters_.NotifyAll();
  return true;
}

void Signal::Wait() const {
  if (IsSet()) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return set_.load(std::memory_order_relaxed); });
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

bool Signal::WaitUntil(MonoTime deadline) const {
  if (IsSet()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return set_.load(std::memory_order_relaxed); });
}

void Signal::AddWaiter(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.Add(w);
  // Set notifies only the waiters already listed, so one added later must be notified here, or it
  // could sleep although the signal is set.
  if (set_.load(std::memory_order_relaxed)) w->Notify();
}

void Signal::RemoveWaiter(const std::shared_ptr<internal::Waiter>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.Remove(w);
}

}  // namespace larimo
