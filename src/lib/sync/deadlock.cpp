// The deadlock-detecting lock kinds. A wait longer than the time-out is taken for a
// deadlock: the process cannot make progress on this lock, and ending it with a report of
// who holds what is more useful than hanging without one.
#include <unistd.h>

#include "lib/sync/kinds.h"

namespace larimo::sync {
namespace {

[[noreturn]] void ReportDeadlock(std::string_view kind, const Holder& waiter, Duration timeout,
                                 const std::string& holders) {
  std::string report =
      fmt::format("POTENTIAL DEADLOCK: {} lock at {} task: {} waited more than {}\nHeld by:\n{}\n",
                  kind, waiter.at, waiter.taskid, DurationString(timeout), holders);
  size_t off = 0;
  while (off < report.size()) {
    ssize_t n = ::write(STDERR_FILENO, report.data() + off, report.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(2);
}

}  // namespace

void DeadlockMutex::Lock(SourceLocation loc) {
  Holder me = MakeHolder(loc, SystemClock());
  if (!mu_.try_lock_for(timeout_)) {
    ReportDeadlock("Mutex", me, timeout_, HolderText(holder_.Load(), SystemClock()));
  }
  me.time = SystemClock().Now();
  holder_.Store(std::move(me));
}

void DeadlockMutex::Unlock(SourceLocation) {
  holder_.Store(Holder{});
  mu_.unlock();
}

void DeadlockRWMutex::Lock(SourceLocation loc) {
  Holder me = MakeHolder(loc, SystemClock());
  if (!rw_.try_lock_for(timeout_)) {
    ReportDeadlock("RWMutex write", me, timeout_,
                   HolderText(holder_.Load(), SystemClock()) + " (writer)" +
                       read_holders_.Text(SystemClock()));
  }
  me.time = SystemClock().Now();
  holder_.Store(std::move(me));
}

void DeadlockRWMutex::Unlock(SourceLocation) {
  holder_.Store(Holder{});
  rw_.unlock();
}

void DeadlockRWMutex::RLock(SourceLocation loc) {
  Holder me = MakeHolder(loc, SystemClock());
  if (!rw_.try_lock_shared_for(timeout_)) {
    ReportDeadlock("RWMutex read", me, timeout_,
                   HolderText(holder_.Load(), SystemClock()) + " (writer)" +
                       read_holders_.Text(SystemClock()));
  }
  me.time = SystemClock().Now();
  read_holders_.Add(std::move(me));
}

void DeadlockRWMutex::RUnlock(SourceLocation) {
  read_holders_.RemoveLast(CurrentTaskId());
  rw_.unlock_shared();
}

}  // namespace larimo::sync
