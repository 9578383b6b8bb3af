// The lock kinds behind NewMutex and NewRWMutex, and the settings that choose among them.
// Other modules use sync.h; this header is for the module itself and its tests.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/time.h"
#include "lib/logger/logger.h"
#include "lib/logger/source_location.h"
#include "lib/sync/sync.h"

namespace larimo::sync {

inline constexpr Duration kDefaultLockThreshold = 100ms;
// Room for the holders of read unlocks that happen while a writer waits.
inline constexpr size_t kUnlockersCapacity = 1024;

struct Settings {
  Duration threshold = kDefaultLockThreshold;
  bool logging = false;          // "sync" is in debug
  Duration deadlock_timeout{0};  // positive: deadlock-detecting locks
};

// A decimal integer above 0, else nothing (absent, unreadable, zero or negative).
std::optional<int64_t> ParsePositive(const char* text);
// Settings from the values of LARIMO_TRACE, LARIMO_LOCK_THRESHOLD and
// LARIMO_DEADLOCK_TIMEOUT (null when unset).
Settings ParseSettings(const char* trace, const char* threshold, const char* deadlock);
// The settings of this process, read once at module start.
const Settings& ProcessSettings();

std::shared_ptr<Mutex> NewMutexWith(const Settings& s);
std::shared_ptr<RWMutex> NewRWMutexWith(const Settings& s);

// Who took or released a lock. The empty holder has an empty `at`.
struct Holder {
  std::string at;  // "<folder>\<file>:<line>" of the calling code
  MonoTime time{};
  int64_t taskid = -1;  // the calling task (its thread id), -1 when unknown
};
Holder MakeHolder(const SourceLocation& loc, Clock& clock);
// The calling task's number (its thread id).
int64_t CurrentTaskId();
std::string CallerAt(const SourceLocation& loc);
// "not held", or "at <at> task: <taskid> for <time since taken>".
std::string HolderText(const Holder& h, Clock& clock);

// The absolute wall-clock time `d` from now, for the timed pthread waits.
timespec DeadlineAfter(Duration d);

// A mutex whose lock can give up after a time.
class PlainTimedMutex {
 public:
  PlainTimedMutex() { pthread_mutex_init(&mu_, nullptr); }
  ~PlainTimedMutex() { pthread_mutex_destroy(&mu_); }
  PlainTimedMutex(const PlainTimedMutex&) = delete;
  PlainTimedMutex& operator=(const PlainTimedMutex&) = delete;
  // False when the lock could not be had within `d`.
  bool try_lock_for(Duration d) {
    timespec t = DeadlineAfter(d);
    return pthread_mutex_timedlock(&mu_, &t) == 0;
  }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

// A read-write lock that lets a waiting writer in before new readers, so a stream of
// readers cannot starve it.
class PlainRWLock {
 public:
  PlainRWLock();
  ~PlainRWLock();
  PlainRWLock(const PlainRWLock&) = delete;
  PlainRWLock& operator=(const PlainRWLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // False when the lock could not be had within `d` (real time).
  bool try_lock_for(Duration d);
  bool try_lock_shared_for(Duration d);

 private:
  pthread_rwlock_t rw_;
};

class PlainMutex final : public Mutex {
 public:
  void Lock(SourceLocation = SourceLocation::current()) override { mu_.lock(); }
  void Unlock(SourceLocation = SourceLocation::current()) override { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class PlainRWMutex final : public RWMutex {
 public:
  void Lock(SourceLocation = SourceLocation::current()) override { rw_.lock(); }
  void RLock(SourceLocation = SourceLocation::current()) override { rw_.lock_shared(); }
  void RUnlock(SourceLocation = SourceLocation::current()) override { rw_.unlock_shared(); }
  void Unlock(SourceLocation = SourceLocation::current()) override { rw_.unlock(); }

 private:
  PlainRWLock rw_;
};

// The holder record, replaced as a whole, so readers never see half of one.
class HolderSlot {
 public:
  void Store(Holder h) {
    std::lock_guard<std::mutex> lock(mu_);
    h_ = std::move(h);
  }
  Holder Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return h_;
  }

 private:
  mutable std::mutex mu_;
  Holder h_;
};

// Read holders by task, oldest first.
class ReadHolders {
 public:
  void Add(Holder h);
  // Removes the newest holder of task `taskid`, if it has one.
  void RemoveLast(int64_t taskid);
  // " (reader)" lines, each preceded by a line end.
  std::string Text(Clock& clock) const;

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::vector<Holder>> by_task_;
};

// Logs on `log` (the "sync" facility) holds of at least `threshold`.
class LoggedMutex final : public Mutex {
 public:
  LoggedMutex(Duration threshold, Clock& clock, logger::Logger log)
      : threshold_(threshold), clock_(clock), log_(std::move(log)) {}
  void Lock(SourceLocation loc = SourceLocation::current()) override;
  void Unlock(SourceLocation loc = SourceLocation::current()) override;
  std::string Holders() const;

 private:
  const Duration threshold_;
  Clock& clock_;
  const logger::Logger log_;
  std::mutex mu_;
  HolderSlot holder_;
};

// Logs holds of at least `threshold`, and write locks that waited longer than it together
// with the read unlocks that happened meanwhile.
class LoggedRWMutex final : public RWMutex {
 public:
  LoggedRWMutex(Duration threshold, Clock& clock, logger::Logger log)
      : threshold_(threshold),
        clock_(clock),
        log_(std::move(log)),
        unlockers_(kUnlockersCapacity) {}
  void Lock(SourceLocation loc = SourceLocation::current()) override;
  void RLock(SourceLocation loc = SourceLocation::current()) override;
  void RUnlock(SourceLocation loc = SourceLocation::current()) override;
  void Unlock(SourceLocation loc = SourceLocation::current()) override;
  std::string Holders() const;
  // A writer is waiting for the lock.
  bool WriterWaiting() const { return log_unlockers_.load() == 1; }

 private:
  const Duration threshold_;
  Clock& clock_;
  const logger::Logger log_;
  PlainRWLock rw_;
  HolderSlot holder_;
  ReadHolders read_holders_;
  std::atomic<int32_t> log_unlockers_{0};
  Chan<Holder> unlockers_;
};

// Deadlock-detecting kinds: a lock that cannot be had within `timeout` reports the waiter
// and every holder to standard error and ends the process with exit code 2.
class DeadlockMutex final : public Mutex {
 public:
  explicit DeadlockMutex(Duration timeout) : timeout_(timeout) {}
  void Lock(SourceLocation loc = SourceLocation::current()) override;
  void Unlock(SourceLocation loc = SourceLocation::current()) override;

 private:
  const Duration timeout_;
  PlainTimedMutex mu_;
  HolderSlot holder_;
};

class DeadlockRWMutex final : public RWMutex {
 public:
  explicit DeadlockRWMutex(Duration timeout) : timeout_(timeout) {}
  void Lock(SourceLocation loc = SourceLocation::current()) override;
  void RLock(SourceLocation loc = SourceLocation::current()) override;
  void RUnlock(SourceLocation loc = SourceLocation::current()) override;
  void Unlock(SourceLocation loc = SourceLocation::current()) override;

 private:
  const Duration timeout_;
  PlainRWLock rw_;
  HolderSlot holder_;
  ReadHolders read_holders_;
};

}  // namespace larimo::sync
