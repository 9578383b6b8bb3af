// The logging lock kinds: ordinary locks with a record of who holds them, reporting on
// the "sync" facility holds and waits past the threshold. The bookkeeping never extends
// the time the ordinary lock is held by more than the record update itself.
#include "lib/sync/kinds.h"

namespace larimo::sync {

void LoggedMutex::Lock(SourceLocation loc) {
  mu_.lock();
  holder_.Store(MakeHolder(loc, clock_));
}

void LoggedMutex::Unlock(SourceLocation loc) {
  Holder h = holder_.Load();
  Duration held = clock_.Now() - h.time;
  if (held >= threshold_) {
    log_.Debugf("Mutex held for {}. Locked at {} unlocked at {}", DurationString(held), h.at,
                CallerAt(loc));
  }
  holder_.Store(Holder{});
  mu_.unlock();
}

std::string LoggedMutex::Holders() const { return HolderText(holder_.Load(), clock_); }

void LoggedRWMutex::Lock(SourceLocation loc) {
  MonoTime start = clock_.Now();
  log_unlockers_.store(1);
  rw_.lock();
  log_unlockers_.store(0);
  Holder h = MakeHolder(loc, clock_);
  holder_.Store(h);
  Duration waited = h.time - start;
  if (waited > threshold_) {
    std::string unlockers;
    std::optional<Holder> u;
    while (unlockers_.TryRecv(&u) == ChanStatus::kOk) {
      if (!unlockers.empty()) unlockers += '\n';
      unlockers += HolderText(*u, clock_);
    }
    log_.Debugf("RWMutex took {} to lock. Locked at {}. RUnlockers while locking:\n{}",
                DurationString(waited), h.at, unlockers);
  }
}

void LoggedRWMutex::Unlock(SourceLocation loc) {
  Holder h = holder_.Load();
  Duration held = clock_.Now() - h.time;
  if (held >= threshold_) {
    log_.Debugf("RWMutex held for {}. Locked at {} unlocked at {}", DurationString(held), h.at,
                CallerAt(loc));
  }
  holder_.Store(Holder{});
  rw_.unlock();
}

void LoggedRWMutex::RLock(SourceLocation loc) {
  rw_.lock_shared();
  read_holders_.Add(MakeHolder(loc, clock_));
}

void LoggedRWMutex::RUnlock(SourceLocation loc) {
  Holder me = MakeHolder(loc, clock_);
  read_holders_.RemoveLast(me.taskid);
  if (log_unlockers_.load() == 1) {
    std::string text = HolderText(me, clock_);
    if (unlockers_.TrySend(std::move(me)) != ChanStatus::kOk) {
      log_.Debugf("Dropped holder {} as channel full", text);
    }
  }
  rw_.unlock_shared();
}

std::string LoggedRWMutex::Holders() const {
  return HolderText(holder_.Load(), clock_) + " (writer)" + read_holders_.Text(clock_);
}

}  // namespace larimo::sync
