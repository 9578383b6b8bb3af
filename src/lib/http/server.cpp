#include "lib/http/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "base/net/accept.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/conn_stream.h"
#include "lib/http/content.h"
#include "lib/http/sniff.h"

namespace larimo::http {

const Error ErrServerClosed = NewError("http: Server closed");

namespace {

namespace bhttp = boost::beast::http;
using internal::ConnStream;

// Answer bytes buffered before the head goes out: a handler that writes less than this
// and returns gets a Content-Length instead of chunks.
constexpr size_t kResponseBufferBytes = 32 * 1024;
// Request bytes read ahead of the handler, at most.
constexpr size_t kPumpBytes = 64 * 1024;
// An unread request body is drained up to this many bytes so the connection can carry
// the next request; a longer rest closes the connection instead.
constexpr int64_t kMaxDrainBytes = 256 * 1024;
// Bodies at least this long go to a TCP peer with sendfile(2).
constexpr int64_t kSendfileMinBytes = 64 * 1024;
// A handler that has run this long gets a task that reads its connection ahead, so the
// request's context ends when the client goes away. Quicker requests never pay for one.
constexpr Duration kWatchAfter = std::chrono::milliseconds(250);
// A connection beyond the cap gets this long to take its 503, so a client that reads
// nothing cannot hold the accept loop.
constexpr Duration kRejectWriteTimeout = std::chrono::milliseconds(100);
// The first read of a keep-alive connection's next request.
constexpr size_t kFirstReadBytes = 4096;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The date of the Date header, formatted once per second per task.
std::string DateNow() {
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

std::string SanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace

// One connection: the conn, the task that reads ahead from it, and what Close needs.
struct ConnState : std::enable_shared_from_this<ConnState> {
  explicit ConnState(net::ConnPtr c) : conn(std::move(c)) {
    tcp = dynamic_cast<net::TcpConn*>(conn.get());
  }

  net::ConnPtr conn;
  net::TcpConn* tcp = nullptr;

  // Until the pump starts, the connection's own task reads it under read_mu. Once a handler
  // has run for kWatchAfter, the server starts the pump, which from then on reads the
  // connection whenever there is room, so a closed or failed connection is seen while the
  // handler runs and ends the request's context.
  std::mutex read_mu;
  bool pump_started = false;  // guarded by read_mu
  bool no_pump = false;       // guarded by read_mu: the connection is ending or taken over
  std::atomic<int64_t> handler_since{0};  // steady-clock ns; 0 outside handlers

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

  void PumpLoop() {
    std::vector<uint8_t> tmp(16 * 1024);
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return pump_stop || pending.size() - pending_off < kPumpBytes; });
        if (pump_stop) break;
      }
      auto n = conn->Read(MutableBytes(tmp.data(), tmp.size()));
      std::unique_lock<std::mutex> lock(mu);
      if (n) {
        if (pending_off > 0 && pending_off == pending.size()) {
          pending.clear();
          pending_off = 0;
        }
        pending.append(reinterpret_cast<const char*>(tmp.data()), *n);
        cv.notify_all();
        continue;
      }
      if (pump_stop) break;  // woken on purpose (Hijack)
      pump_err = n.error();
      if (cancel_request) cancel_request();
      cv.notify_all();
      break;
    }
    std::lock_guard<std::mutex> lock(mu);
    pump_exited = true;
    cv.notify_all();
  }

  // Waits for read-ahead bytes until `deadline` (none when zero).
  Result<size_t> ReadAhead(MutableBytes out, MonoTime deadline) {
    std::unique_lock<std::mutex> lock(mu);
    auto ready = [&] { return pending.size() > pending_off || pump_err || pump_exited; };
    if (deadline == MonoTime{}) {
      cv.wait(lock, ready);
    } else if (!cv.wait_until(lock, deadline, ready)) {
      return ErrTimeout;
    }
    if (pending.size() > pending_off) {
      size_t n = std::min(out.size(), pending.size() - pending_off);
      std::memcpy(out.data(), pending.data() + pending_off, n);
      pending_off += n;
      if (pending_off == pending.size()) {
        pending.clear();
        pending_off = 0;
      }
      cv.notify_all();
      return n;
    }
    return pump_err ? pump_err : ErrClosed;
  }

  void SetCancel(CancelFunc f) {
    std::lock_guard<std::mutex> lock(mu);
    cancel_request = std::move(f);
    if (cancel_request && pump_err) cancel_request();
  }

  // Starts the pump unless the connection's task is reading right now (that read sees the
  // client go by itself) or the connection is ending.
  void TryStartPump(const std::shared_ptr<ConnState>& self) {
    std::unique_lock<std::mutex> lock(read_mu, std::try_to_lock);
    if (!lock.owns_lock() || pump_started || no_pump) return;
    pump_started = true;
    Go("http-read", [self] { self->PumpLoop(); });
  }

  // Direct reads until the pump runs, then its buffer; either waits until `deadline` at
  // most (none when zero). The pump's own reads have no deadline: it also watches idle
  // requests, whose clients send nothing.
  Result<size_t> ReadConn(MutableBytes out, MonoTime deadline) {
    {
      std::lock_guard<std::mutex> lock(read_mu);
      if (!pump_started) {
        if (deadline == MonoTime{}) return conn->Read(out);
        (void)conn->SetReadDeadline(deadline);
        auto n = conn->Read(out);
        (void)conn->SetReadDeadline(MonoTime{});
        return n;
      }
    }
    return ReadAhead(out, deadline);
  }

  // Keeps the pump from starting; true when it had started.
  bool ForbidPump() {
    std::lock_guard<std::mutex> lock(read_mu);
    no_pump = true;
    return pump_started;
  }

  // Stops the pump and waits for it; the bytes it read stay in `pending`.
  void StopPump() {
    if (!ForbidPump()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pump_exited) return;
      pump_stop = true;
      cv.notify_all();
    }
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return pump_exited; });
    lock.unlock();
    (void)conn->SetReadDeadline(MonoTime{});
  }

  void CloseConn() {
    std::lock_guard<std::mutex> lock(fd_mu);
    closing = true;
    if (send_fd >= 0) ::shutdown(send_fd, SHUT_RDWR);
    (void)conn->Close();
  }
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

// A connection taken over by a handler: replays what was read ahead, then reads the
// connection itself.
class ReplayConn final : public net::Conn {
 public:
  ReplayConn(net::ConnPtr c, std::string prefix) : c_(std::move(c)), prefix_(std::move(prefix)) {}
  using Conn::Write;
  Result<size_t> Read(MutableBytes buf) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (off_ < prefix_.size()) {
        if (buf.empty()) return size_t{0};
        size_t n = std::min(buf.size(), prefix_.size() - off_);
        std::memcpy(buf.data(), prefix_.data() + off_, n);
        off_ += n;
        return n;
      }
    }
    return c_->Read(buf);
  }
  Status Write(Bytes data) override { return c_->Write(data); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  Status SetReadDeadline(MonoTime t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return c_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  net::ConnPtr c_;
  std::mutex mu_;
  std::string prefix_;
  size_t off_ = 0;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  HandlerFunc handler;
  bool keep_alives = true;
  Limits limits;
  ContextPtr ctx;
  CancelFunc cancel;
  std::mutex mu;
  bool closed = false;
  std::set<net::ListenerPtr> listeners;
  std::set<std::shared_ptr<ConnState>> conns;
  // Shared with the tasks, which let go of everything else before they call Done.
  std::shared_ptr<WaitGroup> active = std::make_shared<WaitGroup>();
  bool watching = false;  // guarded by mu
  std::shared_ptr<Signal> stop = std::make_shared<Signal>();
  std::shared_ptr<Signal> watch_done = std::make_shared<Signal>();

  void ServeOne(const std::shared_ptr<ConnState>& cs);
  // Counts a connection in, unless the server is closed or full (`*over`).
  bool Admit(const std::shared_ptr<ConnState>& cs, bool* over);
  void Leave(std::shared_ptr<ConnState> cs);
  // Starts the task that gives long-running handlers their read-ahead, once.
  void EnsureWatch();
};

void Server::State::EnsureWatch() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (watching || closed) return;
    watching = true;
  }
  // The task holds the server only while it looks at the connections, and Close waits
  // for it to end, so it never outlives what it uses.
  Go("http-watch", [weak = weak_from_this(), stop = stop, done = watch_done] {
    while (!stop->WaitFor(kWatchAfter)) {
      std::vector<std::shared_ptr<ConnState>> due;
      {
        auto s = weak.lock();
        if (!s) break;
        int64_t now = NowNanos();
        std::lock_guard<std::mutex> lock(s->mu);
        for (const auto& cs : s->conns) {
          int64_t since = cs->handler_since.load();
          if (since != 0 && now - since >= kWatchAfter.count()) due.push_back(cs);
        }
      }
      for (const auto& cs : due) cs->TryStartPump(cs);
    }
    done->Set();
  });
}

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of a request being served, read through the parser.
class ServerBody final : public Body {
 public:
  ServerBody(Parser* parser, boost::beast::flat_buffer* buf, ConnStream* stream, PumpReader* pump,
             Duration stall, net::Conn* conn, bool expect_continue, CancelFunc cancel)
      : parser_(parser),
        buf_(buf),
        stream_(stream),
        pump_(pump),
        stall_(stall),
        conn_(conn),
        expect_continue_(expect_continue),
        cancel_(std::move(cancel)) {
    done_ = parser_->is_done();
  }

  Result<size_t> Read(MutableBytes out) override {
    if (err_) return err_;
    if (done_) return ErrEOF;
    if (out.empty()) return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (auto st = conn_->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")); !st) {
        return Fail(st.error());
      }
    }
    while (true) {
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      pump_->SetDeadline(net::DeadlineIn(stall_));
      bhttp::read_some(*stream_, *buf_, *parser_, ec);
      pump_->SetDeadline(MonoTime{});
      size_t got = out.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (got > 0) {
          pending_err_ = true;
        } else {
          Error e =
              stream_->last_error() ? stream_->last_error() : Errorf("http: {}", ec.message());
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

  // Ends the body's use of the connection: the handler's exchange is over.
  void Detach() {
    if (!err_) err_ = NewError("http: invalid Read on closed Body");
    cancel_ = nullptr;
  }

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  // True when the client waits for "100 Continue" before sending the body.
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_; }

 private:
  Error Fail(Error e) {
    err_ = e;
    if (cancel_) cancel_();
    return e;
  }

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

class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(ConnState* cs, ConnStream* stream, boost::beast::flat_buffer* rbuf,
                 const Request& req, CancelFunc cancel, bool close)
      : cs_(cs),
        stream_(stream),
        rbuf_(rbuf),
        req_(req),
        cancel_(std::move(cancel)),
        close_(close) {
    head_ = req.method == "HEAD";
  }

  using ResponseWriter::Write;
  Header& Headers() override { return header_; }
  int StatusCode() const override { return status_; }

  void WriteHeader(int status) override {
    if (hijacked_ || status_ != 0) return;
    if (status < 100 || status > 999) status = kStatusInternalServerError;
    // An informational answer other than 101 is sent at once and the real one follows.
    if (status >= 100 && status < 200 && status != 101) {
      (void)cs_->conn->Write(fmt::format("HTTP/1.1 {} {}\r\n\r\n", status, StatusText(status)));
      return;
    }
    status_ = status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  Status Write(Bytes data) override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (status_ == 0) WriteHeader(kStatusOK);
    if (!BodyAllowed(status_)) return ErrBodyNotAllowed;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return NewError("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return Ok();
    if (buf_.size() + data.size() <= kResponseBufferBytes) {
      buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Ok();
    }
    if (!committed_) {
      buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Commit(false);
    }
    LARIMO_RETURN_IF_ERROR(FlushBuffer());
    if (data.size() >= kResponseBufferBytes) return WriteBody(data);
    buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }

  Status Flush() override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (status_ == 0) WriteHeader(kStatusOK);
    if (!committed_) return Commit(false);
    return FlushBuffer();
  }

  Status SendFile(File& file, int64_t offset, int64_t length) override {
    if (hijacked_) return ErrHijacked;
    if (err_) return err_;
    if (status_ == 0) WriteHeader(kStatusOK);
    if (head_ || !BodyAllowed(status_) || length < kSendfileMinBytes || file.Fd() < 0 ||
        cs_->tcp == nullptr || declared_ < 0 || written_ + length > declared_) {
      return ResponseWriter::SendFile(file, offset, length);
    }
    LARIMO_RETURN_IF_ERROR(Flush());
    int sock;
    {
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
      ssize_t n = ::sendfile(sock, file.Fd(), &off, chunk);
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
      cs_->send_fd = -1;
      ::close(sock);
    }
    written_ += length - left;
    if (err) return Fail(err);
    return Ok();
  }

  Result<net::ConnPtr> Hijack() override {
    if (hijacked_) return ErrHijacked;
    if (committed_) LARIMO_RETURN_IF_ERROR(FlushBuffer());
    hijacked_ = true;
    cs_->StopPump();
    // Bytes read ahead of the parser come first, then those the pump still holds.
    std::string prefix(static_cast<const char*>(rbuf_->data().data()), rbuf_->data().size());
    rbuf_->consume(rbuf_->size());
    {
      std::lock_guard<std::mutex> lock(cs_->mu);
      prefix.append(cs_->pending, cs_->pending_off, std::string::npos);
      cs_->pending.clear();
      cs_->pending_off = 0;
    }
    return net::ConnPtr(std::make_shared<ReplayConn>(cs_->conn, std::move(prefix)));
  }

  // Completes the answer after the handler returned. False when the connection cannot
  // carry another exchange.
  bool Finish() {
    if (hijacked_) return false;
    if (status_ == 0) WriteHeader(kStatusOK);
    if (!committed_) {
      if (!Commit(true)) return false;
    } else if (!FlushBuffer()) {
      return false;
    }
    if (chunked_) {
      beast_->res.body().data = nullptr;
      beast_->res.body().size = 0;
      beast_->res.body().more = false;
      boost::system::error_code ec;
      bhttp::write(*stream_, beast_->sr, ec);
      if (ec && ec != bhttp::error::need_buffer) {
        (void)Fail(stream_->last_error());
        return false;
      }
    }
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(status_)) {
      return false;  // the peer waits for bytes that never come
    }
    return !close_ && !err_;
  }

  bool hijacked() const { return hijacked_; }
  void set_close() { close_ = true; }
  bool committed() const { return committed_; }

 private:
  struct Beast {
    bhttp::response<bhttp::buffer_body> res;
    bhttp::response_serializer<bhttp::buffer_body> sr{res};
  };

  Error Fail(Error e) {
    if (!err_) err_ = e ? e : NewError("http: write failed");
    if (cancel_) cancel_();
    return err_;
  }

  Status Commit(bool final) {
    // Beast refuses some values (a field over 64 KiB) by throwing; that must not reach the
    // connection's task.
    try {
      return CommitOrThrow(final);
    } catch (const std::exception& e) {
      return Fail(Errorf("http: writing the answer's head: {}", e.what()));
    }
  }

  Status CommitOrThrow(bool final) {
    committed_ = true;
    bool allowed = BodyAllowed(status_);
    if (allowed && !header_.Has("Content-Type") && !buf_.empty() &&
        header_.Get("Content-Encoding").empty()) {
      header_.Set("Content-Type", DetectContentType(AsBytes(buf_)));
    }
    // A handler may ask for chunks itself ("Transfer-Encoding: chunked"); we frame them.
    bool asked_chunked = false;
    for (const auto& v : header_.Values("Transfer-Encoding")) {
      std::string lower = v;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("chunked") != std::string::npos) asked_chunked = true;
    }
    if (asked_chunked && allowed && !head_) {
      header_.Del("Transfer-Encoding");
      header_.Del("Content-Length");
      declared_ = -1;
      if (req_.protoMajor == 1 && req_.protoMinor == 0) {
        close_ = true;
      } else {
        chunked_ = true;
      }
    }
    if (allowed && declared_ < 0 && !chunked_ && !header_.Has("Transfer-Encoding")) {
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
      if (key == "Connection") continue;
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
    body.data = head_ || buf_.empty() ? nullptr : buf_.data();
    body.size = head_ ? 0 : buf_.size();
    body.more = !final || chunked_;
    // With nothing to send yet the serializer would wait for body bytes before the head,
    // so the head goes alone.
    if (!allowed || head_ || (buf_.empty() && body.more)) {
      boost::system::error_code ec;
      bhttp::write_header(*stream_, beast_->sr, ec);
      buf_.clear();
      if (ec) return Fail(stream_->last_error());
      return Ok();
    }
    boost::system::error_code ec;
    bhttp::write(*stream_, beast_->sr, ec);
    buf_.clear();
    if (ec && ec != bhttp::error::need_buffer) return Fail(stream_->last_error());
    return Ok();
  }

  Status FlushBuffer() {
    if (buf_.empty()) return Ok();
    std::string data;
    data.swap(buf_);
    return WriteBody(AsBytes(data));
  }

  Status WriteBody(Bytes data) {
    if (data.empty()) return Ok();
    if (!chunked_) {
      if (auto st = cs_->conn->Write(data); !st) return Fail(st.error());
      return Ok();
    }
    auto& body = beast_->res.body();
    body.data = const_cast<uint8_t*>(data.data());
    body.size = data.size();
    body.more = true;
    boost::system::error_code ec;
    bhttp::write(*stream_, beast_->sr, ec);
    body.data = nullptr;
    body.size = 0;
    if (ec && ec != bhttp::error::need_buffer) return Fail(stream_->last_error());
    return Ok();
  }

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

// A bare error answer for a request that could not be read, then the connection ends.
void WriteBadRequest(net::Conn& conn, int code, std::string_view text) {
  (void)conn.Write(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      code, StatusText(code), text));
}

// Fills `r` from a parsed head. False (with `bad`) when the target cannot be used.
bool BuildRequest(const bhttp::request<bhttp::buffer_body>& m, Request* r, std::string* bad) {
  r->method = std::string(m.method_string());
  std::string_view target(m.target().data(), m.target().size());
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::string_view rest = target.substr(target.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!target.empty() && target.front() == '?') {
      *bad = "invalid request target";
      return false;
    }
  }
  if (target == "*") {
    r->rawPath = r->path = "*";
  } else {
    if (target.empty() || target.front() != '/') {
      *bad = "invalid request target";
      return false;
    }
    size_t q = target.find('?');
    std::string_view p = target.substr(0, q);
    if (q != std::string_view::npos) r->rawQuery = std::string(target.substr(q + 1));
    auto decoded = PathUnescape(p);
    if (!decoded) {
      *bad = decoded.error().message();
      return false;
    }
    r->path = std::move(*decoded);
    r->rawPath = std::string(p);
  }
  r->protoMajor = static_cast<int>(m.version() / 10);
  r->protoMinor = static_cast<int>(m.version() % 10);
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (f.name() == bhttp::field::host) {
      if (r->host.empty()) r->host = std::string(value);
      continue;
    }
    r->header.Add(name, std::string(value));
  }
  r->close = !m.keep_alive();
  return true;
}

}  // namespace

void Server::State::ServeOne(const std::shared_ptr<ConnState>& cs) {
  if (cs->tcp) (void)cs->tcp->SetNoDelay(true);
  auto [conn_ctx, conn_cancel] = WithCancel(ctx);
  EnsureWatch();

  PumpReader pump(cs.get());
  ConnStream stream(&pump, cs->conn.get());
  boost::beast::flat_buffer buf;
  bool hijacked = false;
  std::string remote = cs->conn->RemoteAddr();

  for (bool first = true;; first = false) {
    if (!first && buf.size() == 0) {
      // Between requests the connection may idle, but not for ever.
      pump.SetDeadline(net::DeadlineIn(limits.idle));
      auto space = buf.prepare(kFirstReadBytes);
      auto n = pump.Read(MutableBytes(static_cast<uint8_t*>(space.data()), space.size()));
      if (!n) break;
      buf.commit(*n);
    }
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    pump.SetDeadline(net::DeadlineIn(limits.readHeader));
    bhttp::read_header(stream, buf, parser, ec);
    pump.SetDeadline(MonoTime{});
    if (ec) {
      if (ec == bhttp::error::end_of_stream || Is(stream.last_error(), ErrEOF) ||
          stream.last_error()) {
        if (ec == bhttp::error::header_limit) {
          WriteBadRequest(*cs->conn, kStatusRequestHeaderFieldsTooLarge,
                          "431 Request Header Fields Too Large");
        }
        break;
      }
      if (ec == bhttp::error::header_limit) {
        WriteBadRequest(*cs->conn, kStatusRequestHeaderFieldsTooLarge,
                        "431 Request Header Fields Too Large");
      } else {
        WriteBadRequest(*cs->conn, kStatusBadRequest, "400 Bad Request");
      }
      break;
    }

    Request req;
    std::string bad;
    if (!BuildRequest(parser.get(), &req, &bad)) {
      WriteBadRequest(*cs->conn, kStatusBadRequest, "400 Bad Request: " + bad);
      break;
    }
    req.remoteAddr = remote;
    if (parser.content_length()) {
      req.contentLength = static_cast<int64_t>(*parser.content_length());
    } else if (parser.chunked()) {
      req.contentLength = -1;
    } else {
      req.contentLength = 0;
    }
    std::string expect = req.header.Get("Expect");
    bool expect_continue = false;
    for (char& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (expect == "100-continue" && req.protoMinor >= 1 && !parser.is_done()) {
      expect_continue = true;
    }

    auto [req_ctx, req_cancel] = WithCancel(conn_ctx);
    req.ctx = req_ctx;
    cs->SetCancel(req_cancel);
    auto body = std::make_shared<ServerBody>(&parser, &buf, &stream, &pump, limits.bodyStall,
                                             cs->conn.get(), expect_continue, req_cancel);
    req.body = body;

    bool close = req.close || !keep_alives;
    ServerResponse w(cs.get(), &stream, &buf, req, req_cancel, close);
    Request handler_req = req;
    cs->handler_since.store(NowNanos());
    handler(w, handler_req);
    cs->handler_since.store(0);

    if (w.hijacked()) {
      hijacked = true;
      body->Detach();
      cs->SetCancel(nullptr);
      break;
    }
    // Drain what the handler left of the body, within bounds, to keep the connection.
    if (!body->done() && !body->failed()) {
      if (body->awaiting_continue()) {
        w.set_close();
      } else {
        uint8_t scratch[16 * 1024];
        int64_t drained = 0;
        while (drained <= kMaxDrainBytes) {
          auto n = body->Read(MutableBytes(scratch, sizeof(scratch)));
          if (!n) break;
          drained += static_cast<int64_t>(*n);
        }
        if (!body->done()) w.set_close();
      }
    }
    bool keep = w.Finish() && body->done();
    body->Detach();
    cs->SetCancel(nullptr);
    req_cancel();
    if (!keep) break;
  }
  conn_cancel();
  if (!hijacked) {
    bool pumping = cs->ForbidPump();
    cs->CloseConn();
    if (pumping) {
      std::unique_lock<std::mutex> lock(cs->mu);
      cs->cv.wait(lock, [&] { return cs->pump_exited; });
    }
  }
}

Server::Server(HandlerFunc handler) : s_(std::make_shared<State>()) {
  s_->handler = std::move(handler);
  auto [ctx, cancel] = WithCancel(Context::Background());
  s_->ctx = ctx;
  s_->cancel = cancel;
}

Server::~Server() { (void)Close(); }

void Server::SetKeepAlivesEnabled(bool on) { s_->keep_alives = on; }

void Server::SetLimits(const Limits& limits) { s_->limits = limits; }

namespace {

// A connection beyond the cap: a short answer, if the client takes it at once, and the end.
void Reject(net::Conn& conn) {
  (void)conn.SetWriteDeadline(net::DeadlineIn(kRejectWriteTimeout));
  WriteBadRequest(conn, kStatusServiceUnavailable, "503 Service Unavailable");
  (void)conn.Close();
}

}  // namespace

bool Server::State::Admit(const std::shared_ptr<ConnState>& cs, bool* over) {
  std::lock_guard<std::mutex> lock(mu);
  if (closed) return false;
  if (conns.size() >= limits.maxConns) {
    *over = true;
    return false;
  }
  conns.insert(cs);
  active->Add();
  return true;
}

void Server::State::Leave(std::shared_ptr<ConnState> cs) {
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(cs);
}

Status Server::Serve(net::ListenerPtr l) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) {
      (void)l->Close();
      return ErrServerClosed;
    }
    s_->listeners.insert(l);
  }
  Error err;
  for (net::AcceptRetry retry;;) {
    auto c = l->Accept();
    if (!c) {
      if (retry.Wait(c.error(), s_->stop.get()) && !s_->stop->IsSet()) continue;
      err = c.error();
      break;
    }
    retry.Reset();
    auto cs = std::make_shared<ConnState>(std::move(*c));
    bool over = false;
    if (!s_->Admit(cs, &over)) {
      if (!over) {
        (void)cs->conn->Close();
        break;
      }
      Reject(*cs->conn);
      continue;
    }
    Go("http-conn", [s = s_, cs]() mutable {
      s->ServeOne(cs);
      s->Leave(std::move(cs));
      // Nothing of the server is held once WaitIdle can see this connection gone.
      std::shared_ptr<WaitGroup> active = s->active;
      s.reset();
      active->Done();
    });
  }
  (void)l->Close();
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->listeners.erase(l);
  if (s_->closed) return ErrServerClosed;
  return err;
}

void Server::ServeConn(net::ConnPtr conn) {
  auto cs = std::make_shared<ConnState>(std::move(conn));
  bool over = false;
  if (!s_->Admit(cs, &over)) {
    if (over) {
      Reject(*cs->conn);
    } else {
      (void)cs->conn->Close();
    }
    return;
  }
  s_->ServeOne(cs);
  s_->Leave(std::move(cs));
  s_->active->Done();
}

Status Server::Close() {
  std::set<net::ListenerPtr> listeners;
  std::set<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return Ok();
    s_->closed = true;
    listeners = s_->listeners;
    conns = s_->conns;
  }
  s_->cancel();
  s_->stop->Set();
  for (const auto& l : listeners) (void)l->Close();
  for (const auto& c : conns) c->CloseConn();
  conns.clear();
  bool watching;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    watching = s_->watching;
  }
  if (watching) s_->watch_done->Wait();
  return Ok();
}

bool Server::WaitIdle(Duration limit) { return s_->active->WaitFor(limit); }

}  // namespace larimo::http
