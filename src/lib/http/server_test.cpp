#include "lib/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/net/accept.h"
#include "base/net/pipe.h"
#include "base/net/replay.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/client.h"
#include "lib/http/content.h"

namespace larimo::http {
namespace {

// A server and a way to reach it, over an in-memory pipe or over loopback TCP.
class Transport {
 public:
  Transport(bool tcp, HandlerFunc handler, const Limits& limits = {})
      : tcp_(tcp), server_(std::move(handler)) {
    server_.SetLimits(limits);
    if (tcp_) {
      auto l = net::ListenTCP("127.0.0.1:0");
      EXPECT_TRUE(l.ok());
      listener_ = *l;
      addr_ = (*l)->Addr();
      Go("test-serve", [this] { (void)server_.Serve(listener_); });
    }
  }
  ~Transport() {
    (void)server_.Close();
    EXPECT_TRUE(server_.WaitIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
  }
  net::ConnPtr Dial() {
    if (tcp_) {
      auto c = net::DialTCP(addr_, std::chrono::seconds(5));
      EXPECT_TRUE(c.ok());
      return *c;
    }
    auto [client, server_end] = net::Pipe();
    Go("test-conn", [this, s = server_end] { server_.ServeConn(s); });
    return client;
  }
  Server& server() { return server_; }

 private:
  bool tcp_;
  Server server_;
  net::ListenerPtr listener_;
  std::string addr_;
};

std::string ReadBody(Response& resp) {
  StringWriter w;
  auto n = Copy(w, *resp.body);
  EXPECT_TRUE(n.ok()) << n.error().message();
  return w.out;
}

// Reads raw bytes until `marker` shows up or the connection ends.
std::string ReadUntil(net::Conn& c, std::string_view marker) {
  std::string got;
  uint8_t buf[4096];
  while (got.find(marker) == std::string::npos) {
    auto n = c.Read(MutableBytes(buf, sizeof(buf)));
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

void Echo(ResponseWriter& w, Request& r) {
  StringWriter body;
  auto n = Copy(body, *r.body);
  if (!n) {
    WriteError(w, n.error().message(), 400);
    return;
  }
  w.Headers().Set("X-Method", r.method);
  w.Headers().Set("X-Path", r.path);
  w.Headers().Set("X-Q", r.QueryFirst("q"));
  w.Headers().Set("X-Cookie", r.CookieValue("sessionid").value_or("-"));
  w.Headers().Set("X-Remote-Set", r.remoteAddr.empty() ? "no" : "yes");
  w.Headers().Set("X-Length", std::to_string(r.contentLength));
  (void)w.Write(body.out);
}

class ServerTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServerTest, SameHandlerAnswersOnEveryTransport) {
  Transport t(GetParam(), Echo);
  auto c = t.Dial();
  auto req = NewRequest("POST", "/a%20b/c?q=1&q=2", NewStringBody("payload"));
  ASSERT_TRUE(req.ok());
  req->host = "example";
  req->contentLength = 7;
  req->header.Add("Cookie", "x=1; sessionid=s1");
  ASSERT_TRUE(WriteRequest(*c, *req).ok());
  auto resp = ReadResponse(c, "POST");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(ReadBody(*resp), "payload");
  EXPECT_EQ(resp->header.Get("X-Path"), "/a b/c");
  EXPECT_EQ(resp->header.Get("X-Q"), "1");
  EXPECT_EQ(resp->header.Get("X-Cookie"), "s1");
  EXPECT_EQ(resp->header.Get("X-Remote-Set"), "yes");
  EXPECT_EQ(resp->header.Get("Content-Length"), "7");
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; charset=utf-8");

  // The same connection carries the next request, this one with a chunked body.
  auto req2 = NewRequest("PUT", "/x", NewStringBody(std::string(100000, 'z')));
  req2->host = "example";
  ASSERT_TRUE(WriteRequest(*c, *req2).ok());
  auto resp2 = ReadResponse(c, "PUT");
  ASSERT_TRUE(resp2.ok()) << resp2.error().message();
  EXPECT_EQ(resp2->header.Get("X-Length"), "-1");
  EXPECT_EQ(ReadBody(*resp2).size(), 100000u);
  // A long answer without a declared length goes chunked.
  EXPECT_EQ(resp2->header.Get("Transfer-Encoding"), "chunked");
  (void)c->Close();
}

TEST_P(ServerTest, HandlerAskingForChunksGetsThem) {
  Transport t(GetParam(), [](ResponseWriter& w, Request&) {
    w.Headers().Set("Transfer-Encoding", "chunked");
    w.WriteHeader(200);
    (void)w.Write("abc");
  });
  auto c = t.Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  std::string got = ReadUntil(*c, "0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n3\r\nabc\r\n0\r\n\r\n")) << got;
}

TEST_P(ServerTest, KeepAlivesOffEndsTheConnection) {
  Transport t(GetParam(), Echo);
  t.server().SetKeepAlivesEnabled(false);
  auto c = t.Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  std::string got = ReadUntil(*c, "\r\n\r\n\r\n");  // never there: reads to the end
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

TEST_P(ServerTest, HeadCarriesLengthButNoBody) {
  Transport t(GetParam(), [](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  auto c = t.Dial();
  ASSERT_TRUE(c->Write(std::string_view(
                           "HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"))
                  .ok());
  std::string got = ReadUntil(*c, "hello");
  // HEAD's answer has no body, so the only "hello" ends the GET's answer that follows.
  size_t second = got.find("HTTP/1.1 200 OK", 1);
  ASSERT_NE(second, std::string::npos) << got;
  std::string head = got.substr(0, second);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
}

TEST_P(ServerTest, AnswersExpectContinueWhenTheBodyIsRead) {
  Transport t(GetParam(), Echo);
  auto c = t.Dial();
  ASSERT_TRUE(
      c
          ->Write(std::string_view(
              "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"))
          .ok());
  std::string got = ReadUntil(*c, "\r\n\r\n");
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Write(std::string_view("data")).ok());
  got = ReadUntil(*c, "data");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

TEST_P(ServerTest, RefusesBadAndOversizedHeads) {
  Transport t(GetParam(), Echo);
  auto c = t.Dial();
  ASSERT_TRUE(c->Write(std::string_view("GARBAGE\r\n\r\n")).ok());
  EXPECT_TRUE(ReadUntil(*c, "\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  auto c2 = t.Dial();
  std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n";
  (void)c2->Write(big);
  EXPECT_TRUE(ReadUntil(*c2, "\r\n\r\n").starts_with("HTTP/1.1 431 "));
  auto c3 = t.Dial();
  ASSERT_TRUE(c3->Write(std::string_view("GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  EXPECT_TRUE(ReadUntil(*c3, "\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_P(ServerTest, HijackHandsOverTheConnectionWithReadAheadBytes) {
  Transport t(GetParam(), [](ResponseWriter& w, Request&) {
    auto c = w.Hijack();
    ASSERT_TRUE(c.ok());
    uint8_t buf[5];
    ASSERT_TRUE(ReadFull(**c, MutableBytes(buf, 5)).ok());
    (void)(*c)->Write(std::string_view("raw:"));
    (void)(*c)->Write(Bytes(buf, 5));
    (void)(*c)->Close();
  });
  auto c = t.Dial();
  ASSERT_TRUE(c->Write(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\nextra")).ok());
  EXPECT_EQ(ReadUntil(*c, "\n\n\n"), "raw:extra");
}

TEST_P(ServerTest, ClientLeavingEndsTheRequestContext) {
  Signal reading_body, idle_started, body_ctx_done, idle_ctx_done;
  Transport t(GetParam(), [&](ResponseWriter&, Request& r) {
    if (r.path == "/upload") {
      uint8_t buf[10];
      (void)r.body->Read(MutableBytes(buf, sizeof(buf)));
      reading_body.Set();
      while (r.body->Read(MutableBytes(buf, sizeof(buf))).ok()) {
      }
      if (r.Context()->Done().WaitFor(std::chrono::seconds(5))) body_ctx_done.Set();
    } else {
      idle_started.Set();  // never reads nor writes: only the read-ahead sees the client go
      if (r.Context()->Done().WaitFor(std::chrono::seconds(5))) idle_ctx_done.Set();
    }
  });
  auto c = t.Dial();
  ASSERT_TRUE(
      c->Write(std::string_view(
                   "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n0123456789abc"))
          .ok());
  ASSERT_TRUE(reading_body.WaitFor(std::chrono::seconds(5)));
  (void)c->Close();
  EXPECT_TRUE(body_ctx_done.WaitFor(std::chrono::seconds(5)));

  auto c2 = t.Dial();
  ASSERT_TRUE(c2->Write(std::string_view("GET /idle HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  ASSERT_TRUE(idle_started.WaitFor(std::chrono::seconds(5)));
  (void)c2->Close();
  EXPECT_TRUE(idle_ctx_done.WaitFor(std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

// Limits shortened so that clients holding the server are seen to be cut within a test.
constexpr Duration kShort = std::chrono::milliseconds(200);

Limits ShortLimits() {
  Limits l;
  l.readHeader = kShort;
  l.bodyStall = kShort;
  l.idle = kShort;
  return l;
}

// Reads until the server ends the connection (true) or the client's own limit passes.
bool ReadToEnd(net::Conn& c, std::string* got) {
  (void)c.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  uint8_t buf[4096];
  while (true) {
    auto n = c.Read(MutableBytes(buf, sizeof(buf)));
    if (!n) return !Is(n.error(), ErrTimeout);
    got->append(reinterpret_cast<char*>(buf), *n);
  }
}

std::string Get(const net::ConnPtr& c, std::string_view path) {
  auto req = NewRequest("GET", std::string(path), nullptr);
  EXPECT_TRUE(req.ok());
  req->host = "h";
  EXPECT_TRUE(WriteRequest(*c, *req).ok());
  (void)c->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  auto resp = ReadResponse(c, "GET");
  if (!resp.ok()) return resp.error().message();
  return std::to_string(resp->status) + " " + ReadBody(*resp);
}

// Clients that hold a connection without using it are cut once their limit passes, while
// a client that behaves is answered all along.
TEST(ServerLimits, ClientsHoldingAConnectionAreCut) {
  Transport t(true, Echo, ShortLimits());
  struct Case {
    const char* name;
    std::string send;
    std::string answer;  // what comes before the end
  };
  const Case cases[] = {
      {"connects and sends nothing", "", ""},
      {"half a request head", "GET / HTTP/1.1\r\nHost: h\r\n", ""},
      {"a body that stops", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123",
       "HTTP/1.1 400 "},
      {"idles after its answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  // Taken before the first dial: each limit runs from its connection's start, which under
  // load may come well before the last dial returns.
  MonoTime sent = std::chrono::steady_clock::now();
  std::vector<net::ConnPtr> held;
  for (const Case& c : cases) {
    held.push_back(t.Dial());
    if (!c.send.empty()) {
      ASSERT_TRUE(held.back()->Write(c.send).ok());
    }
  }
  auto good = t.Dial();
  EXPECT_EQ(Get(good, "/fine"), "200 ");
  for (size_t i = 0; i < held.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    std::string got;
    EXPECT_TRUE(ReadToEnd(*held[i], &got)) << "still open";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kShort) << "cut before its limit";
    EXPECT_TRUE(got.starts_with(cases[i].answer)) << got;
  }
}

// The limits bound waits for the client only: a slow handler, a body read late, and the
// next request on the same connection all go through.
TEST(ServerLimits, WellBehavedClientsSeeNoDifference) {
  Transport t(
      true,
      [](ResponseWriter& w, Request& r) {
        Signal never;
        (void)never.WaitFor(3 * kShort);  // the handler takes longer than every limit
        StringWriter body;
        auto n = Copy(body, *r.body);
        (void)w.Write(n.ok() ? "read " + std::to_string(body.out.size()) : n.error().message());
      },
      ShortLimits());
  auto c = t.Dial();
  ASSERT_TRUE(
      c->Write(std::string_view("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"))
          .ok());
  EXPECT_TRUE(ReadUntil(*c, "read 5").ends_with("\r\n\r\nread 5"));
  EXPECT_EQ(Get(c, "/b"), "200 read 0");
}

// Beyond the cap a connection gets 503 and is closed; once the others leave, new ones are
// served again.
TEST(ServerLimits, ConnectionsBeyondTheCapGet503) {
  Limits limits;
  limits.maxConns = 2;
  std::atomic<int> holding{0};
  Signal both_held, release;
  Transport t(
      true,
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          if (++holding == 2) both_held.Set();
          (void)release.WaitFor(std::chrono::seconds(5));
        }
        (void)w.Write("ok");
      },
      limits);
  auto a = t.Dial();
  auto b = t.Dial();
  ASSERT_TRUE(a->Write(std::string_view("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  ASSERT_TRUE(b->Write(std::string_view("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n")).ok());
  ASSERT_TRUE(both_held.WaitFor(std::chrono::seconds(5)));
  auto over = t.Dial();
  std::string got;
  EXPECT_TRUE(ReadToEnd(*over, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  release.Set();
  EXPECT_TRUE(ReadUntil(*a, "ok").ends_with("ok"));
  EXPECT_TRUE(ReadUntil(*b, "ok").ends_with("ok"));
  (void)a->Close();
  (void)b->Close();
  ASSERT_TRUE(t.server().WaitIdle(std::chrono::seconds(5)));
  auto again = t.Dial();
  EXPECT_EQ(Get(again, "/x"), "200 ok");
}

// The sanitizers' runtime opens pipes of its own to check memory, which fails while the
// process is out of descriptors and then reports a fault that is not there; the test runs in
// builds without them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A client on a single descriptor: a blocking socket connected to 127.0.0.1:`port`.
int RawDial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval five{5, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Out of descriptors, accept fails; the server waits for some to come back instead of
// closing its listener, and then answers the connection that waited.
TEST(ServerLimits, RunningOutOfDescriptorsOnlyPausesAccepting) {
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  Server server(Echo);
  Status served;
  Signal serve_ended;
  Go("test-serve", [&, l = *l] {
    served = server.Serve(l);
    serve_ended.Set();
  });
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                  std::filesystem::directory_iterator{});
  rlimit low = old;
  low.rlim_cur = open_now + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spare;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
  // Room for the client's one descriptor and two more, which the server's side needs with
  // its connection's own (the sanitizers need two for a pipe now and then).
  for (int i = 0; i < 3; i++) {
    ::close(spare.back());
    spare.pop_back();
  }
  int c = RawDial((*l)->Port());
  ASSERT_GE(c, 0) << strerror(errno);
  std::string_view req = "GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(c, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // A few accepts fail meanwhile; a loop that ended on them would have closed the listener.
  EXPECT_FALSE(serve_ended.WaitFor(8 * net::kAcceptRetryFirst));
  for (int fd : spare) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(c);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  auto fresh = net::DialTCP((*l)->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(Get(*fresh, "/after"), "200 ");
  (void)server.Close();
  EXPECT_TRUE(serve_ended.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
  EXPECT_TRUE(server.WaitIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
}
#endif

}  // namespace
}  // namespace larimo::http

namespace larimo::http {
namespace {

// A connection handed over after its first bytes were sniffed: the server must see the
// request from its first byte, and a file range must arrive exact when it goes out by
// sendfile on the socket underneath.
TEST(ServerHandOver, SniffedConnectionServesRangesOfFilesExactly) {
  char tmpl[] = "/tmp/http_handover_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string content(300 * 1024, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>((i * 7919) >> 5);
  {
    int fd = ::open((dir + "/f.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  Server server([&](ResponseWriter& w, Request& r) { ServeFile(w, r, dir + "/f.bin"); });
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto client = net::DialTCP((*l)->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(client.ok());
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted.ok());
  std::string request = "GET /f.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-200999\r\n\r\n";
  ASSERT_TRUE((*client)->Write(request).ok());
  uint8_t head[7];
  ASSERT_TRUE(ReadFull(**accepted, head).ok());
  auto handed = std::make_shared<net::ReplayConn>(
      *accepted, std::string(reinterpret_cast<char*>(head), sizeof(head)));
  Go("test-handover", [&server, handed] { server.ServeConn(handed); });

  auto resp = ReadResponse(net::ConnPtr(*client), "GET");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->header.Get("Content-Range"),
            "bytes 1000-200999/" + std::to_string(content.size()));
  EXPECT_EQ(ReadBody(*resp), content.substr(1000, 200000));
  (void)(*client)->Close();
  (void)server.Close();
  EXPECT_TRUE(server.WaitIdle(std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("test-", std::chrono::seconds(5)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace larimo::http

namespace larimo::http {
namespace {

// Large writes go out without passing through the answer's buffer; the head must still
// carry the type told from the body's first bytes and the body must arrive whole.
TEST(ServerWrites, LargeWritesKeepTypeAndBytes) {
  struct Case {
    const char* name;
    size_t before;  // bytes written first, in a small write
    bool declare;   // Content-Length set by the handler
  };
  const Case kCases[] = {
      {"alone", 0, false},
      {"after a few bytes", 10, false},
      {"after enough to sniff", 1000, false},
      {"declared", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string big(300 * 1024, 'a');
    std::string first(c.before, 'b');
    Transport t(false, [&](ResponseWriter& w, Request&) {
      if (c.declare) w.Headers().Set("Content-Length", std::to_string(first.size() + big.size()));
      if (!first.empty()) (void)w.Write(first);
      (void)w.Write(big);
    });
    auto conn = t.Dial();
    auto req = NewRequest("GET", "/", nullptr);
    ASSERT_TRUE(req.ok());
    req->host = "example";
    ASSERT_TRUE(WriteRequest(*conn, *req).ok());
    auto resp = ReadResponse(conn, "GET");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(ReadBody(*resp), first + big);
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace larimo::http
