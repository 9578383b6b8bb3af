// The server side of an answer: what a handler writes to.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io.h"
#include "base/net/conn.h"
#include "lib/http/header.h"
#include "lib/http/request.h"
#include "lib/http/status.h"

namespace larimo::http {

class File;

// Sentinels of the server side.
extern const Error& ErrNotSupported;  // "feature not supported"
extern const Error&
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
extern const Error& ErrHijacked;  // "http: connection has been hijacked"

// Where a handler writes its answer. Used by one task (the handler's) at a time.
//
// Headers are sent with the first WriteHeader, Write or Flush; header changes after that
// have no effect. A Write without WriteHeader answers 200. When the handler sets no
// Content-Type, the server sniffs one from the first bytes written. When the handler sets
// no Content-Length and writes little, the server computes the length; otherwise the body
// goes chunked (HTTP/1.1). Answers to HEAD, 1xx, 204 and 304 carry no body: Writes are
// counted (HEAD) or refused (ErrBodyNotAllowed).
class ResponseWriter : public Writer {
 public:
  using Writer::Write;
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
  Status Write(Bytes data) override = 0;
  // Sends what is buffered (headers included) now.
  virtual Status Flush() { return Ok(); }
  // The status written so far, 0 before WriteHeader/Write.
  virtual int StatusCode() const = 0;

  // Takes the connection over from the server: buffered answer bytes are sent first, and
  // the returned connection replays request bytes the server had read ahead. After it, the
  // writer must not be used and the server leaves the connection alone.
  virtual Result<net::ConnPtr> Hijack() { return ErrNotSupported; }

  // Sends `length` bytes of `file` from `offset` as body bytes. Servers override it to hand
  // file bytes to the kernel where the connection allows.
  virtual Status SendFile(File& file, int64_t offset, int64_t length);
};

// A plain-text error answer: the status, "text/plain; charset=utf-8", nosniff, and the text
// with a line end.
void WriteError(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);
// Answers a redirect to `url`; a relative url is resolved against the request path. For
// GET and HEAD a short HTML body names the target.
// Escapes the five characters that matter in HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// Adds a Set-Cookie header; an invalid cookie is dropped.
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace larimo::http
