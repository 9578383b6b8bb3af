// An HTTP/1.1 server over any Listener or Conn (TCP, multiplexer streams, connections
// handed over after sniffing, in-memory pipes).
//
// Each connection is served by its own task, one request after the other. Each request
// runs the handler with a context that ends when the client goes away (its connection
// ends or fails, read or written), when the handler returns, or when the server closes.
// Request bodies are streams of any length (Content-Length or chunked); "Expect:
// 100-continue" is answered when the handler first reads the body. Request heads are
// bounded (kMaxHeaderBytes; larger ones get 431).
//
// The servers face the network, so a client cannot hold a connection without using it (see
// Limits): a request head must arrive in time, a body must keep moving, an idle keep-alive
// connection is closed, and connections beyond a cap get a 503 and are closed. Handlers and
// the writing of answers have no time limit.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "lib/http/router.h"

namespace larimo::http {

// Bytes of a request line and header fields, at most.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

// The default limits.
inline constexpr Duration kReadHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kBodyStallTimeout = std::chrono::seconds(60);
inline constexpr Duration kIdleTimeout = std::chrono::seconds(120);
inline constexpr size_t kMaxConns = 4096;

struct Limits {
  // From the start of a connection, or from the first byte of a later request, until the
  // head is complete.
  Duration readHeader = kReadHeaderTimeout;
  // The longest a handler's read of the request body waits for the next bytes.
  Duration bodyStall = kBodyStallTimeout;
  // The longest a keep-alive connection waits for the next request.
  Duration idle = kIdleTimeout;
  // Connections served at once; the next ones get "503 Service Unavailable" and are closed.
  size_t maxConns = kMaxConns;
};

extern const Error& ErrServerClosed;  // "http: Server closed"

class Server {
 public:
  explicit Server(HandlerFunc handler);
  // Closes the server (see Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // With keep-alives off each connection carries one request ("Connection: close").
  // Set before serving.
  void SetKeepAlivesEnabled(bool on);
  // Set before serving.
  void SetLimits(const Limits& limits);

  // Accepts connections from `l` and serves each on its own task, until Close or an Accept
  // error that is not temporary (net::AcceptRetry waits through the others). Returns
  // ErrServerClosed once Close was called, else Accept's error. `l` is closed when Serve
  // returns.
  Status Serve(net::ListenerPtr l);
  // Serves one connection on the calling task until it ends; the connection is closed
  // at the end unless a handler took it over (Hijack).
  void ServeConn(net::ConnPtr conn);

  // Closes the listeners, ends every connection and cancels the contexts of requests in
  // flight. Handlers still running finish on their own tasks (WaitIdle waits for them);
  // the server's own background task has ended when Close returns. Safe from any task
  // other than a handler's.
  Status Close();
  // Waits (real time, up to `limit`) until no connection is being served.
  bool WaitIdle(Duration limit);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace larimo::http
