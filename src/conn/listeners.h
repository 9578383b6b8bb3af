// Listeners without sockets of their own, for serving sniffed connections.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/conn.h"
#include "base/signal.h"
#include "lib/sync/sync.h"

namespace larimo::conn {

// Returned by a second Close of a listener.
extern const Error& ErrAlreadyDie;  // "already die"

// Connections are handed over one by one with PutConn and taken with Accept, so that a
// server can serve the connections that sniffing sent it as if from a listener of its own.
// Any number of tasks may call PutConn and Accept at once; each hand-over wakes one Accept
// and its own PutConn only, so a burst of waiting connections costs no more per connection
// than a single one.
class MuxListener final : public net::Listener {
 public:
  explicit MuxListener(std::string addr) : addr_(std::move(addr)) {}
  // Waits until an Accept takes the connection, or the listener closes (ErrEOF: the caller
  // then closes the connection itself).
  Status PutConn(net::ConnPtr c);
  // Waits for a PutConn; ErrEOF once closed.
  Result<net::ConnPtr> Accept() override;
  // "already die" on a second call. Closes no connection.
  Status Close() override;
  std::string Addr() const override { return addr_; }

 private:
  // One waiting PutConn.
  struct Handover {
    net::ConnPtr conn;
    bool taken = false;  // guarded by mu_
    std::condition_variable cv;
  };

  std::string addr_;
  std::mutex mu_;
  std::condition_variable accept_cv_;
  std::deque<std::shared_ptr<Handover>> waiting_;  // guarded by mu_, oldest first
  bool closed_ = false;                            // guarded by mu_
};

// Wraps the local port's listener so that closing happens once and can be asked about.
class ClosedListener final : public net::Listener {
 public:
  explicit ClosedListener(net::ListenerPtr l) : l_(std::move(l)) {}
  Result<net::ConnPtr> Accept() override { return l_->Accept(); }
  // ErrAlreadyDie on a second call, without closing the wrapped listener again.
  Status Close() override;
  std::string Addr() const override { return l_->Addr(); }
  bool IsClosed() const { return die_.IsSet(); }

 private:
  net::ListenerPtr l_;
  std::shared_ptr<sync::RWMutex> mu_ = sync::NewRWMutex();
  Signal die_;
};

// Relays bytes both ways between two connections on two tasks and returns as soon as either
// direction ends. Closes neither connection: the caller closes both, which ends the other
// task.
void Proxy2Streams(net::ConnPtr first, net::ConnPtr second);

}  // namespace larimo::conn
