// Select waits for the first ready case among channel receives and sends, signals and a
// time limit, runs that case's action and returns its index. When several are ready one is
// picked at random, so no case starves. A Default case makes the call never wait.
//
//   Select()
//       .Recv(jobs, [&](std::optional<Job> j) { ... })   // nullopt: closed and drained
//       .On(stop, [&] { ... })
//       .After(10s, [&] { ... }, clock)                    // clock: SystemClock() if null
//       .Run();
//
// Objects named by cases must outlive Run(). A Select made only of Recv and On cases may be
// Run again, each time for the next ready case: a loop that waits on the same things need
// not build its cases anew. One with Send or After cases is for one Run only (a second would
// send the value again, and After's timer is stopped at the end of the first).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"
#include "base/time.h"

namespace larimo {

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<T>)> fn) {
    Case c;
    c.object = &ch;
    c.try_fire = [&ch, fn = std::move(fn)]() {
      std::optional<T> v;
      ChanStatus st = ch.TryRecv(&v);
      if (st == ChanStatus::kEmpty) return false;
      if (fn) fn(std::move(v));
      return true;
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Sends `v` when the channel can take it without waiting. A closed channel fires the
  // case too (with `fn(false)`), as it would never become ready otherwise.
  template <typename T>
  Select& Send(Chan<T>& ch, T v, std::function<void(bool sent)> fn) {
    Case c;
    c.object = &ch;
    auto value = std::make_shared<T>(std::move(v));
    c.try_fire = [&ch, value, fn = std::move(fn)]() {
      ChanStatus st = ch.TrySend(*value);
      if (st == ChanStatus::kEmpty) return false;
      if (fn) fn(st == ChanStatus::kOk);
      return true;
    };
    cases_.push_back(std::move(c));
    return *this;
  }

  Select& On(const Signal& s, std::function<void()> fn);
  // Fires once `d` has passed on `clock` (the real clock when null).
  Select& After(Duration d, std::function<void()> fn, Clock* clock = nullptr);
  // Fires at the real-time `deadline`; MonoTime::max() never fires.
  Select& Until(MonoTime deadline, std::function<void()> fn);
  Select& Default(std::function<void()> fn);

  // Runs the first ready case; returns its index in the order the cases were added.
  int Run();

 private:
  struct Case {
    internal::Selectable* object = nullptr;  // null for Default and deadlines
    std::function<bool()> try_fire;
  };
  std::vector<Case> cases_;
  std::optional<size_t> default_;
  std::optional<size_t> deadline_case_;
  MonoTime deadline_ = MonoTime::max();
  std::function<void()> deadline_fn_;
  // Fake-clock time-outs set this signal from the clock's callback.
  std::vector<std::shared_ptr<Signal>> owned_signals_;
  std::vector<std::shared_ptr<ClockTimer>> timers_;
};

}  // namespace larimo
