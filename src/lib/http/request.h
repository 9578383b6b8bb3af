// An HTTP request as a handler sees it (server side) or as a client sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "lib/http/header.h"

namespace larimo::http {

// A message body: a stream read once. Close releases what carries it (for a client's
// response, the connection); reading after Close is an error.
class Body : public Reader {
 public:
  virtual Status Close() { return Ok(); }
};
using BodyPtr = std::shared_ptr<Body>;

// A body with no bytes (reads ErrEOF).
BodyPtr NoBody();
// A body over bytes it owns.
BodyPtr NewStringBody(std::string data);
// A body reading `reader`; Close does nothing to it.
BodyPtr NewReaderBody(std::shared_ptr<Reader> reader);

// Copyable; copies share the body and the context.
struct Request {
  std::string method = "GET";
  // The request target's path as sent (escaped) and decoded. Routers and handlers use
  // `path`; `rawPath` is what goes on the wire.
  std::string rawPath = "/";
  std::string path = "/";
  std::string rawQuery;  // without '?'
  std::string host;      // Host header (or the URL's host on the client side)
  std::string scheme;    // "http" or "https" for a client request by URL; "" otherwise
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;  // without Host
  // Body length: -1 when unknown (chunked, or read until the connection ends).
  int64_t contentLength = 0;
  BodyPtr body = NoBody();  // never null
  std::string remoteAddr;   // "ip:port" of the peer (server side)
  bool close = false;       // the sender asked to end the connection after this exchange

  // The request's context: ends when the client goes away or the server stops (server
  // side); Background when none was set.
  const ContextPtr& Context() const;
  Request WithContext(ContextPtr ctx) const;

  // "path?query" as it goes on the wire.
  std::string RequestURI() const;
  // Query values (parsed on each call).
  Values Query() const;
  // The first value of a query key, "" when absent; `present` tells absence from "".
  std::string QueryFirst(std::string_view key, bool* present = nullptr) const;
  std::optional<std::string> CookieValue(std::string_view name) const;
  std::vector<Cookie> Cookies() const;

  ContextPtr ctx;
};

// A request for a client: `url` is "http://host[:port]/path?query" or "/path?query".
Result<Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body = nullptr);

}  // namespace larimo::http
