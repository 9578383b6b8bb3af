// TCP connections and listeners on non-blocking sockets. Calls try the socket first and
// poll only after EAGAIN; each blocked poll also watches its thread's eventfd, so Close and
// deadline changes from other threads reach it at once. SIGPIPE is never raised (MSG_NOSIGNAL).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/net/poll_fd.h"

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
  Result<size_t> ReadReady(MutableBytes buf) override;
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
  friend class TcpListener;
  friend Result<ConnPtr> DialTCP(std::string_view addr, Duration timeout);
  // The addresses as text, as whoever made the socket knows them.
  TcpConn(std::unique_ptr<internal::PollFd> pfd, std::string local, std::string remote);

  // Gives buffered bytes ahead of the socket's.
  size_t TakeAhead(MutableBytes buf);
  // Receives once, into the read-ahead buffer for a small `buf`: 0 when nothing is ready.
  Result<size_t> ReceiveOnce(MutableBytes buf);

  std::unique_ptr<internal::PollFd> pfd_;
  // Bytes received ahead of the reader, [ahead_at_, ahead_end_); the reader's alone.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_at_ = 0;
  size_t ahead_end_ = 0;
  std::mutex write_turn_;  // whole Write calls take turns
  std::string local_;
  std::string remote_;
};

// Takes ownership of a connected stream socket (e.g. one end of a socketpair).
Result<ConnPtr> NewConnFromFd(int fd);

// Connects to "host:port" (IPv6 "[ip]:port"; an empty host is 127.0.0.1). Name resolution
// and connecting both run under `timeout` (zero: no limit of ours); a name that resolves
// late is dropped. Dialled and accepted connections have TCP_NODELAY on; the result is a
// TcpConn (std::dynamic_pointer_cast it for the socket options).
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
  // For a port whose clients always speak first: a connection is handed to Accept once its
  // first bytes are in (or after about `wait` without any), so the accepting task is woken
  // once with something to read rather than once to accept and again for the bytes.
  Status SetDeferAccept(Duration wait);

 private:
  friend Result<std::shared_ptr<TcpListener>> ListenTCP(std::string_view addr);
  explicit TcpListener(std::unique_ptr<internal::PollFd> pfd);

  std::unique_ptr<internal::PollFd> pfd_;
  std::string addr_;
  uint16_t port_ = 0;
  bool wildcard_ = true;  // bound to every address: accepted sockets differ in theirs
};

// Listens on "ip:port", ":port" (every address, IPv6 and IPv4) or "localhost:port"; port 0
// picks a free one. SO_REUSEADDR is set.
Result<std::shared_ptr<TcpListener>> ListenTCP(std::string_view addr);

// Raises the soft limit on open files to the hard limit; call once at start-up.
Status RaiseOpenFileLimit();

}  // namespace larimo::net
