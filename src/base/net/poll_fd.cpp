#include "base/net/poll_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace larimo::net::internal {
namespace {

int64_t ToNanos(MonoTime t) {
  if (t == MonoTime{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

int64_t NowNanos() { return ToNanos(std::chrono::steady_clock::now()); }

// One eventfd per thread that has ever blocked, made at its first wait and kept for the
// thread's life: a thread waits on one descriptor at a time, and task threads are reused,
// so connections come and go without making any.
class ThreadWake {
 public:
  ~ThreadWake() {
    if (fd_ >= 0) ::close(fd_);
  }
  // -1 while eventfd fails; tried again at the next wait.
  int Get() {
    if (fd_ < 0) fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd_;
  }

 private:
  int fd_ = -1;
};

int ThisThreadWake() {
  thread_local ThreadWake wake;
  return wake.Get();
}

}  // namespace

Result<std::unique_ptr<PollFd>> PollFd::New(int fd) {
  if (fd < 0) return Errorf("invalid descriptor {}", fd);
  int fl = fcntl(fd, F_GETFL);
  int fdfl = fl < 0 ? -1 : fcntl(fd, F_GETFD);
  if (fdfl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) ||
      ((fdfl & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0)) {
    Error e = ErrnoError(errno, "fcntl");
    ::close(fd);
    return e;
  }
  return Adopt(fd);
}

std::unique_ptr<PollFd> PollFd::Adopt(int fd) { return std::unique_ptr<PollFd>(new PollFd(fd)); }

PollFd::PollFd(int fd) : fd_(fd) {}

PollFd::~PollFd() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseFdLocked();
}

void PollFd::CloseFdLocked() {
  if (fd_closed_) return;
  fd_closed_ = true;
  ::close(fd_);
}

void PollFd::WakeLocked(int dir) {
  for (Waiter* w = waiters_; w != nullptr; w = w->next) {
    if (w->woken || (dir >= 0 && static_cast<int>(w->dir) != dir)) continue;
    w->woken = true;
    if (w->wake >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(w->wake, &one, sizeof one);
      (void)n;  // the waiter drains its counter after every wake: it cannot be full
    }
  }
}

Result<PollFd::Use> PollFd::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  ++users_;
  return Use(this);
}

void PollFd::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ == 0 && closed_.load()) CloseFdLocked();
}

Status PollFd::Check(Dir d) const {
  if (closed_.load()) return ErrClosed;
  int64_t dl = deadline_[static_cast<int>(d)].load();
  if (dl != 0 && NowNanos() >= dl) return ErrTimeout;
  return Ok();
}

Status PollFd::Wait(Dir d, short events) {
  const int i = static_cast<int>(d);
  Waiter self{ThisThreadWake(), d};
  {
    // Listed before the deadline and Close are read: a change made after this is
    // signalled to us, one made before it is seen below.
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) return Ok();  // the caller's Check reports it
    self.next = waiters_;
    waiters_ = &self;
  }
  int64_t left = -1;  // ns; -1 = no limit
  int64_t dl = deadline_[i].load();
  if (dl != 0) left = std::max<int64_t>(0, dl - NowNanos());
  if (self.wake < 0) {
    const int64_t slice =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kWakelessPollSlice).count();
    left = left < 0 ? slice : std::min(left, slice);
  }
  int n = 0, err = 0;
  if (dl == 0 || left > 0) {
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd p[2] = {{fd_, events, 0}, {self.wake, POLLIN, 0}};  // a -1 entry is skipped
    n = ppoll(p, 2, left < 0 ? nullptr : &ts, nullptr);
    err = errno;
  }
  bool woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Waiter** at = &waiters_;
    while (*at != &self) at = &(*at)->next;
    *at = self.next;
    woken = self.woken;
  }
  if (woken && self.wake >= 0) {
    // Only a waker writes, and only while we are listed: after this read the counter is
    // zero again for the thread's next wait, wherever it waits.
    uint64_t v;
    ssize_t r = ::read(self.wake, &v, sizeof v);
    (void)r;
  }
  if (dl != 0 && left == 0) return ErrTimeout;
  if (n < 0 && err != EINTR) return ErrnoError(err, "poll");
  return Ok();
}

Status PollFd::SetDeadline(Dir d, MonoTime t) {
  int i = static_cast<int>(d);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  deadline_[i].store(ToNanos(t));
  WakeLocked(i);
  return Ok();
}

Status PollFd::Close() {
  if (closed_.exchange(true)) return ErrClosed;
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ == 0) {
    CloseFdLocked();
  } else {
    WakeLocked(-1);
  }
  return Ok();
}

int PollFd::FdOrInvalid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_closed_ ? -1 : fd_;
}

}  // namespace larimo::net::internal
