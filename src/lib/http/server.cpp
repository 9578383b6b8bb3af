#include "lib/http/server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/net/accept.h"
#include "base/task.h"
#include "lib/http/conn_stream.h"
#include "lib/http/server_exchange.h"

namespace larimo::http {

const Error& ErrServerClosed = *new Error(NewError("http: Server closed"));

namespace {

namespace bhttp = boost::beast::http;
using internal::ConnState;
using internal::ConnStream;
using internal::Parser;
using internal::PumpReader;
using internal::ServerBody;
using internal::ServerResponse;

// An unread request body is drained up to this many bytes so the connection can carry
// the next request; a longer rest closes the connection instead.
constexpr int64_t kMaxDrainBytes = 256 * 1024;
// A handler that has run this long gets a task that reads its connection ahead, so the
// request's context ends when the client goes away. Quicker requests never pay for one.
constexpr Duration kWatchAfter = std::chrono::milliseconds(250);
// A connection beyond the cap gets this long to take its 503, so a client that reads
// nothing cannot hold the accept loop.
constexpr Duration kRejectWriteTimeout = std::chrono::milliseconds(100);
// The first read of a keep-alive connection's next request.
constexpr size_t kFirstReadBytes = 4096;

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

// What the serve loop keeps for one connection across its requests.
struct Exchange {
  explicit Exchange(ConnState* cs) : pump(cs), stream(&pump, cs->conn.get()) {}
  PumpReader pump;
  ConnStream stream;
  boost::beast::flat_buffer buf;
};

// Reads the next request head into `parser`. False when the connection ends instead
// (after an error answer when the head was bad).
bool ReadHead(ConnState& cs, Exchange& ex, Parser& parser, bool first, const Limits& limits) {
  if (!first && ex.buf.size() == 0) {
    // Between requests the connection may idle, but not for ever.
    ex.pump.SetDeadline(net::DeadlineIn(limits.idle));
    auto space = ex.buf.prepare(kFirstReadBytes);
    auto n = ex.pump.Read(MutableBytes(static_cast<uint8_t*>(space.data()), space.size()));
    if (!n) return false;
    ex.buf.commit(*n);
  }
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  ex.pump.SetDeadline(net::DeadlineIn(limits.readHeader));
  bhttp::read_header(ex.stream, ex.buf, parser, ec);
  ex.pump.SetDeadline(MonoTime{});
  if (!ec) return true;
  if (ec == bhttp::error::header_limit) {
    WriteBadRequest(*cs.conn, kStatusRequestHeaderFieldsTooLarge,
                    "431 Request Header Fields Too Large");
  } else if (ec != bhttp::error::end_of_stream && !ex.stream.last_error()) {
    WriteBadRequest(*cs.conn, kStatusBadRequest, "400 Bad Request");
  }
  return false;
}

// Fills `req` from a parsed head. False when the connection ends instead.
bool PrepareRequest(ConnState& cs, const Parser& parser, Request* req, bool* expect_continue) {
  std::string bad;
  if (!BuildRequest(parser.get(), req, &bad)) {
    WriteBadRequest(*cs.conn, kStatusBadRequest, "400 Bad Request: " + bad);
    return false;
  }
  if (parser.content_length()) {
    req->contentLength = static_cast<int64_t>(*parser.content_length());
  } else if (parser.chunked()) {
    req->contentLength = -1;
  } else {
    req->contentLength = 0;
  }
  std::string expect = AsciiLower(req->header.Get("Expect"));
  *expect_continue = expect == "100-continue" && req->protoMinor >= 1 && !parser.is_done();
  return true;
}

// Reads what the handler left of the body, within bounds, so the connection can carry the
// next request; asks for the connection's end when that is not possible.
void DrainBody(ServerBody& body, ServerResponse& w) {
  if (body.done() || body.failed()) return;
  if (body.awaiting_continue()) {
    w.set_close();
    return;
  }
  uint8_t scratch[16 * 1024];
  int64_t drained = 0;
  while (drained <= kMaxDrainBytes) {
    auto n = body.Read(MutableBytes(scratch, sizeof(scratch)));
    if (!n) break;
    drained += static_cast<int64_t>(*n);
  }
  if (!body.done()) w.set_close();
}

}  // namespace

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

  enum class Outcome { kNext, kEnd, kHijacked };

  void ServeOne(const std::shared_ptr<ConnState>& cs);
  Outcome ServeRequest(ConnState& cs, Exchange& ex, Parser& parser, const ContextPtr& conn_ctx,
                       const std::string& remote);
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
        int64_t now = internal::NowNanos();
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

// One request on `cs`: the handler's run and the end of its answer.
Server::State::Outcome Server::State::ServeRequest(ConnState& cs, Exchange& ex, Parser& parser,
                                                   const ContextPtr& conn_ctx,
                                                   const std::string& remote) {
  Request req;
  bool expect_continue = false;
  if (!PrepareRequest(cs, parser, &req, &expect_continue)) return Outcome::kEnd;
  req.remoteAddr = remote;
  auto [req_ctx, req_cancel] = WithCancel(conn_ctx);
  req.ctx = req_ctx;
  cs.SetCancel(req_cancel);
  auto body = std::make_shared<ServerBody>(&parser, &ex.buf, &ex.stream, &ex.pump, limits.bodyStall,
                                           cs.conn.get(), expect_continue, req_cancel);
  req.body = body;

  ServerResponse w(&cs, &ex.stream, &ex.buf, req, req_cancel, req.close || !keep_alives);
  Request handler_req = req;
  cs.handler_since.store(internal::NowNanos());
  handler(w, handler_req);
  cs.handler_since.store(0);

  Outcome out = Outcome::kHijacked;
  if (!w.hijacked()) {
    DrainBody(*body, w);
    out = w.Finish() && body->done() ? Outcome::kNext : Outcome::kEnd;
  }
  body->Detach();
  cs.SetCancel(nullptr);
  req_cancel();
  return out;
}

void Server::State::ServeOne(const std::shared_ptr<ConnState>& cs) {
  if (cs->tcp) (void)cs->tcp->SetNoDelay(true);
  auto [conn_ctx, conn_cancel] = WithCancel(ctx);
  EnsureWatch();

  Exchange ex(cs.get());
  if (!cs->unread.empty()) {
    auto space = ex.buf.prepare(cs->unread.size());
    std::memcpy(space.data(), cs->unread.data(), cs->unread.size());
    ex.buf.commit(cs->unread.size());
    cs->unread.clear();
  }
  std::string remote = cs->conn->RemoteAddr();
  Outcome out = Outcome::kNext;
  for (bool first = true; out == Outcome::kNext; first = false) {
    Parser parser;
    if (!ReadHead(*cs, ex, parser, first, limits)) break;
    out = ServeRequest(*cs, ex, parser, conn_ctx, remote);
  }
  conn_cancel();
  if (out != Outcome::kHijacked) {
    bool pumping = cs->ForbidPump();
    cs->CloseConn();
    if (pumping) cs->WaitPumpExit();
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
