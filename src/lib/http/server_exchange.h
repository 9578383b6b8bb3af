// Internal to lib/http: one exchange of the server, the request body as the handler reads
// it and the writer of the answer. Both live on the connection's task for one request;
// they pull in Beast, so only lib/http's .cpp files include this header.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "lib/http/conn_stream.h"
#include "lib/http/response.h"
#include "lib/http/server_conn.h"

namespace larimo::http::internal {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Answer bytes buffered before the head goes out: a handler that writes less than this
// and returns gets a Content-Length instead of chunks.
inline constexpr size_t kResponseBufferBytes = 32 * 1024;
// Writes at least this long, once the head is out, are sent as they come.
inline constexpr size_t kDirectWriteBytes = 16 * 1024;
// Bodies at least this long go to a TCP peer with sendfile(2).
inline constexpr int64_t kSendfileMinBytes = 64 * 1024;

// True when an answer with `status` may carry a body.
bool BodyAllowed(int status);

// The body of a request being served, read through the parser. Borrows everything it is
// given for the exchange; Detach ends its use of them.
class ServerBody final : public Body {
 public:
  ServerBody(Parser* parser, boost::beast::flat_buffer* buf, ConnStream* stream, PumpReader* pump,
             Duration stall, net::Conn* conn, bool expect_continue, CancelFunc cancel);

  // Sends "100 Continue" first when the client waits for it.
  Result<size_t> Read(MutableBytes out) override;

  // Ends the body's use of the connection: the handler's exchange is over.
  void Detach();

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  // True when the client waits for "100 Continue" before sending the body.
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_; }

 private:
  Error Fail(Error e);

  Parser* parser_;
  boost::beast::flat_buffer* buf_;
  ConnStream* stream_;
  PumpReader* pump_;
  Duration stall_;
  net::Conn* conn_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool done_ = false;
  bool pending_err_ = false;
  Error err_;
  CancelFunc cancel_;
};

// The answer to one request. Small answers are buffered and get a Content-Length; longer
// ones go out as they are written (chunked unless the handler declared a length). Regular
// files on a plain TCP connection go out with sendfile(2).
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(ConnState* cs, ConnStream* stream, boost::beast::flat_buffer* rbuf,
                 const Request& req, CancelFunc cancel, bool close);
  ~ServerResponse() override;

  using ResponseWriter::Write;
  Header& Headers() override { return header_; }
  int StatusCode() const override { return status_; }
  void WriteHeader(int status) override;
  Status Write(Bytes data) override;
  Status Flush() override;
  Status SendFile(File& file, int64_t offset, int64_t length) override;
  Result<net::ConnPtr> Hijack() override;

  // Completes the answer after the handler returned. False when the connection cannot
  // carry another exchange.
  bool Finish();

  bool hijacked() const { return hijacked_; }
  void set_close() { close_ = true; }
  bool committed() const { return committed_; }

 private:
  struct Beast;

  Error Fail(Error e);
  // Sends the head with what is buffered (or with `body_bytes`, the first bytes of the
  // body, when the buffer is empty); `final` when the handler has returned.
  Status Commit(bool final);
  Status Commit(bool final, Bytes body_bytes);
  Status CommitOrThrow(bool final, Bytes body_bytes);
  // Decides how the body is framed (length, chunks, or the connection's end).
  void ChooseFraming(bool final, bool allowed);
  Status FlushBuffer();
  Status WriteBody(Bytes data);
  // Sends `length` bytes of `file` from `offset` with sendfile on a duplicate of the socket.
  Status SendFileTcp(int file_fd, int64_t offset, int64_t length);

  ConnState* cs_;
  ConnStream* stream_;
  boost::beast::flat_buffer* rbuf_;
  const Request& req_;
  CancelFunc cancel_;
  Header header_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool head_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  Error err_;
  std::string buf_;
  std::unique_ptr<Beast> beast_;
};

}  // namespace larimo::http::internal
