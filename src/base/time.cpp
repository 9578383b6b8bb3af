/*
 * Runs callbacks at set times, on the process's real clock or on a clock moved by hand, and turns
 * durations and wall times into text and numbers. Both clocks keep timer entries in a multimap
 * sorted by due time, under one mutex that also guards each entry's place in the queue. A due
 * entry leaves the queue under that mutex but runs with it released, so a callback may schedule or
 * stop timers on the same clock.
 */
#include "base/time.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace larimo {
namespace {

struct Entry : ClockTimer, std::enable_shared_from_this<Entry> {
  std::function<void()> fn;
  std::mutex* mu = nullptr;
  std::multimap<MonoTime, std::shared_ptr<Entry>>* queue = nullptr;
  std::multimap<MonoTime, std::shared_ptr<Entry>>::iterator it;
  bool queued = false;

  // False means the callback has run, is running or was stopped before; a running callback is not
  // waited for. The iterator is usable only while queued is true, as each removal from the queue
  // clears the flag under the same mutex.
  bool Stop() override {
    std::lock_guard<std::mutex> lock(*mu);
    if (!queued) return false;
    queue->erase(it);
    queued = false;
    return true;
  }
};

// One timer task for the whole process; started on first use and never ended.
class RealClock final : public Clock {
 public:
  MonoTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<ClockTimer> At(MonoTime when, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    e->mu = &mu_;
    e->queue = &queue_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      // The new thread blocks on mu_ until this call has queued its entry.
      std::thread([this] { Loop(); }).detach();
    }
    e->it = queue_.emplace(when, e);
    e->queued = true;
    // Only a new earliest entry shortens the timer task's wait. An entry due at the same time as
    // the first goes behind it, so equal times run in the order they were added.
    if (e->it == queue_.begin()) cv_.notify_one();
    return e;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Now()) {
        // A copy: the entry may be stopped, and its node freed, while we wait.
        const MonoTime when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      // Keeps the entry alive through its callback, as the erased node may hold the last other
      // reference.
      std::shared_ptr<Entry> e = first->second;
      queue_.erase(first);
      e->queued = false;
      lock.unlock();
      e->fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<MonoTime, std::shared_ptr<Entry>> queue_;
  bool started_ = false;
};

}  // namespace

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto fired = std::make_shared<bool>(false);
  // The callback shares ownership of both objects, because the sleeper can wake and return while
  // the callback is still releasing the mutex.
  auto t = After(d, [done, fired] {
    std::lock_guard<std::mutex> lock(done->first);
    *fired = true;
    done->second.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->first);
  // The flag covers a callback that fires before this wait starts, and spurious wake-ups.
  done->second.wait(lock, [&] { return *fired; });
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: tasks may outlive main
  return *clock;
}

struct FakeClock::State {
  std::mutex mu;
  std::condition_variable changed;
  MonoTime now = MonoTime(std::chrono::hours(1));
  WallTime wall_start;
  // Equal to the first value of now, so WallNow starts at wall_start; after Advance(5s) it gives
  // wall_start + 5s.
  MonoTime mono_start = MonoTime(std::chrono::hours(1));
  std::multimap<MonoTime, std::shared_ptr<Entry>> queue;
};

FakeClock::FakeClock(WallTime wall_start) : state_(std::make_shared<State>()) {
  state_->wall_start = wall_start;
}
FakeClock::~FakeClock() = default;

MonoTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->now;
}

WallTime FakeClock::WallNow() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->wall_start +
         std::chrono::duration_cast<WallTime::duration>(state_->now - state_->mono_start);
}

std::shared_ptr<ClockTimer> FakeClock::At(MonoTime when, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  e->mu = &state_->mu;
  e->queue = &state_->queue;
  std::lock_guard<std::mutex> lock(state_->mu);
  e->it = state_->queue.emplace(when, e);
  e->queued = true;
  state_->changed.notify_all();
  return e;
}

// Steps time to each due entry before running it: with timers at +1s and +2s, Advance(3s) shows
// the callbacks +1s, then +2s, and ends at +3s. The queue is read afresh each round, so a timer
// added by a callback also runs if it is due by the target.
void FakeClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lock(state_->mu);
  const MonoTime target = state_->now + d;
  for (;;) {
    auto first = state_->queue.begin();
    if (first == state_->queue.end() || first->first > target) break;
    // An entry scheduled for a past time must not move the clock back.
    state_->now = std::max(state_->now, first->first);
    std::shared_ptr<Entry> e = first->second;
    state_->queue.erase(first);
    e->queued = false;
    lock.unlock();
    e->fn();
    lock.lock();
  }
  state_->now = target;
  state_->changed.notify_all();
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queue.size();
}

bool FakeClock::WaitForPending(size_t n, Duration limit) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return state_->queue.size() >= n; });
}

namespace {

// Formats v / 10^prec with the fraction's trailing zeros dropped.
std::string FracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; i++) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores leading zeros lost in the number: 1050 with prec 3 leaves 50, padded to 050, which
    // ends as 1.05.
    f.insert(0, prec - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string DurationString(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Magnitude as unsigned so that the most negative value does not overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracText(u, 3) + "µs";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // For 120.5s the remainder is 500000000 ns and mins is 2, giving 2m0.5s.
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    out = FracText(secs_ns, 9) + "s";
    if (hours > 0 || mins > 0) out = std::to_string(mins) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return neg ? "-" + out : out;
}

int64_t UnixMillis(WallTime t) {
  // The cast truncates toward zero: 1.5 ms before the epoch gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime FromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace larimo
