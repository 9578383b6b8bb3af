// Timer and Ticker on a Clock. A Timer sends the firing time once on C(); a Ticker sends
// every period, dropping ticks a slow reader misses. Stop, Reset and Drain are safe from
// any thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/time.h"

namespace larimo {

class Timer {
 public:
  explicit Timer(Duration d, Clock* clock = nullptr);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Chan<MonoTime>& C() { return *ch_; }
  // True when the call stopped the timer before it fired.
  bool Stop();
  // Re-arms the timer for `d` from now; true when it had been active. Call Drain() first
  // when the old firing must not be seen.
  bool Reset(Duration d);
  // Discards a firing that nobody read.
  void Drain();

 private:
  void Arm(Duration d);  // Requires mu_.
  Clock* clock_;
  std::shared_ptr<Chan<MonoTime>> ch_;
  std::mutex mu_;
  std::shared_ptr<ClockTimer> pending_;
};

class Ticker {
 public:
  explicit Ticker(Duration period, Clock* clock = nullptr);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Chan<MonoTime>& C() { return *ch_; }
  void Stop();
  void Reset(Duration period);

  struct State;  // shared with the clock's callbacks

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Chan<MonoTime>> ch_;
};

}  // namespace larimo
