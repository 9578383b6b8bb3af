#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/client.h"

namespace larimo::http {
namespace {

// A server and a way to reach it, over an in-memory pipe or over loopback TCP.
class Transport {
 public:
  Transport(bool tcp, HandlerFunc handler) : tcp_(tcp), server_(std::move(handler)) {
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

}  // namespace
}  // namespace larimo::http
