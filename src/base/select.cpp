#include "base/select.h"

#include "base/random.h"

namespace larimo {

Select& Select::On(const Signal& s, std::function<void()> fn) {
  Case c;
  c.object = const_cast<Signal*>(&s);  // waiters are bookkeeping, not state
  c.try_fire = [&s, fn = std::move(fn)]() {
    if (!s.IsSet()) return false;
    if (fn) fn();
    return true;
  };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::After(Duration d, std::function<void()> fn, Clock* clock) {
  if (clock == nullptr || clock == &SystemClock()) {
    return Until(std::chrono::steady_clock::now() + d, std::move(fn));
  }
  auto sig = std::make_shared<Signal>();
  owned_signals_.push_back(sig);
  timers_.push_back(clock->After(d, [sig] { sig->Set(); }));
  return On(*sig, std::move(fn));
}

Select& Select::Until(MonoTime deadline, std::function<void()> fn) {
  Case c;
  c.try_fire = [deadline, fn = std::move(fn)]() {
    if (std::chrono::steady_clock::now() < deadline) return false;
    if (fn) fn();
    return true;
  };
  if (deadline < deadline_) deadline_ = deadline;
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  Case c;
  c.try_fire = [fn = std::move(fn)]() {
    if (fn) fn();
    return true;
  };
  default_ = cases_.size();
  cases_.push_back(std::move(c));
  return *this;
}

int Select::Run() {
  // Random start so that a busy case cannot starve the others.
  const size_t start = cases_.empty() ? 0 : RandIntn(static_cast<int>(cases_.size()));
  auto try_all = [&]() -> int {
    for (size_t k = 0; k < cases_.size(); k++) {
      size_t i = (start + k) % cases_.size();
      if (default_ && i == *default_) continue;
      if (cases_[i].try_fire()) return static_cast<int>(i);
    }
    return -1;
  };
  // Clock timers armed by After must not outlive the Select on any path, or a fake clock
  // keeps counting them as pending (and a real one runs them for nothing).
  auto stop_timers = [&] {
    for (auto& t : timers_) t->Stop();
  };
  int fired = try_all();
  if (fired >= 0) {
    stop_timers();
    return fired;
  }
  if (default_) {
    cases_[*default_].try_fire();
    stop_timers();
    return static_cast<int>(*default_);
  }
  auto waiter = std::make_shared<internal::Waiter>();
  for (auto& c : cases_) {
    if (c.object) c.object->AddWaiter(waiter);
  }
  for (;;) {
    fired = try_all();
    if (fired >= 0) break;
    waiter->Wait(deadline_);
  }
  for (auto& c : cases_) {
    if (c.object) c.object->RemoveWaiter(waiter);
  }
  stop_timers();
  return fired;
}

}  // namespace larimo
