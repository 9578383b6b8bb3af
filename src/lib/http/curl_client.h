// The client of the service's HTTP API, on libcurl: HTTP/2 over TLS (HTTP/1.1 where the
// server offers only that), trusting only the PEM root bundle that a setting names, with
// an optional address override for name resolution and one time limit on the whole
// exchange (connecting, sending, and reading the answer to its last byte).
//
// Requests go out with exactly the caller's headers: libcurl's own "Accept", "Expect" and
// default "Content-Type" are removed. Bodies stream both ways, except that a small request
// body of known length is read first and sent with the head; no proxy is used.
//
// One CurlClient serves any number of tasks at once; connections are reused between
// requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "lib/http/client.h"
#include "lib/http/request.h"

namespace larimo::http {

// Debian's bundle of the system's trusted roots.
inline constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr Duration kCurlTimeout = std::chrono::seconds(10);

struct CurlOptions {
  bool http2 = true;
  // PEM file of the root certificates trusted for TLS, instead of the system's store.
  std::string caFile = kSystemCABundle;
  // The whole exchange, the answer's body included; zero: no limit.
  Duration timeout = kCurlTimeout;
  // Connecting (name look-up, TCP and TLS); zero: libcurl's default.
  Duration connectTimeout{};
  // An exchange that moves fewer than lowSpeedBytes per second for lowSpeedTime fails;
  // zero: no such limit. Bounds a stalled download without capping a long one.
  int64_t lowSpeedBytes = 0;
  Duration lowSpeedTime{};
  // Address override: given a host name, the IP address to connect to, or "" to resolve
  // the name the usual way.
  std::function<std::string(const std::string& host)> resolve;
};

class CurlClient {
 public:
  explicit CurlClient(CurlOptions opts);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Sends `req` to req.scheme://req.host + req.RequestURI() and returns once the answer's
  // head has arrived; the body streams from the returned Response (close it when done).
  // The request body is read to its end (length known: Content-Length; else chunked or
  // HTTP/2 data frames).
  Result<Response> Do(const Request& req);

  struct Shared;

 private:
  CurlOptions opts_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace larimo::http
