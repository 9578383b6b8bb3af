// The shared core of our socket types: a non-blocking descriptor whose blocking calls poll
// it together with the waiting thread's wake eventfd, so that Close and deadline changes
// from other threads reach a call already blocked. Internal to base/net.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "base/time.h"

namespace larimo::net::internal {

enum class Dir { kRead = 0, kWrite = 1 };

// A waiting thread that cannot get a wake eventfd (descriptors run out) polls in slices of
// this length, looking at Close and the deadline between them.
inline constexpr Duration kWakelessPollSlice = std::chrono::milliseconds(10);

class PollFd {
 public:
  // Takes ownership of `fd` (made non-blocking and close-on-exec here, closed on failure).
  static Result<std::unique_ptr<PollFd>> New(int fd);
  // Takes ownership of an `fd` made non-blocking and close-on-exec by its creator.
  static std::unique_ptr<PollFd> Adopt(int fd);
  ~PollFd();
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;

  // Keeps the descriptor open for one call; fails with ErrClosed after Close. The
  // descriptor is closed when Close has been called and the last call has left.
  class Use {
   public:
    explicit Use(PollFd* p) : p_(p) {}
    Use(Use&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Use(const Use&) = delete;
    ~Use() {
      if (p_) p_->Leave();
    }

   private:
    PollFd* p_;
  };
  Result<Use> Enter();

  // ErrClosed after Close, ErrTimeout once the direction's deadline has passed.
  Status Check(Dir d) const;
  // Blocks until the descriptor reports `events`, the deadline passes (ErrTimeout), or a
  // wake; the caller then retries its call. Requires a live Use.
  Status Wait(Dir d, short events);

  Status SetDeadline(Dir d, MonoTime t);
  // The first call answers Ok, later ones ErrClosed.
  Status Close();
  bool closed() const { return closed_.load(); }

  // Valid while a Use is held.
  int fd() const { return fd_; }
  // -1 once the descriptor is closed.
  int FdOrInvalid() const;

 private:
  // A call blocked in Wait, listed while it polls so that a waker knows whose eventfd to
  // signal. Wake eventfds belong to threads, not descriptors: a connection costs none.
  struct Waiter {
    int wake;  // -1: polls in slices
    Dir dir;
    bool woken = false;  // guarded by mu_
    Waiter* next = nullptr;
  };

  explicit PollFd(int fd);
  void Leave();
  void CloseFdLocked();      // Requires mu_.
  void WakeLocked(int dir);  // Requires mu_; dir -1 wakes every waiter.

  mutable std::mutex mu_;
  const int fd_;
  int users_ = 0;              // guarded by mu_
  bool fd_closed_ = false;     // guarded by mu_
  Waiter* waiters_ = nullptr;  // guarded by mu_
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_[2] = {0, 0};  // steady-clock ns; 0 = none
};

}  // namespace larimo::net::internal
