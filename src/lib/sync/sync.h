// Locks of long-lived services. The kind of every new lock is chosen once, at start, by
// the environment, so lock problems can be diagnosed without changing code:
//   LARIMO_DEADLOCK_TIMEOUT > 0 (seconds): deadlock-detecting locks. A lock that cannot be taken
//     within the time-out writes a report naming its holders to standard error and ends
//     the process with exit code 2;
//   else, "sync" in LARIMO_TRACE (or LARIMO_TRACE=all): logging locks, which report on the facility
//     "sync" holds and write-lock waits longer than LARIMO_LOCK_THRESHOLD ms (default 100);
//   else plain locks.
// Each lock operation takes the caller's source location, so reports name the caller's
// line. All kinds are safe from any thread; a lock must be released by the task that took
// it. Read locks are not recursive: a reader waiting behind a waiting writer blocks.
#pragma once

#include <memory>

#include "lib/logger/source_location.h"

namespace larimo::sync {

class Mutex {
 public:
  virtual ~Mutex() = default;
  virtual void Lock(SourceLocation loc = SourceLocation::current()) = 0;
  virtual void Unlock(SourceLocation loc = SourceLocation::current()) = 0;

  // BasicLockable, for std::unique_lock and std::condition_variable_any. Prefer MutexLock,
  // which reports the caller's line rather than the standard library's.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
};

class RWMutex {
 public:
  virtual ~RWMutex() = default;
  virtual void Lock(SourceLocation loc = SourceLocation::current()) = 0;
  virtual void RLock(SourceLocation loc = SourceLocation::current()) = 0;
  virtual void RUnlock(SourceLocation loc = SourceLocation::current()) = 0;
  virtual void Unlock(SourceLocation loc = SourceLocation::current()) = 0;

  // Lockable and SharedLockable, for the standard guards. Prefer WriteLock and ReadLock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }
};

// A lock of the kind the settings of the process choose.
std::shared_ptr<Mutex> NewMutex();
std::shared_ptr<RWMutex> NewRWMutex();

// Scoped holds that report the line where they were made.
class MutexLock {
 public:
  explicit MutexLock(Mutex& m, SourceLocation loc = SourceLocation::current()) : m_(m), loc_(loc) {
    m_.Lock(loc_);
  }
  ~MutexLock() { m_.Unlock(loc_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
  SourceLocation loc_;
};

class WriteLock {
 public:
  explicit WriteLock(RWMutex& m, SourceLocation loc = SourceLocation::current())
      : m_(m), loc_(loc) {
    m_.Lock(loc_);
  }
  ~WriteLock() { m_.Unlock(loc_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWMutex& m_;
  SourceLocation loc_;
};

class ReadLock {
 public:
  explicit ReadLock(RWMutex& m, SourceLocation loc = SourceLocation::current()) : m_(m), loc_(loc) {
    m_.RLock(loc_);
  }
  ~ReadLock() { m_.RUnlock(loc_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RWMutex& m_;
  SourceLocation loc_;
};

}  // namespace larimo::sync
