#include "base/net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <vector>

#include "base/net/addr.h"
#include "base/net/sockaddr.h"
#include "base/task.h"

namespace larimo::net {
namespace {

using internal::SockAddr;

int64_t ToNanos(MonoTime t) {
  if (t == MonoTime{}) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

int64_t NowNanos() { return ToNanos(std::chrono::steady_clock::now()); }

bool Passed(int64_t deadline_ns) { return deadline_ns != 0 && NowNanos() >= deadline_ns; }

// Time left until `deadline_ns` for ppoll; false when it has passed. Null when no deadline.
bool PollTimeout(int64_t deadline_ns, timespec* ts, timespec** out) {
  if (deadline_ns == 0) {
    *out = nullptr;
    return true;
  }
  int64_t left = deadline_ns - NowNanos();
  if (left <= 0) return false;
  ts->tv_sec = left / 1000000000;
  ts->tv_nsec = left % 1000000000;
  *out = ts;
  return true;
}

void Wake(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof one);
  (void)n;  // a full counter is still readable, which is all a wake needs
}

void Drain(int efd) {
  uint64_t v;
  ssize_t n = ::read(efd, &v, sizeof v);
  (void)n;
}

Status SetFdFlags(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return ErrnoError(errno, "fcntl");
  int fdfl = fcntl(fd, F_GETFD);
  if (fdfl < 0 || fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) return ErrnoError(errno, "fcntl");
  return Ok();
}

// Resolution shared between a dialer and its resolver task; the dialer may leave first.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<SockAddr> addrs;
  Error err;
};

void Resolve(const std::shared_ptr<Lookup>& lk, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  std::vector<SockAddr> addrs;
  Error err;
  if (rc != 0) {
    err = Errorf("lookup {}: {}", host, rc == EAI_SYSTEM ? ErrnoError(errno).message()
                                                        : std::string(gai_strerror(rc)));
  } else {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      SockAddr a;
      std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      addrs.push_back(a);
    }
    freeaddrinfo(res);
    if (addrs.empty()) err = Errorf("lookup {}: no such host", host);
  }
  std::lock_guard<std::mutex> lock(lk->mu);
  lk->addrs = std::move(addrs);
  lk->err = err;
  lk->done = true;
  lk->done_cv.notify_all();
}

// Numeric hosts at once; names on a resolver task, waited for until `deadline`.
Result<std::vector<SockAddr>> ResolveUntil(const std::string& host, uint16_t port,
                                           MonoTime deadline) {
  if (auto a = internal::NumericSockAddr(host, port)) return std::vector<SockAddr>{*a};
  auto lk = std::make_shared<Lookup>();
  Go("net.resolve", [lk, host, port] { Resolve(lk, host, port); });
  std::unique_lock<std::mutex> lock(lk->mu);
  if (deadline == MonoTime{}) {
    lk->done_cv.wait(lock, [&] { return lk->done; });
  } else if (!lk->done_cv.wait_until(lock, deadline, [&] { return lk->done; })) {
    return Wrapf(ErrTimeout, "lookup {}", host);
  }
  if (lk->err) return lk->err;
  return lk->addrs;
}

// Connects one socket to `a` before `deadline`.
Result<int> ConnectOne(const SockAddr& a, MonoTime deadline) {
  int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "socket");
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  int rc;
  do {
    rc = ::connect(fd, a.get(), a.len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return fail(ErrnoError(errno));
  for (;;) {
    timespec ts;
    timespec* tsp;
    if (!PollTimeout(ToNanos(deadline), &ts, &tsp)) return fail(ErrTimeout);
    pollfd p{fd, POLLOUT, 0};
    int n = ppoll(&p, 1, tsp, nullptr);
    if (n < 0 && errno != EINTR) return fail(ErrnoError(errno, "poll"));
    if (n > 0) break;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return fail(ErrnoError(errno));
  if (soerr != 0) return fail(ErrnoError(soerr));
  return fd;
}

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(int fd, int read_wake, int write_wake)
    : fd_(fd),
      read_wake_(read_wake),
      write_wake_(write_wake),
      local_(internal::LocalAddrOf(fd)),
      remote_(internal::RemoteAddrOf(fd)) {}

TcpConn::~TcpConn() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseFdsLocked();
}

Result<std::shared_ptr<TcpConn>> TcpConn::FromFd(int fd) {
  if (fd < 0) return Errorf("invalid descriptor {}", fd);
  if (auto st = SetFdFlags(fd); !st) {
    ::close(fd);
    return st.error();
  }
  int rw = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ww = rw < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rw < 0 || ww < 0) {
    Error e = ErrnoError(errno, "eventfd");
    if (rw >= 0) ::close(rw);
    ::close(fd);
    return e;
  }
  return std::shared_ptr<TcpConn>(new TcpConn(fd, rw, ww));
}

Result<ConnPtr> NewConnFromFd(int fd) {
  LARIMO_ASSIGN_OR_RETURN(auto c, TcpConn::FromFd(fd));
  return ConnPtr(std::move(c));
}

void TcpConn::CloseFdsLocked() {
  if (fds_closed_) return;
  fds_closed_ = true;
  ::close(fd_);
  ::close(read_wake_);
  ::close(write_wake_);
}

Status TcpConn::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  ++users_;
  return Ok();
}

void TcpConn::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--users_ == 0 && closed_.load()) CloseFdsLocked();
}

namespace {
struct LeaveOnExit {
  std::function<void()> fn;
  ~LeaveOnExit() { fn(); }
};
}  // namespace

Status TcpConn::WaitReady(short events, int wake, const std::atomic<int64_t>& deadline) {
  timespec ts;
  timespec* tsp;
  if (!PollTimeout(deadline.load(), &ts, &tsp)) return ErrTimeout;
  pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
  int n = ppoll(p, 2, tsp, nullptr);
  if (n < 0 && errno != EINTR) return ErrnoError(errno, "poll");
  // A wake after Close stays readable for every other waiter; only deadline wakes are used
  // up (the caller re-checks Close after this returns).
  if (n > 0 && (p[1].revents & POLLIN) && !closed_.load()) Drain(wake);
  return Ok();
}

Result<size_t> TcpConn::Read(MutableBytes buf) {
  LARIMO_RETURN_IF_ERROR(Enter());
  LeaveOnExit leave{[this] { Leave(); }};
  for (;;) {
    if (closed_.load()) return ErrClosed;
    if (Passed(read_deadline_.load())) return ErrTimeout;
    if (buf.empty()) return size_t{0};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LARIMO_RETURN_IF_ERROR(WaitReady(POLLIN, read_wake_, read_deadline_));
      continue;
    }
    if (closed_.load()) return ErrClosed;
    return ErrnoError(errno, fmt::format("read tcp {}->{}", local_, remote_));
  }
}

Status TcpConn::Write(Bytes data) {
  std::lock_guard<std::mutex> turn(write_turn_);
  LARIMO_RETURN_IF_ERROR(Enter());
  LeaveOnExit leave{[this] { Leave(); }};
  size_t done = 0;
  for (;;) {
    if (closed_.load()) return ErrClosed;
    if (Passed(write_deadline_.load())) return ErrTimeout;
    if (done == data.size()) return Ok();
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LARIMO_RETURN_IF_ERROR(WaitReady(POLLOUT, write_wake_, write_deadline_));
      continue;
    }
    if (closed_.load()) return ErrClosed;
    return ErrnoError(errno, fmt::format("write tcp {}->{}", local_, remote_));
  }
}

Status TcpConn::Close() {
  if (closed_.exchange(true)) return ErrClosed;
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ == 0) {
    CloseFdsLocked();
  } else {
    Wake(read_wake_);
    Wake(write_wake_);
  }
  return Ok();
}

Status TcpConn::CloseWrite() {
  LARIMO_RETURN_IF_ERROR(Enter());
  LeaveOnExit leave{[this] { Leave(); }};
  if (::shutdown(fd_, SHUT_WR) != 0) return ErrnoError(errno, "shutdown");
  return Ok();
}

Status TcpConn::SetReadDeadline(MonoTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  read_deadline_.store(ToNanos(t));
  if (users_ > 0) Wake(read_wake_);
  return Ok();
}

Status TcpConn::SetWriteDeadline(MonoTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_.load()) return ErrClosed;
  write_deadline_.store(ToNanos(t));
  if (users_ > 0) Wake(write_wake_);
  return Ok();
}

int TcpConn::Fd() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fds_closed_ ? -1 : fd_;
}

Status TcpConn::SetNoDelay(bool on) {
  LARIMO_RETURN_IF_ERROR(Enter());
  LeaveOnExit leave{[this] { Leave(); }};
  int v = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return ErrnoError(errno, "setsockopt TCP_NODELAY");
  }
  return Ok();
}

Status TcpConn::SetKeepAlive(Duration idle) {
  LARIMO_RETURN_IF_ERROR(Enter());
  LeaveOnExit leave{[this] { Leave(); }};
  int on = idle > Duration::zero() ? 1 : 0;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return ErrnoError(errno, "setsockopt SO_KEEPALIVE");
  }
  if (!on) return Ok();
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  if (setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return ErrnoError(errno, "setsockopt TCP_KEEPIDLE");
  }
  return Ok();
}

// ---- dialing ----

Result<ConnPtr> DialTCP(std::string_view addr, Duration timeout) {
  auto ctx = [&](const Error& e) { return Wrapf(e, "dial tcp {}", addr); };
  auto hp = SplitHostPort(addr);
  if (!hp) return ctx(hp.error());
  MonoTime deadline = timeout > Duration::zero() ? DeadlineIn(timeout) : MonoTime{};
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  auto addrs = ResolveUntil(host, hp->port, deadline);
  if (!addrs) return ctx(addrs.error());
  Error last;
  for (const SockAddr& a : *addrs) {
    auto fd = ConnectOne(a, deadline);
    if (!fd) {
      last = fd.error();
      if (Is(last, ErrTimeout)) break;
      continue;
    }
    auto c = TcpConn::FromFd(*fd);
    if (!c) return ctx(c.error());
    (void)(*c)->SetNoDelay(true);
    return ConnPtr(std::move(*c));
  }
  return ctx(last);
}

// ---- listening ----

TcpListener::TcpListener(int fd, int wake) : fd_(fd), wake_(wake) {
  addr_ = internal::LocalAddrOf(fd);
  SockAddr a;
  a.len = sizeof a.ss;
  if (getsockname(fd, a.get(), &a.len) == 0) {
    if (a.family() == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port);
    if (a.family() == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port);
  }
}

TcpListener::~TcpListener() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fds_closed_) {
    fds_closed_ = true;
    ::close(fd_);
    ::close(wake_);
  }
}

Result<ConnPtr> TcpListener::Accept() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) return ErrClosed;
    ++users_;
  }
  LeaveOnExit leave{[this] {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ == 0 && closed_.load() && !fds_closed_) {
      fds_closed_ = true;
      ::close(fd_);
      ::close(wake_);
    }
  }};
  for (;;) {
    if (closed_.load()) return ErrClosed;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto c = TcpConn::FromFd(fd);
      if (!c) return c.error();
      (void)(*c)->SetNoDelay(true);
      return ConnPtr(std::move(*c));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (ppoll(p, 2, nullptr, nullptr) < 0 && errno != EINTR) return ErrnoError(errno, "poll");
      continue;
    }
    if (closed_.load()) return ErrClosed;
    return ErrnoError(errno, fmt::format("accept tcp {}", addr_));
  }
}

Status TcpListener::Close() {
  if (closed_.exchange(true)) return ErrClosed;
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ == 0) {
    fds_closed_ = true;
    ::close(fd_);
    ::close(wake_);
  } else {
    Wake(wake_);
  }
  return Ok();
}

Result<std::shared_ptr<TcpListener>> ListenTCP(std::string_view addr) {
  auto ctx = [&](const Error& e) { return Wrapf(e, "listen tcp {}", addr); };
  auto hp = SplitHostPort(addr);
  if (!hp) return ctx(hp.error());
  std::vector<SockAddr> candidates;
  if (hp->host.empty()) {
    // Every address: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is missing.
    candidates.push_back(*internal::NumericSockAddr("::", hp->port));
    candidates.push_back(*internal::NumericSockAddr("0.0.0.0", hp->port));
  } else if (hp->host == "localhost") {
    candidates.push_back(*internal::NumericSockAddr("127.0.0.1", hp->port));
  } else {
    auto a = internal::NumericSockAddr(hp->host, hp->port);
    if (!a) return ctx(a.error());
    candidates.push_back(*a);
  }
  Error last;
  for (const SockAddr& a : candidates) {
    int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoError(errno, "socket");
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family() == AF_INET6 && hp->host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, a.get(), a.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = ErrnoError(errno);
      ::close(fd);
      continue;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      last = ErrnoError(errno, "eventfd");
      ::close(fd);
      return ctx(last);
    }
    return std::shared_ptr<TcpListener>(new TcpListener(fd, wake));
  }
  return ctx(last);
}

Status RaiseOpenFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoError(errno, "getrlimit");
  if (rl.rlim_cur == rl.rlim_max) return Ok();
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoError(errno, "setrlimit");
  return Ok();
}

}  // namespace larimo::net
