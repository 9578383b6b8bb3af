// Internal to lib/http: one connection of the server, and the task that reads it ahead of
// a long-running handler so that a client going away ends the request's context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/net/tcp.h"

namespace larimo::http::internal {

// Request bytes read ahead of the handler, at most.
inline constexpr size_t kPumpBytes = 64 * 1024;

// Steady-clock nanoseconds, the unit of ConnState::handler_since.
int64_t NowNanos();

// One connection: the conn, the task that reads ahead from it, and what Close needs.
//
// Until the pump starts, the connection's own task reads it under read_mu. Once a handler
// has run for a while, the server starts the pump, which from then on reads the connection
// whenever there is room, so a closed or failed connection is seen while the handler runs
// and ends the request's context. Lock order: read_mu before mu; fd_mu alone.
struct ConnState {
  // A connection handed over after sniffing is served from its plain socket: the sniffed
  // bytes go into `unread`, ahead of everything the server reads itself.
  explicit ConnState(net::ConnPtr c);

  net::ConnPtr conn;
  net::TcpConn* tcp = nullptr;  // conn's socket when its bytes go there unchanged
  std::string unread;           // read before serving began; the parser reads it first

  std::mutex read_mu;
  bool pump_started = false;              // guarded by read_mu
  bool no_pump = false;                   // guarded by read_mu: ending or taken over
  std::atomic<int64_t> handler_since{0};  // NowNanos(); 0 outside handlers

  std::mutex mu;
  std::condition_variable cv;
  std::string pending;  // read ahead, not yet consumed
  size_t pending_off = 0;
  Error pump_err;  // set when the pump met the end or a failure
  bool pump_stop = false;
  bool pump_exited = false;
  CancelFunc cancel_request;  // of the request in flight

  // Guards closing against sendfile's use of a duplicate of the socket.
  std::mutex fd_mu;
  bool closing = false;
  int send_fd = -1;

  // Sets the cancel function of the request in flight; it runs at once when the pump has
  // already seen the connection end.
  void SetCancel(CancelFunc f);
  // Starts the pump unless the connection's task is reading right now (that read sees the
  // client go by itself) or the connection is ending.
  void TryStartPump(const std::shared_ptr<ConnState>& self);
  // Direct reads until the pump runs, then its buffer; either waits until `deadline` at
  // most (none when zero). The pump's own reads have no deadline: it also watches idle
  // requests, whose clients send nothing.
  Result<size_t> ReadConn(MutableBytes out, MonoTime deadline);
  // Keeps the pump from starting; true when it had started.
  bool ForbidPump();
  // Stops the pump and waits for it; the bytes it read stay in `pending`.
  void StopPump();
  // Waits until a started pump has ended.
  void WaitPumpExit();
  // Moves everything the pump read ahead and nobody consumed out.
  std::string TakePending();
  void CloseConn();

 private:
  void PumpLoop();
  // Waits for read-ahead bytes until `deadline` (none when zero).
  Result<size_t> ReadAhead(MutableBytes out, MonoTime deadline);
};

// The connection as the parser reads it, with the time limit of what is being read.
class PumpReader final : public Reader {
 public:
  explicit PumpReader(ConnState* s) : s_(s) {}
  Result<size_t> Read(MutableBytes buf) override { return s_->ReadConn(buf, deadline_); }
  // Reads from now on end by `d` at the latest; zero clears it.
  void SetDeadline(MonoTime d) { deadline_ = d; }

 private:
  ConnState* s_;
  MonoTime deadline_{};
};

}  // namespace larimo::http::internal
