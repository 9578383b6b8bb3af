// TCP connections and listeners on non-blocking sockets. Calls try the socket first and
// poll only after EAGAIN; each blocked poll also watches an eventfd, so Close and deadline
// changes from other threads reach it at once. SIGPIPE is never raised (MSG_NOSIGNAL).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net/conn.h"

namespace larimo::net {

// A TCP connection (or any connected stream socket handed to NewConnFromFd). Safe for one
// reader and one writer at a time, for concurrent writers (whole calls take turns), and for
// Close and the deadline setters from any thread: Close wakes blocked calls, which then fail
// with ErrClosed; a deadline set while a call is blocked applies to that call.
// The descriptor is closed by Close once no call is using it any more, or by the destructor.
class TcpConn final : public Conn {
 public:
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  using Conn::Write;
  Result<size_t> Read(MutableBytes buf) override;
  Status Write(Bytes data) override;
  Status Close() override;
  Status CloseWrite() override;
  Status SetReadDeadline(MonoTime t) override;
  Status SetWriteDeadline(MonoTime t) override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  // The socket, for options this class does not offer; -1 once closed. Do not close it.
  int Fd() const;
  Status SetNoDelay(bool on);
  // Keep-alive probes after `idle` of silence; a zero idle turns keep-alive off.
  Status SetKeepAlive(Duration idle);

  // Takes ownership of a connected stream socket `fd` (made non-blocking here).
  static Result<std::shared_ptr<TcpConn>> FromFd(int fd);

 private:
  TcpConn(int fd, int read_wake, int write_wake);
  // Counts a call in flight, or ErrClosed after Close.
  Status Enter();
  void Leave();
  void CloseFdsLocked();  // Requires mu_.
  // Waits until `fd_` is ready for `events` or the wake eventfd fires; re-check after.
  Status WaitReady(short events, int wake, const std::atomic<int64_t>& deadline);

  mutable std::mutex mu_;
  int fd_;
  int read_wake_;
  int write_wake_;
  int users_ = 0;      // calls in flight; guarded by mu_
  bool fds_closed_ = false;  // guarded by mu_
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};   // steady-clock ns since epoch; 0 = none
  std::atomic<int64_t> write_deadline_{0};
  std::mutex write_turn_;
  std::string local_;
  std::string remote_;
};

// Takes ownership of a connected stream socket (e.g. one end of a socketpair).
Result<ConnPtr> NewConnFromFd(int fd);

// Connects to "host:port" (IPv6 "[ip]:port"). Name resolution and connecting both run
// under `timeout` (zero: no limit of ours); a name that resolves late is dropped.
Result<ConnPtr> DialTCP(std::string_view addr, Duration timeout);

// A listening TCP socket. Accept is safe from several threads; Close from any thread wakes
// blocked Accepts, which then fail with ErrClosed.
class TcpListener final : public Listener {
 public:
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  Result<ConnPtr> Accept() override;
  Status Close() override;
  // "ip:port" as bound ("[::]:port" for ":port").
  std::string Addr() const override { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  friend Result<std::shared_ptr<TcpListener>> ListenTCP(std::string_view addr);
  TcpListener(int fd, int wake);

  std::mutex mu_;
  int fd_;
  int wake_;
  int users_ = 0;
  bool fds_closed_ = false;
  std::atomic<bool> closed_{false};
  std::string addr_;
  uint16_t port_ = 0;
};

// Listens on "ip:port", ":port" (every address, IPv6 and IPv4) or "localhost:port"; port 0
// picks a free one. SO_REUSEADDR is set.
Result<std::shared_ptr<TcpListener>> ListenTCP(std::string_view addr);

// Raises the soft limit on open files to the hard limit; call once at start-up.
Status RaiseOpenFileLimit();

}  // namespace larimo::net
