/*
 * Sends clock times into a one-slot channel, once for a Timer and repeatedly for a Ticker, by
 * arming callbacks on a Clock. The callbacks hold weak pointers, so a firing after its owner is
 * gone does nothing. Each tick arms the next one under the state mutex, which Stop and Reset also
 * take.
 */
#include "base/timer.h"

#include "base/error.h"

namespace larimo {

Timer::Timer(Duration d, Clock* clock)
    : clock_(clock ? clock : &SystemClock()), ch_(std::make_shared<Chan<MonoTime>>(1)) {
  std::lock_guard<std::mutex> lock(mu_);
  Arm(d);
}

Timer::~Timer() { Stop(); }

void Timer::Arm(Duration d) {
  std::weak_ptr<Chan<MonoTime>> weak = ch_;
  Clock* clock = clock_;
  pending_ = clock_->After(d, [weak, clock] {
    if (auto ch = weak.lock()) ch->TrySend(clock->Now());
  });
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return false;
  bool stopped = pending_->Stop();
  pending_.reset();
  return stopped;
}

bool Timer::Reset(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  // False after a firing, though the value it sent may still be in the channel.
  bool active = pending_ && pending_->Stop();
  Arm(d);
  return active;
}

void Timer::Drain() {
  std::optional<MonoTime> v;
  ch_->TryRecv(&v);
}

struct Ticker::State {
  std::mutex mu;
  Clock* clock;
  Duration period;
  std::shared_ptr<ClockTimer> pending;
  bool stopped = false;
  uint64_t generation = 0;
};

namespace {

void ArmTick(const std::shared_ptr<Ticker::State>&, const std::weak_ptr<Chan<MonoTime>>&, uint64_t);

}  // namespace

Ticker::Ticker(Duration period, Clock* clock)
    : state_(std::make_shared<State>()), ch_(std::make_shared<Chan<MonoTime>>(1)) {
  // A zero period would be due again at once each time, so FakeClock::Advance would never end.
  if (period <= Duration::zero()) Fatal("Ticker: non-positive period");
  state_->clock = clock ? clock : &SystemClock();
  state_->period = period;
  std::lock_guard<std::mutex> lock(state_->mu);
  ArmTick(state_, ch_, state_->generation);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stopped = true;
  state_->generation++;
  if (state_->pending) state_->pending->Stop();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) Fatal("Ticker: non-positive period");
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->pending) state_->pending->Stop();
  state_->stopped = false;
  state_->period = period;
  // A tick callback may already be waiting for the mutex, too late to be stopped. It carries the
  // old generation, say 0 against 1 now, and so returns instead of starting a second chain of
  // ticks.
  state_->generation++;
  ArmTick(state_, ch_, state_->generation);
}

namespace {

// Requires state->mu.
void ArmTick(const std::shared_ptr<Ticker::State>& state, const std::weak_ptr<Chan<MonoTime>>& weak,
             uint64_t gen) {
  // A strong pointer here would form a cycle from the state through pending and its callback back
  // to the state.
  std::weak_ptr<Ticker::State> ws = state;
  state->pending = state->clock->After(state->period, [ws, weak, gen] {
    auto st = ws.lock();
    auto ch = weak.lock();
    if (!st || !ch) return;
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->stopped || st->generation != gen) return;
    ch->TrySend(st->clock->Now());
    ArmTick(st, weak, gen);
  });
}

}  // namespace

}  // namespace larimo
