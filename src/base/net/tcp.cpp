/*
 * Implements TCP connections, dialing and listening on non-blocking sockets. Reads, writes and
 * accepts enter the PollFd, which keeps the descriptor open until they leave, and then loop: check
 * for close and deadline, try the system call, and wait in the PollFd if it would block. Small
 * reads go through a read-ahead buffer that Read and ReadReady share without a lock, so a
 * connection takes one reader at a time, while writers take turns on a mutex. Dialing looks names
 * up on a separate task and then tries the addresses in order, all under a single deadline.
 */
#include "base/net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "base/net/accept.h"
#include "base/net/addr.h"
#include "base/net/sockaddr.h"
#include "base/task.h"

namespace larimo::net {
namespace {

using internal::SockAddr;

// Reads smaller than this are served from a read-ahead buffer of this size.
constexpr size_t kReadAhead = 4096;

// Time left until `deadline` for ppoll; false when it has passed. Null when no deadline.
bool PollTimeout(MonoTime deadline, timespec* ts, timespec** out) {
  if (deadline == MonoTime{}) {
    *out = nullptr;
    return true;
  }
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return false;
  // ppoll wants whole seconds and a remainder: 1500000000 ns becomes tv_sec 1 and tv_nsec
  // 500000000.
  ts->tv_sec = left / 1000000000;
  ts->tv_nsec = left % 1000000000;
  *out = ts;
  return true;
}

// Resolution shared between a dialer and its resolver task; the dialer may leave first.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<SockAddr> addrs;
  Error err;
};

// getaddrinfo cannot be interrupted, so it runs without the lock and only the finished result is
// handed over under it. If the dialer has given up by then, the task's own reference keeps the
// Lookup alive.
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
    // EAI_SYSTEM means that the real reason is in errno; other codes have their own text.
    err = Errorf("lookup {}: {}", host,
                 rc == EAI_SYSTEM ? ErrnoError(errno).message() : std::string(gai_strerror(rc)));
  } else {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      SockAddr a;
      std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      addrs.push_back(a);
    }
    freeaddrinfo(res);
    // An empty list becomes an error, so a dialer that gets no error has at least one address to
    // try.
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
  // A deadline already gone leaves no time to look the name up; without this a resolver that
  // happens to answer first would let the dial go on to fail later, as a connect time-out.
  if (deadline != MonoTime{} && std::chrono::steady_clock::now() >= deadline) {
    return Wrapf(ErrTimeout, "lookup {}", host);
  }
  auto lk = std::make_shared<Lookup>();
  // The task captures copies, because the dialer may time out and return while the lookup is still
  // running.
  Go("net.resolve", [lk, host, port] { Resolve(lk, host, port); });
  std::unique_lock<std::mutex> lock(lk->mu);
  if (deadline == MonoTime{}) {
    // The predicate covers a resolver that finishes before the wait begins, as well as spurious
    // wakes.
    lk->done_cv.wait(lock, [&] { return lk->done; });
  } else if (!lk->done_cv.wait_until(lock, deadline, [&] { return lk->done; })) {
    return Wrapf(ErrTimeout, "lookup {}", host);
  }
  if (lk->err) return lk->err;
  return lk->addrs;
}

// Connects one socket to `a` before `deadline`.
Result<int> ConnectOne(const SockAddr& a, MonoTime deadline) {
  // Non-blocking from the start, so that connect returns at once and the deadline can be applied
  // in ppoll. Close-on-exec is set in the same call, which leaves no gap for a fork in another
  // thread.
  int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "socket");
  // Error paths below go through this to close the socket. The Error argument is built before the
  // close, so close cannot overwrite the errno it reports. On success the caller owns the
  // descriptor.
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
    // The time left is worked out again in each round, so an interrupted poll does not stretch the
    // deadline.
    if (!PollTimeout(deadline, &ts, &tsp)) return fail(ErrTimeout);
    pollfd p{fd, POLLOUT, 0};
    int n = ppoll(&p, 1, tsp, nullptr);
    if (n < 0 && errno != EINTR) return fail(ErrnoError(errno, "poll"));
    // A socket still connecting is never writable: writable without an error or hang-up,
    // the connection is made, and there is no error to fetch.
    if (n > 0 && (p.revents & (POLLERR | POLLHUP)) == 0) return fd;
    // An error or a hang-up was reported; the reason is fetched from SO_ERROR below.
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

using internal::Dir;

TcpConn::TcpConn(std::unique_ptr<internal::PollFd> pfd, std::string local, std::string remote)
    : pfd_(std::move(pfd)), local_(std::move(local)), remote_(std::move(remote)) {}

TcpConn::~TcpConn() = default;

Result<std::shared_ptr<TcpConn>> TcpConn::FromFd(int fd) {
  LARIMO_ASSIGN_OR_RETURN(auto pfd, internal::PollFd::New(fd));
  // Both addresses are read once, here, so error texts can still name them after the descriptor is
  // closed.
  std::string local = internal::LocalAddrOf(pfd->fd());
  std::string remote = internal::RemoteAddrOf(pfd->fd());
  return std::shared_ptr<TcpConn>(new TcpConn(std::move(pfd), std::move(local), std::move(remote)));
}

Result<ConnPtr> NewConnFromFd(int fd) {
  LARIMO_ASSIGN_OR_RETURN(auto c, TcpConn::FromFd(fd));
  return ConnPtr(std::move(c));
}

size_t TcpConn::TakeAhead(MutableBytes buf) {
  const size_t n = std::min(buf.size(), ahead_end_ - ahead_at_);
  std::memcpy(buf.data(), ahead_.get() + ahead_at_, n);
  ahead_at_ += n;
  return n;
}

// One receive without waiting. A result of zero means nothing has arrived yet, while the end of
// the stream is ErrEOF. Callers must first turn away an empty `buf` and use up the read-ahead,
// because a small read starts that buffer over.
Result<size_t> TcpConn::ReceiveOnce(MutableBytes buf) {
  // The layers above read a message's head and fields a few bytes at a time; a small read
  // receives what is there into the buffer, so that the next ones cost no system call.
  const bool small = buf.size() < kReadAhead;
  // Made at the first small read, so a connection read only in large pieces does not pay for it.
  // It is left uninitialized, as only received bytes are copied out.
  if (small && !ahead_) ahead_ = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);
  for (;;) {
    ssize_t n = small ? ::recv(pfd_->fd(), ahead_.get(), kReadAhead, MSG_DONTWAIT)
                      : ::recv(pfd_->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (!small) return static_cast<size_t>(n);
      ahead_at_ = 0;
      ahead_end_ = static_cast<size_t>(n);
      // For a 10-byte `buf` and 300 bytes received, this returns 10 and leaves 290 for later
      // reads.
      return TakeAhead(buf);
    }
    if (n == 0) return ErrEOF;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (pfd_->closed()) return ErrClosed;
    return ErrnoError(errno, fmt::format("read tcp {}->{}", local_, remote_));
  }
}

Result<size_t> TcpConn::Read(MutableBytes buf) {
  // While `use` lives the descriptor stays open, so its number cannot be given to another socket
  // in the middle of the call.
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  for (;;) {
    LARIMO_RETURN_IF_ERROR(pfd_->Check(Dir::kRead));
    if (buf.empty()) return size_t{0};
    // Buffered bytes have already left the socket and poll would not report them, so they must be
    // served before any wait.
    if (ahead_at_ < ahead_end_) return TakeAhead(buf);
    LARIMO_ASSIGN_OR_RETURN(size_t n, ReceiveOnce(buf));
    if (n > 0) return n;
    // Ok from Wait may also mean a wake by Close or a changed deadline, so the loop starts again
    // at Check.
    LARIMO_RETURN_IF_ERROR(pfd_->Wait(Dir::kRead, POLLIN));
  }
}

// Takes the same steps as Read but does not wait: zero for a non-empty `buf` means that nothing is
// there now.
Result<size_t> TcpConn::ReadReady(MutableBytes buf) {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  LARIMO_RETURN_IF_ERROR(pfd_->Check(Dir::kRead));
  if (buf.empty()) return size_t{0};
  if (ahead_at_ < ahead_end_) return TakeAhead(buf);
  return ReceiveOnce(buf);
}

Status TcpConn::Write(Bytes data) {
  // Held across the waits below, so a long write that blocks half-way is not mixed with another
  // one.
  std::lock_guard<std::mutex> turn(write_turn_);
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  size_t done = 0;
  for (;;) {
    LARIMO_RETURN_IF_ERROR(pfd_->Check(Dir::kWrite));
    if (done == data.size()) return Ok();
    // send may take only part: if 60 of 100 bytes go out, the next round sends the other 40.
    // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n =
        ::send(pfd_->fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      LARIMO_RETURN_IF_ERROR(pfd_->Wait(Dir::kWrite, POLLOUT));
      continue;
    }
    if (pfd_->closed()) return ErrClosed;
    return ErrnoError(errno, fmt::format("write tcp {}->{}", local_, remote_));
  }
}

Status TcpConn::Close() { return pfd_->Close(); }

Status TcpConn::CloseWrite() {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  if (::shutdown(pfd_->fd(), SHUT_WR) != 0) return ErrnoError(errno, "shutdown");
  return Ok();
}

Status TcpConn::SetReadDeadline(MonoTime t) { return pfd_->SetDeadline(Dir::kRead, t); }
Status TcpConn::SetWriteDeadline(MonoTime t) { return pfd_->SetDeadline(Dir::kWrite, t); }

int TcpConn::Fd() const { return pfd_->FdOrInvalid(); }

Status TcpListener::SetDeferAccept(Duration wait) {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  // The option counts whole seconds. 1500 ms is cut to 1, and 200 ms would be cut to 0, so the
  // minimum of 1 applies.
  const int seconds = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  if (setsockopt(pfd_->fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    return ErrnoError(errno, "setsockopt TCP_DEFER_ACCEPT");
  }
  return Ok();
}

Status TcpConn::SetNoDelay(bool on) {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  int v = on ? 1 : 0;
  if (setsockopt(pfd_->fd(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return ErrnoError(errno, "setsockopt TCP_NODELAY");
  }
  return Ok();
}

Status TcpConn::SetKeepAlive(Duration idle) {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  int fd = pfd_->fd();
  // An idle time of zero or less switches keep-alive off, and the timings are then left alone.
  int on = idle > Duration::zero() ? 1 : 0;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return ErrnoError(errno, "setsockopt SO_KEEPALIVE");
  }
  if (!on) return Ok();
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  // One value serves for both: with 30 seconds, the first probe goes out after 30 idle seconds and
  // unanswered ones repeat every 30.
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return ErrnoError(errno, "setsockopt TCP_KEEPIDLE");
  }
  return Ok();
}

// ---- dialing ----

Result<ConnPtr> DialTCP(std::string_view addr, Duration timeout) {
  auto ctx = [&](const Error& e) { return Wrapf(e, "dial tcp {}", addr); };
  auto hp = SplitHostPort(addr);
  if (!hp) return ctx(hp.error());
  // Lookup and connection attempts share this one deadline; a timeout of zero or less means no
  // limit.
  MonoTime deadline = timeout > Duration::zero() ? DeadlineIn(timeout) : MonoTime{};
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  auto addrs = ResolveUntil(host, hp->port, deadline);
  if (!addrs) return ctx(addrs.error());
  Error last;
  for (const SockAddr& a : *addrs) {
    auto fd = ConnectOne(a, deadline);
    if (!fd) {
      last = fd.error();
      // The addresses share the deadline, so the remaining ones would have no time left either.
      if (Is(last, ErrTimeout)) break;
      continue;
    }
    // The peer is the address connected to: no need to ask the socket.
    std::string local = internal::LocalAddrOf(*fd);
    auto c = std::shared_ptr<TcpConn>(new TcpConn(internal::PollFd::Adopt(*fd), std::move(local),
                                                  internal::SockAddrString(a.get(), a.len)));
    (void)c->SetNoDelay(true);
    return ConnPtr(std::move(c));
  }
  return ctx(last);
}

// ---- listening ----

TcpListener::TcpListener(std::unique_ptr<internal::PollFd> pfd) : pfd_(std::move(pfd)) {
  // The parameter has been moved from by now, so the descriptor must come from the member.
  int fd = pfd_->fd();
  addr_ = internal::LocalAddrOf(fd);
  SockAddr a;
  a.len = sizeof a.ss;
  // Asked of the socket rather than taken from the requested address: for port 0 the kernel picks
  // the port.
  if (getsockname(fd, a.get(), &a.len) == 0) {
    if (a.family() == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
      port_ = ntohs(v4->sin_port);
      wildcard_ = v4->sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (a.family() == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      port_ = ntohs(v6->sin6_port);
      wildcard_ = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
    }
  }
}

TcpListener::~TcpListener() = default;

Result<ConnPtr> TcpListener::Accept() {
  LARIMO_ASSIGN_OR_RETURN(auto use, pfd_->Enter());
  for (;;) {
    LARIMO_RETURN_IF_ERROR(pfd_->Check(Dir::kRead));
    SockAddr peer;
    peer.len = sizeof peer.ss;
    int fd = accept4(pfd_->fd(), peer.get(), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A listener on one address accepts on that address only; on every address the
      // socket is asked which one the peer reached.
      std::string local = wildcard_ ? internal::LocalAddrOf(fd) : addr_;
      auto c =
          std::shared_ptr<TcpConn>(new TcpConn(internal::PollFd::Adopt(fd), std::move(local),
                                               internal::SockAddrString(peer.get(), peer.len)));
      (void)c->SetNoDelay(true);
      return ConnPtr(std::move(c));
    }
    // Saved at once, because the calls below may change errno before it is reported.
    int e = errno;
    // ECONNABORTED concerns a peer that went away while queued; the listener itself still works.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      LARIMO_RETURN_IF_ERROR(pfd_->Wait(Dir::kRead, POLLIN));
      continue;
    }
    if (pfd_->closed()) return ErrClosed;
    if (Error t = TemporaryAcceptError(e)) return Wrapf(t, "accept tcp {}", addr_);
    return ErrnoError(e, fmt::format("accept tcp {}", addr_));
  }
}

Status TcpListener::Close() { return pfd_->Close(); }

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
  // The first candidate that binds and listens wins, and only the last failure is reported.
  for (const SockAddr& a : candidates) {
    int fd = socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = ErrnoError(errno, "socket");
      continue;
    }
    int one = 1, zero = 0;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.family() == AF_INET6 && hp->host.empty()) {
      // Turned off explicitly because the system default may limit the socket to IPv6. A "::"
      // given as the host keeps that default.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, a.get(), a.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = ErrnoError(errno);
      ::close(fd);
      continue;
    }
    return std::shared_ptr<TcpListener>(new TcpListener(internal::PollFd::Adopt(fd)));
  }
  return ctx(last);
}

Status RaiseOpenFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoError(errno, "getrlimit");
  if (rl.rlim_cur == rl.rlim_max) return Ok();
  // Only the soft limit moves, up to the hard one, which needs no privilege.
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return ErrnoError(errno, "setrlimit");
  return Ok();
}

}  // namespace larimo::net
