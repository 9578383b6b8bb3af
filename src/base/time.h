// Time values and the injectable clock. Deadlines and durations use the steady clock;
// records use the wall clock. Code that waits on our own timers takes a Clock so tests can
// move time by hand; kernel waits (poll) always use real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace larimo {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using namespace std::chrono_literals;  // NOLINT: 10s, 100ms read as the code means them

// A scheduled callback; Stop() cancels it if it has not run yet.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // True when the call stopped the callback from running.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() = 0;
  virtual WallTime WallNow() = 0;
  // Runs `fn` once, on a timer task, when Now() reaches `when`. `fn` must not block long.
  virtual std::shared_ptr<ClockTimer> At(MonoTime when, std::function<void()> fn) = 0;
  std::shared_ptr<ClockTimer> After(Duration d, std::function<void()> fn) {
    return At(Now() + d, std::move(fn));
  }
  // Blocks the caller until `d` has passed on this clock.
  void Sleep(Duration d);
};

// The process's real clock. Lives for the whole process.
Clock& SystemClock();

// A clock moved by hand. Advance() runs due callbacks on the calling task, in time order.
// Safe from several tasks.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  MonoTime Now() override;
  WallTime WallNow() override;
  std::shared_ptr<ClockTimer> At(MonoTime when, std::function<void()> fn) override;
  void Advance(Duration d);
  // Number of callbacks scheduled and not yet run or stopped: lets tests wait until a task
  // has armed its timer before advancing.
  size_t Pending();
  // Blocks (in real time, up to `limit`) until at least `n` callbacks are pending.
  bool WaitForPending(size_t n, Duration limit = std::chrono::seconds(10));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Duration text of the system's logs and messages: "0s", "1.5ms", "2m0.5s", "1h0m0s".
std::string DurationString(Duration d);

// Milliseconds since the Unix epoch of a wall time.
int64_t UnixMillis(WallTime t);
WallTime FromUnixMillis(int64_t ms);

}  // namespace larimo
