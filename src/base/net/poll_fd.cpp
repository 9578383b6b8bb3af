#include "base/net/poll_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace larimo::net::internal {
namespace {

int64_t ToNanos(MonoTime t) {
  if (t == MonoTime{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

int64_t NowNanos() { return ToNanos(std::chrono::steady_clock::now()); }

void Wake(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;  // a saturated counter is still readable, which is all a wake needs
}

}  // namespace

Result<std::unique_ptr<PollFd>> PollFd::New(int fd) {
  if (fd < 0) return Errorf("invalid descriptor {}", fd);
  int fl = fcntl(fd, F_GETFL);
  int fdfl = fl < 0 ? -1 : fcntl(fd, F_GETFD);
  // Sockets made here already carry both flags: only a missing one is set.
  if (fdfl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) ||
      ((fdfl & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0)) {
    Error e = ErrnoError(errno, "fcntl");
    ::close(fd);
    return e;
  }
  int rw = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ww = rw < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rw < 0 || ww < 0) {
    Error e = ErrnoError(errno, "eventfd");
    if (rw >= 0) ::close(rw);
    ::close(fd);
    return e;
  }
  return std::unique_ptr<PollFd>(new PollFd(fd, rw, ww));
}

std::unique_ptr<PollFd> PollFd::Adopt(int fd, int read_wake, int write_wake) {
  return std::unique_ptr<PollFd>(new PollFd(fd, read_wake, write_wake));
}

PollFd::PollFd(int fd, int read_wake, int write_wake) : fd_(fd), wake_{read_wake, write_wake} {}

PollFd::~PollFd() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseFdsLocked();
}

void PollFd::CloseFdsLocked() {
  if (fds_closed_) return;
  fds_closed_ = true;
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

Result<PollFd::Use> PollFd::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  ++users_;
  return Use(this);
}

void PollFd::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ == 0 && closed_.load()) CloseFdsLocked();
}

Status PollFd::Check(Dir d) const {
  if (closed_.load()) return ErrClosed;
  int64_t dl = deadline_[static_cast<int>(d)].load();
  if (dl != 0 && NowNanos() >= dl) return ErrTimeout;
  return Ok();
}

Status PollFd::Wait(Dir d, short events) {
  int i = static_cast<int>(d);
  int64_t dl = deadline_[i].load();
  timespec ts;
  timespec* tsp = nullptr;
  if (dl != 0) {
    int64_t left = dl - NowNanos();
    if (left <= 0) return ErrTimeout;
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    tsp = &ts;
  }
  pollfd p[2] = {{fd_, events, 0}, {wake_[i], POLLIN, 0}};
  int n = ppoll(p, 2, tsp, nullptr);
  if (n < 0 && errno != EINTR) return ErrnoError(errno, "poll");
  // A wake from Close stays set for every other waiter; only deadline wakes are used up.
  // The caller re-checks Close after this returns, so draining a Close wake here that
  // raced with a deadline wake loses nothing.
  if (n > 0 && (p[1].revents & POLLIN) && !closed_.load()) {
    uint64_t v;
    ssize_t r = ::read(wake_[i], &v, sizeof v);
    (void)r;
  }
  return Ok();
}

Status PollFd::SetDeadline(Dir d, MonoTime t) {
  int i = static_cast<int>(d);
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  deadline_[i].store(ToNanos(t));
  if (users_ > 0) Wake(wake_[i]);
  return Ok();
}

Status PollFd::Close() {
  if (closed_.exchange(true)) return ErrClosed;
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ == 0) {
    CloseFdsLocked();
  } else {
    Wake(wake_[0]);
    Wake(wake_[1]);
  }
  return Ok();
}

int PollFd::FdOrInvalid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fds_closed_ ? -1 : fd_;
}

}  // namespace larimo::net::internal
