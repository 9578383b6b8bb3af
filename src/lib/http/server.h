// An HTTP/1.1 server over any Listener or Conn (TCP, multiplexer streams, connections
// handed over after sniffing, in-memory pipes).
//
// Each connection is served by its own task, one request after the other. Each request
// runs the handler with a context that ends when the client goes away (its connection
// ends or fails, read or written), when the handler returns, or when the server closes.
// Request bodies are streams of any length (Content-Length or chunked); "Expect:
// 100-continue" is answered when the handler first reads the body. Request heads are
// bounded (kMaxHeaderBytes; larger ones get 431). There are no time-outs.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "lib/http/router.h"

namespace larimo::http {

// Bytes of a request line and header fields, at most.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

extern const Error ErrServerClosed;  // "http: Server closed"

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

  // Accepts connections from `l` until Accept fails and serves each on its own task.
  // Returns ErrServerClosed once Close was called, else Accept's error. `l` is closed
  // when Serve returns.
  Status Serve(net::ListenerPtr l);
  // Serves one connection on the calling task until it ends; the connection is closed
  // at the end unless a handler took it over (Hijack).
  void ServeConn(net::ConnPtr conn);

  // Closes the listeners, ends every connection and cancels the contexts of requests in
  // flight. Handlers still running finish on their own tasks. Safe from any task.
  Status Close();
  // Waits (real time, up to `limit`) until no connection is being served.
  bool WaitIdle(Duration limit);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace larimo::http
