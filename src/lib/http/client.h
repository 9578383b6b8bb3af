// The client side of HTTP/1.1 on a connection that the caller has (a multiplexer stream to
// another device, a TCP connection, a pipe): write a request, read the answer.
#pragma once

#include <memory>
#include <string>

#include "base/net/conn.h"
#include "lib/http/request.h"

namespace larimo::http {

// An answer read by a client. Its body streams from the connection; Close it when done.
struct Response {
  int status = 0;
  std::string reason;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  int64_t contentLength = -1;  // -1: unknown (chunked, or until the connection ends)
  BodyPtr body = NoBody();
  bool close = false;  // the server ends the connection after this answer
};

// Writes `r` on `w` in HTTP/1.1 wire form: the request line with r.RequestURI(), Host
// (r.host), r.header as it is, and the body: with Content-Length when r.contentLength is
// known (>= 0), else chunked. Nothing else is added. The body is read to its end.
Status WriteRequest(Writer& w, const Request& r);

// Reads one answer head from `r` (a 1xx answer other than 101 is skipped); the body then
// streams from `r`, so `r` must outlive the body's use. `method` tells whether a body
// follows (none for HEAD). Heads are bounded like the server's.
Result<Response> ReadResponse(std::shared_ptr<Reader> r, std::string_view method);

// WriteRequest and ReadResponse on `conn`; closing the answer's body closes `conn`.
Result<Response> RoundTrip(net::ConnPtr conn, const Request& r);

}  // namespace larimo::http
