// Creator: one shared object, typically a connection, made on demand by a creation
// function. Many tasks may ask for it at once; only one creation runs at a time, every
// caller waits a bounded time, and a caller whose owner dies stops waiting. Two signals
// let a watcher react when a creation attempt ends and when the current object dies.
//
// The creator shares its owner's lock: all its fields are guarded by `mu`. The creation
// function runs without the lock (so it may take it); the object's IsClosed is called
// with the lock held (so it must not take it).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "lib/sync/sync.h"

namespace larimo::utils {

extern const Error& ErrNotReady;  // "not ready"
extern const Error& ErrTimeout;   // "timeout"
extern const Error& ErrDie;       // "die"

class CreatorOwner {
 public:
  virtual ~CreatorOwner() = default;
  // Set, once, when the owner dies.
  virtual std::shared_ptr<Signal> DieChannel() = 0;
};

class CreatorObject {
 public:
  virtual ~CreatorObject() = default;
  virtual Status Close() = 0;
  // Set when the object dies; only the object itself sets it.
  virtual std::shared_ptr<const Signal> DieChannel() = 0;
  // Called with the creator's (the owner's) lock held: must not take that lock.
  virtual bool IsClosed() = 0;
};

using CreateObjectFun =
    std::function<Result<std::shared_ptr<CreatorObject>>(std::shared_ptr<CreatorOwner>)>;

class Creator {
 public:
  // `mu` is the owner's own lock; `clock` (the real clock when null) times Get's waits.
  Creator(std::shared_ptr<sync::RWMutex> mu, CreateObjectFun fn, Clock* clock = nullptr);
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;

  // The current object and true when there is one that is not closed; never creates.
  std::pair<std::shared_ptr<CreatorObject>, bool> Try();

  // A usable object. When there is none, starts the one creation unless it runs already,
  // then: with 0 seconds ErrNotReady at once; otherwise waits for the attempt (its object,
  // or ErrNotReady when it left none), for `seconds` (ErrTimeout) or for the owner's death
  // (ErrDie). The creation function's own error is never returned; the next Get retries.
  // The owner must stay alive while a creation for it runs (the task holds it).
  Result<std::shared_ptr<CreatorObject>> Get(std::shared_ptr<CreatorOwner> owner, int seconds);

  // The signal of the latest attempt and the death signal of the object it installed; null
  // when there is none (or it was cleared).
  std::pair<std::shared_ptr<Signal>, std::shared_ptr<const Signal>> GetSigs();
  // Forgets the attempt signal (true) or the death signal (false), so a watcher that has
  // seen it set does not see it again.
  void ClearSig(bool init);

  // Takes the current object out, without closing it, and returns it. Requires `mu`.
  std::shared_ptr<CreatorObject> Reset();
  // The current object, usable or not. Requires `mu`.
  std::shared_ptr<CreatorObject> GetWithoutLock();

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with a running creation task
};

}  // namespace larimo::utils
