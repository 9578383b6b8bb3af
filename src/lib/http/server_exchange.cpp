/*
 * Carries one HTTP/1 exchange over a connection: the request body is pulled through the Beast
 * parser as the handler asks for it, and the answer is gathered, framed and sent. Writes collect
 * in a buffer until it overflows, the handler flushes or it returns; only then is the head built,
 * so the framing can depend on how much of the body is known. After the head, unchunked bytes
 * bypass Beast and go straight to the connection, while chunks pass through its serializer. Both
 * sides keep their first error and cancel the request on failure. Finish comes last and tells
 * whether the connection can serve another request.
 */
#include "lib/http/server_exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/ascii.h"
#include "base/net/replay.h"
#include "lib/http/content.h"
#include "lib/http/sniff.h"

namespace larimo::http::internal {
namespace {

namespace bhttp = boost::beast::http;

// The date of the Date header, formatted once per second per task.
std::string DateNow() {
  // No current time gives -1, so the first call on a thread always formats.
  thread_local int64_t cached_sec = -1;
  thread_local std::string cached;
  WallTime now = std::chrono::system_clock::now();
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (sec != cached_sec) {
    cached_sec = sec;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

// Keeps a value on one field line: "a\r\nX: b" becomes "a  X: b" and cannot begin a field of its
// own.
std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

ServerBody::ServerBody(Parser* parser, boost::beast::flat_buffer* buf, ConnStream* stream,
                       PumpReader* pump, Duration stall, net::Conn* conn, bool expect_continue,
                       CancelFunc cancel)
    : parser_(parser),
      buf_(buf),
      stream_(stream),
      pump_(pump),
      stall_(stall),
      conn_(conn),
      expect_continue_(expect_continue),
      cancel_(std::move(cancel)) {
  // When the parser is already complete, the first Read gives ErrEOF without touching the
  // connection or sending "100 Continue".
  done_ = parser_->is_done();
}

Result<size_t> ServerBody::Read(MutableBytes out) {
  // Checked first because Detach also sets err_: after it, no borrowed pointer may be used.
  if (err_) return err_;
  if (done_) return ErrEOF;
  // With no room the loop below could never get a byte and might spin.
  if (out.empty()) return size_t{0};
  if (expect_continue_ && !continue_sent_) {
    // Set before the write, so the line is sent at most once even when the write fails.
    continue_sent_ = true;
    if (auto st = conn_->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")); !st) {
      return Fail(st.error());
    }
  }
  // A pass may consume only chunk framing and yield no body bytes; the loop then goes on rather
  // than return 0.
  while (true) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    // The limit starts anew for each pass, so it bounds a stall and not the whole upload. It is
    // cleared afterwards, or later reads through the same PumpReader would inherit it.
    pump_->SetDeadline(net::DeadlineIn(stall_));
    bhttp::read_some(*stream_, *buf_, *parser_, ec);
    pump_->SetDeadline(MonoTime{});
    // The parser lowers body.size to the room left: 4096 offered and 4000 left means 96 bytes were
    // read.
    size_t got = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    // Says only that the caller's buffer is full.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // Bytes that came along with an error are delivered first. The failure shows on a later
      // call, where pending_err_ also covers a pass that gives neither bytes nor an error.
      if (got > 0) {
        pending_err_ = true;
      } else {
        Error e = stream_->last_error() ? stream_->last_error() : Errorf("http: {}", ec.message());
        // A plain ErrEOF would make a truncated body look complete.
        if (Is(e, ErrEOF)) e = ErrUnexpectedEOF;
        return Fail(e);
      }
    }
    if (parser_->is_done()) done_ = true;
    if (got > 0) return got;
    if (done_) return ErrEOF;
    if (pending_err_) return Fail(ErrUnexpectedEOF);
  }
}

// An earlier error is kept. Dropping cancel_ means this body can no longer cancel anything.
void ServerBody::Detach() {
  if (!err_) err_ = NewError("http: invalid Read on closed Body");
  cancel_ = nullptr;
}

Error ServerBody::Fail(Error e) {
  err_ = e;
  if (cancel_) cancel_();
  return e;
}

// `sr` holds a reference to `res`, so `res` must be declared first and the pair must not move;
// ServerResponse keeps it on the heap.
struct ServerResponse::Beast {
  bhttp::response<bhttp::buffer_body> res;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
};

ServerResponse::ServerResponse(ConnState* cs, ConnStream* stream, boost::beast::flat_buffer* rbuf,
                               const Request& req, CancelFunc cancel, bool close)
    : cs_(cs), stream_(stream), rbuf_(rbuf), req_(req), cancel_(std::move(cancel)), close_(close) {
  head_ = req.method == "HEAD";
}

// Defined here because unique_ptr needs the complete Beast type to delete it.
ServerResponse::~ServerResponse() = default;

// The first final status wins and later calls do nothing. Content-Length is parsed only here, so a
// handler has to set it before this call or the first Write.
void ServerResponse::WriteHeader(int status) {
  if (hijacked_ || status_ != 0) return;
  if (status < 100 || status > 999) status = kStatusInternalServerError;
  // An informational answer other than 101 is sent at once and the real one follows.
  if (status >= 100 && status < 200 && status != 101) {
    (void)cs_->conn->Write(fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, StatusText(status)));
    // status_ stays 0, so the final status can still be set.
    return;
  }
  status_ = status;
  std::string cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // "12" is taken; "12x" and "-1" are dropped, and the framing is then chosen as if no length
    // had been given.
    if (end && *end == '\0' && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

Status ServerResponse::Write(Bytes data) {
  if (hijacked_) return ErrHijacked;
  if (err_) return err_;
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
  // With 5 declared and 3 written, a write of 3 more is refused whole; none of it is sent.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return NewError("http: wrote more than the declared Content-Length");
  }
  // Counts bytes accepted, not bytes sent. For HEAD nothing is kept, yet the count still gives
  // Finish its Content-Length.
  written_ += static_cast<int64_t>(data.size());
  if (head_) return Ok();
  // Once the head is out the buffer only gathers small writes into fewer sends; a large
  // one, such as each piece of a relayed answer, goes out without a copy.
  if (committed_ && data.size() >= kDirectWriteBytes) {
    // Older buffered bytes must leave before `data`, or the body would arrive out of order.
    LARIMO_RETURN_IF_ERROR(FlushBuffer());
    return WriteBody(data);
  }
  if (buf_.size() + data.size() <= kResponseBufferBytes) {
    buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  if (!committed_) {
    // A large write goes out where it lies, after the head and what was buffered; the
    // buffer only takes it when it holds too little to tell the content's type from.
    if (buf_.empty()) return Commit(false, data);
    if (buf_.size() < kSniffLen) {
      buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Commit(false);
    }
    LARIMO_RETURN_IF_ERROR(Commit(false));
    return WriteBody(data);
  }
  LARIMO_RETURN_IF_ERROR(FlushBuffer());
  if (data.size() >= kResponseBufferBytes) return WriteBody(data);
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  return Ok();
}

// Committing here happens before the length is known, so an undeclared body becomes chunked, or
// ends with the connection on HTTP/1.0.
Status ServerResponse::Flush() {
  if (hijacked_) return ErrHijacked;
  if (err_) return err_;
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!committed_) return Commit(false);
  return FlushBuffer();
}

Status ServerResponse::SendFile(File& file, int64_t offset, int64_t length) {
  if (hijacked_) return ErrHijacked;
  if (err_) return err_;
  if (status_ == 0) WriteHeader(kStatusOK);
  // sendfile puts bare bytes on the socket, with no chunk framing, so it needs a declared length
  // that the range fits into. Other cases take the base class's way.
  if (head_ || !BodyAllowed(status_) || length < kSendfileMinBytes || file.Fd() < 0 ||
      cs_->tcp == nullptr || declared_ < 0 || written_ + length > declared_) {
    return ResponseWriter::SendFile(file, offset, length);
  }
  // sendfile bypasses buf_, so the head and the buffered bytes must be on the socket first.
  LARIMO_RETURN_IF_ERROR(Flush());
  return SendFileTcp(file.Fd(), offset, length);
}

Status ServerResponse::SendFileTcp(int file_fd, int64_t offset, int64_t length) {
  int sock;
  {
    // The lock covers only making and publishing the duplicate. The transfer runs without it, so a
    // close need not wait for the file, and the duplicate stays valid if the connection closes its
    // own descriptor.
    std::lock_guard<std::mutex> lock(cs_->fd_mu);
    if (cs_->closing) return Fail(ErrClosed);
    int fd = cs_->tcp->Fd();
    sock = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (sock < 0) return Fail(ErrClosed);
    cs_->send_fd = sock;
  }
  off_t off = static_cast<off_t>(offset);
  int64_t left = length;
  Error err;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    // The kernel advances `off` itself; only `left` is counted here.
    ssize_t n = ::sendfile(sock, file_fd, &off, chunk);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) {
      err = ErrUnexpectedEOF;  // the file shrank
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{sock, POLLOUT, 0};
      // The poll wakes on close too: Close shuts this socket down.
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) {
        err = ErrnoError(errno, "poll");
        break;
      }
      // Looked at after each poll, so a canceled request is noticed within about a second even
      // when the peer reads nothing.
      if (req_.Context()->Done().IsSet()) {
        err = ErrCanceled;
        break;
      }
      continue;
    }
    err = ErrnoError(errno, "sendfile");
    break;
  }
  {
    std::lock_guard<std::mutex> lock(cs_->fd_mu);
    // Withdrawn under the lock before the descriptor is closed, so nobody finds a number in
    // send_fd that may since belong to another file.
    cs_->send_fd = -1;
    ::close(sock);
  }
  // A partial transfer counts too.
  written_ += length - left;
  if (err) return Fail(err);
  return Ok();
}

Result<net::ConnPtr> ServerResponse::Hijack() {
  if (hijacked_) return ErrHijacked;
  // If the head is not out yet, whatever was buffered is dropped and the new owner starts on an
  // unanswered request.
  if (committed_) LARIMO_RETURN_IF_ERROR(FlushBuffer());
  hijacked_ = true;
  // Must come before TakePending, or the pump could still read bytes that the new owner would
  // miss.
  cs_->StopPump();
  // Bytes read ahead of the parser come first, then those the pump still holds.
  std::string prefix(static_cast<const char*>(rbuf_->data().data()), rbuf_->data().size());
  rbuf_->consume(rbuf_->size());
  prefix += cs_->TakePending();
  return net::ConnPtr(std::make_shared<net::ReplayConn>(cs_->conn, std::move(prefix)));
}

bool ServerResponse::Finish() {
  if (hijacked_) return false;
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!committed_) {
    // The handler is done, so the buffer holds the whole body and its length can be stated.
    if (!Commit(true)) return false;
  } else if (!FlushBuffer()) {
    return false;
  }
  if (chunked_) {
    beast_->res.body().data = nullptr;
    beast_->res.body().size = 0;
    // An empty body with nothing more to come makes the serializer write the final "0\r\n\r\n".
    beast_->res.body().more = false;
    boost::system::error_code ec;
    bhttp::write(*stream_, beast_->sr, ec);
    if (ec && ec != bhttp::error::need_buffer) {
      (void)Fail(stream_->last_error());
      return false;
    }
  }
  // With 10 declared and 4 sent, the peer would take the next answer's first 6 bytes as this body,
  // so the connection cannot be reused.
  if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(status_)) {
    return false;  // the peer waits for bytes that never come
  }
  return !close_ && !err_;
}

Error ServerResponse::Fail(Error e) {
  // The stream may have no error of its own to give; the substitute keeps callers from returning
  // success after a failure.
  if (!err_) err_ = e ? e : NewError("http: write failed");
  if (cancel_) cancel_();
  return err_;
}

Status ServerResponse::Commit(bool final) { return Commit(final, AsBytes(buf_)); }

Status ServerResponse::Commit(bool final, Bytes body_bytes) {
  // Beast refuses some values (a field over 64 KiB) by throwing; that must not reach the
  // connection's task.
  try {
    return CommitOrThrow(final, body_bytes);
  } catch (const std::exception& e) {
    return Fail(Errorf("http: writing the answer's head: {}", e.what()));
  }
}

Status ServerResponse::CommitOrThrow(bool final, Bytes body_bytes) {
  // Set before anything can fail, so a failed head is never tried again.
  committed_ = true;
  bool allowed = BodyAllowed(status_);
  // Encoded bytes would reveal the encoding's type, not the content's, so they are not sniffed.
  if (allowed && !header_.Has("Content-Type") && !body_bytes.empty() &&
      header_.Get("Content-Encoding").empty()) {
    header_.Set("Content-Type", DetectContentType(body_bytes));
  }
  // Has to run before the fields are copied: it edits header_ and settles close_ and chunked_,
  // used below.
  ChooseFraming(final, allowed);
  beast_ = std::make_unique<Beast>();
  auto& res = beast_->res;
  res.version(11);
  res.result(static_cast<unsigned>(status_));
  std::string_view reason = StatusText(status_);
  std::string reason_text =
      reason.empty() ? fmt::format("status code {}", status_) : std::string(reason);
  res.reason(reason_text);
  if (!header_.Has("Date")) res.set(bhttp::field::date, DateNow());
  for (const auto& [key, values] : header_) {
    // The handler's own value is not passed on; close_ and the request's version decide the field
    // below.
    if (key == "Connection") continue;
    // insert, unlike set, keeps repeated fields such as Set-Cookie on separate lines.
    for (const auto& v : values) res.insert(key, SanitizeValue(v));
  }
  if (close_) {
    res.set(bhttp::field::connection, "close");
  } else if (req_.protoMajor == 1 && req_.protoMinor == 0) {
    res.set(bhttp::field::connection, "keep-alive");
  }
  if (chunked_) res.chunked(true);
  // The head goes out together with what is buffered.
  auto& body = res.body();
  body.data = head_ || body_bytes.empty() ? nullptr : const_cast<uint8_t*>(body_bytes.data());
  body.size = head_ ? 0 : body_bytes.size();
  // A chunked body stays open even when final, because Finish writes its last chunk.
  body.more = !final || chunked_;
  // With nothing to send yet the serializer would wait for body bytes before the head,
  // so the head goes alone.
  if (!allowed || head_ || (body_bytes.empty() && body.more)) {
    boost::system::error_code ec;
    bhttp::write_header(*stream_, beast_->sr, ec);
    buf_.clear();
    if (ec) return Fail(stream_->last_error());
    return Ok();
  }
  boost::system::error_code ec;
  bhttp::write(*stream_, beast_->sr, ec);
  // Only after the write, since body.data may point into buf_.
  buf_.clear();
  // need_buffer is the expected result while `more` is set: all given bytes are out and the
  // serializer wants others.
  if (ec && ec != bhttp::error::need_buffer) return Fail(stream_->last_error());
  return Ok();
}

void ServerResponse::ChooseFraming(bool final, bool allowed) {
  // A handler may ask for chunks itself ("Transfer-Encoding: chunked"); we frame them.
  bool asked_chunked = false;
  for (const auto& v : header_.Values("Transfer-Encoding")) {
    if (AsciiLower(v).find("chunked") != std::string::npos) asked_chunked = true;
  }
  if (asked_chunked && allowed && !head_) {
    header_.Del("Transfer-Encoding");
    header_.Del("Content-Length");
    // Chunks carry their own sizes, so a declared length no longer applies.
    declared_ = -1;
    if (req_.protoMajor == 1 && req_.protoMinor == 0) {
      // HTTP/1.0 has no chunks; the closing connection marks the end instead.
      close_ = true;
    } else {
      chunked_ = true;
    }
  }
  if (allowed && declared_ < 0 && !chunked_ && !header_.Has("Transfer-Encoding")) {
    // A HEAD answer for which nothing was written gets no length, as 0 would be a claim about what
    // GET returns. Otherwise five bytes written give "Content-Length: 5".
    if (final && !(head_ && written_ == 0)) {
      declared_ = written_;
      header_.Set("Content-Length", std::to_string(written_));
    } else if (!final && !head_) {
      if (req_.protoMajor == 1 && req_.protoMinor == 0) {
        close_ = true;  // the end of the connection ends the body
      } else {
        chunked_ = true;
      }
    }
  }
  if (!allowed) header_.Del("Transfer-Encoding");
  if (header_.Has("Transfer-Encoding") && !chunked_) {
    // A handler's own framing cannot be kept apart from ours; the connection ends it.
    header_.Del("Transfer-Encoding");
    if (allowed && declared_ < 0) close_ = true;
  }
}

Status ServerResponse::FlushBuffer() {
  if (buf_.empty()) return Ok();
  // Cleared, not given away: the next small writes reuse its room.
  Status st = WriteBody(AsBytes(buf_));
  buf_.clear();
  return st;
}

Status ServerResponse::WriteBody(Bytes data) {
  if (data.empty()) return Ok();
  // Beast wrote only the head and the bytes sent with it; the rest of an unchunked body needs no
  // framing.
  if (!chunked_) {
    if (auto st = cs_->conn->Write(data); !st) return Fail(st.error());
    return Ok();
  }
  auto& body = beast_->res.body();
  // buffer_body wants a mutable pointer, but the serializer only reads through it.
  body.data = const_cast<uint8_t*>(data.data());
  body.size = data.size();
  // Each call becomes a chunk of its own, "abc" going out as "3\r\nabc\r\n", and the body stays
  // open.
  body.more = true;
  boost::system::error_code ec;
  bhttp::write(*stream_, beast_->sr, ec);
  // The bytes belong to the caller, so the serializer must not keep pointing at them.
  body.data = nullptr;
  body.size = 0;
  if (ec && ec != bhttp::error::need_buffer) return Fail(stream_->last_error());
  return Ok();
}

}  // namespace larimo::http::internal
