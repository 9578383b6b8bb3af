/*
 * Hands out one shared object and makes it in a task of its own. Get looks under the read lock,
 * then decides under the write lock whether to join the running attempt or begin one, and waits
 * without the lock. The task installs the object with its death signal under that lock and sets
 * the attempt's signal last, so a woken caller fetches the result through Try.
 */
#include "utils/creator.h"

#include "base/select.h"
#include "base/task.h"

namespace larimo::utils {

// Allocated and never freed, so the references stay valid while the program exits.
const Error& ErrNotReady = *new Error(NewError("not ready"));
const Error& ErrTimeout = *new Error(NewError("timeout"));
const Error& ErrDie = *new Error(NewError("die"));

namespace {

// One creation attempt.
struct Attempt {
  enum { kNotStarted = 0, kCreating = 1, kFinished = 2 };
  int state = kNotStarted;
  std::shared_ptr<Signal> done = std::make_shared<Signal>();  // set once when it ends
};

}  // namespace

struct Creator::State {
  std::shared_ptr<sync::RWMutex> mu;
  CreateObjectFun fn;
  Clock* clock;
  // Guarded by mu:
  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<CreatorObject> obj;
  std::shared_ptr<Signal> obj_init_ch;
  std::shared_ptr<const Signal> obj_die_ch;

  std::pair<std::shared_ptr<CreatorObject>, bool> Try() {
    sync::ReadLock lock(*mu);
    if (obj && !obj->IsClosed()) return {obj, true};
    return {nullptr, false};
  }

  // The creating task of attempt `a`.
  void Create(const std::shared_ptr<Attempt>& a, const std::shared_ptr<CreatorOwner>& owner);
};

Creator::Creator(std::shared_ptr<sync::RWMutex> mu, CreateObjectFun fn, Clock* clock)
    : s_(std::make_shared<State>()) {
  s_->mu = std::move(mu);
  s_->fn = std::move(fn);
  s_->clock = clock != nullptr ? clock : &SystemClock();
}

std::pair<std::shared_ptr<CreatorObject>, bool> Creator::Try() { return s_->Try(); }

Result<std::shared_ptr<CreatorObject>> Creator::Get(std::shared_ptr<CreatorOwner> owner,
                                                    int seconds) {
  if (auto [obj, ok] = s_->Try(); ok) return obj;

  std::shared_ptr<Attempt> a;
  bool start = false;
  {
    sync::WriteLock lock(*s_->mu);
    if (s_->obj && !s_->obj->IsClosed()) return s_->obj;  // installed meanwhile
    // A running attempt is joined. A finished one is replaced, because its signal is already set
    // and would wake the new callers at once.
    if (!s_->attempt || s_->attempt->state == Attempt::kFinished) {
      s_->attempt = std::make_shared<Attempt>();
    }
    a = s_->attempt;
    if (a->state == Attempt::kNotStarted) {
      a->state = Attempt::kCreating;
      s_->obj_init_ch = a->done;
      start = true;
    }
  }
  if (start) {
    // The task holds its own reference to the state, so the state outlives a Creator destroyed
    // during the creation.
    auto s = s_;
    Go("utils.Creator", [s, a, owner] { s->Create(a, owner); });
  }
  if (seconds <= 0) return ErrNotReady;

  Result<std::shared_ptr<CreatorObject>> out = ErrNotReady;
  std::shared_ptr<Signal> owner_die = owner->DieChannel();
  Select sel;
  sel.On(*a->done, [&] {
    // When the attempt left no usable object, out keeps its first value, ErrNotReady.
    if (auto [obj, ok] = s_->Try(); ok) out = obj;
  });
  sel.After(
      std::chrono::seconds(seconds), [&] { out = ErrTimeout; }, s_->clock);
  if (owner_die) sel.On(*owner_die, [&] { out = ErrDie; });
  sel.Run();
  return out;
}

std::pair<std::shared_ptr<Signal>, std::shared_ptr<const Signal>> Creator::GetSigs() {
  sync::ReadLock lock(*s_->mu);
  return {s_->obj_init_ch, s_->obj_die_ch};
}

void Creator::ClearSig(bool init) {
  sync::WriteLock lock(*s_->mu);
  if (init) {
    s_->obj_init_ch = nullptr;
  } else {
    s_->obj_die_ch = nullptr;
  }
}

// The move leaves obj null. The signals stay, so GetSigs still returns the death signal of the
// object taken out.
std::shared_ptr<CreatorObject> Creator::Reset() { return std::move(s_->obj); }

std::shared_ptr<CreatorObject> Creator::GetWithoutLock() { return s_->obj; }

void Creator::State::Create(const std::shared_ptr<Attempt>& a,
                            const std::shared_ptr<CreatorOwner>& owner) {
  Result<std::shared_ptr<CreatorObject>> made = fn(owner);
  std::shared_ptr<CreatorObject> orphan;
  {
    sync::WriteLock lock(*mu);
    std::shared_ptr<Signal> owner_die = owner->DieChannel();
    if (owner_die && owner_die->IsSet()) {
      // The owner is gone: nothing is installed and the attempt never finishes, so no
      // later Get starts another. Nothing else refers to the object: close it.
      if (made.ok()) orphan = *made;
    } else {
      a->state = Attempt::kFinished;
      if (made.ok() && *made) {
        obj = *made;
        obj_die_ch = obj->DieChannel();
      }
    }
  }
  // Closed after the lock is released but before the signal is set, so whoever waits for the
  // attempt finds the object closed.
  if (orphan) (void)orphan->Close();
  a->done->Set();
}

}  // namespace larimo::utils
