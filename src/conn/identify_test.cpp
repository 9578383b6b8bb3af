/*
 * Checks the sniffing of a connection's first bytes, the listeners that serve sniffed connections,
 * and the two-way relay. Calls that block until another party acts, PutConn and Proxy2Streams, run
 * on their own threads so the test body can play the other side. In-memory pipes stand for
 * connections except where a deadline or a real listening socket is needed.
 */
#include "conn/identify.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/listeners.h"

namespace larimo::conn {
namespace {

TEST(SniffKind, Table) {
  struct Case {
    std::string head;
    ConnIdentify want;
  };
  // Methods match by case and with their trailing space, so "get /ab" and "POST/ab" are
  // kConnOther. 0x16 is 22, taken as TLS with a second byte of 3 but not 4. The binary heads pass
  // their length because a plain literal would end at its first zero byte.
  const Case cases[] = {
      {"GET /ab", kConnHTTP},
      {"get /ab", kConnOther},
      {"PATCH /", kConnHTTP},
      {"POST/ab", kConnOther},
      {"POST /a", kConnHTTP},
      {"HEAD /a", kConnHTTP},
      {"PUT /ab", kConnHTTP},
      {"TRACE /", kConnHTTP},
      {"DELETE ", kConnHTTP},
      {"CONNECT", kConnHTTP},
      {"OPTIONS", kConnHTTP},
      {std::string("\x16\x03\x01\x00\x10\x01\x00", 7), kConnTLS},
      {std::string("\x16\x04\x01\x00\x10\x01\x00", 7), kConnOther},
      {std::string("\x80\x2e\x01\x00\x02\x00\x15", 7), kConnTLS},
      {std::string("\x02\x00\x05\x00\x00\x00\x00", 7), kConnOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    ASSERT_EQ(c.head.size(), kSniffBytes);
    std::span<const uint8_t, kSniffBytes> head(reinterpret_cast<const uint8_t*>(c.head.data()),
                                               kSniffBytes);
    EXPECT_EQ(SniffKind(head), c.want);
  }
}

TEST(IdentifyConn, ReplaysSniffedBytesWithoutJoiningNewOnes) {
  auto [x, y] = net::Pipe();
  ASSERT_TRUE(x->Write(std::string_view("GET /index.html")).ok());
  auto id = IdentifyConn(y);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->kind, kConnHTTP);
  uint8_t buf[100];
  // The sniff consumed "GET /in". Reading 3 bytes leaves 4 to replay, and the next read returns
  // just those 4 despite its 100-byte buffer; bytes from the pipe come only with the read after
  // that.
  auto n = id->conn->Read({buf, 3});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "GET");
  n = id->conn->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), " /in");
  n = id->conn->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "dex.html");
}

TEST(IdentifyConn, EndsAndDeadlinesAreToldApart) {
  {
    auto [x, y] = net::Pipe();
    ASSERT_TRUE(x->Close().ok());
    EXPECT_TRUE(Is(IdentifyConn(y).error(), ErrEOF));
  }
  {
    auto [x, y] = net::Pipe();
    ASSERT_TRUE(x->Write(std::string_view("GET")).ok());
    ASSERT_TRUE(x->CloseWrite().ok());
    EXPECT_TRUE(Is(IdentifyConn(y).error(), ErrUnexpectedEOF));
  }
  {
    // Five bytes and then nothing: the caller's deadline ends the sniff.
    auto l = *net::ListenTCP("127.0.0.1:0");
    auto c = *net::DialTCP(l->Addr(), std::chrono::seconds(5));
    auto s = *l->Accept();
    ASSERT_TRUE(c->Write(std::string_view("GET /")).ok());
    // IdentifyConn sets no deadline of its own, so without this one the sixth byte would be
    // awaited forever.
    s->SetReadDeadline(net::DeadlineIn(std::chrono::milliseconds(100))).IgnoreError();
    auto r = IdentifyConn(s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrTimeout));
  }
}

TEST(MuxListener, HandsOverAndClosesOnce) {
  MuxListener ml("local");
  auto [x, y] = net::Pipe();
  // PutConn returns only once an Accept has taken the connection, so it cannot share a thread with
  // the Accept below.
  std::thread put([&, x = x] { EXPECT_TRUE(ml.PutConn(x).ok()); });
  auto got = ml.Accept();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, x);
  put.join();
  EXPECT_EQ(ml.Addr(), "local");
  // A PutConn waiting when the listener closes gets EOF back.
  std::thread waiting([&, y = y] { EXPECT_TRUE(Is(ml.PutConn(y).error(), ErrEOF)); });
  // Gives PutConn time to start waiting. If it is slower than that, it finds the listener closed
  // and returns ErrEOF all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ml.Close().ok());
  waiting.join();
  Status second = ml.Close();
  EXPECT_TRUE(Is(second.error(), ErrAlreadyDie));
  EXPECT_TRUE(Is(ml.Accept().error(), ErrEOF));
  EXPECT_TRUE(Is(ml.PutConn(x).error(), ErrEOF));
}

TEST(ClosedListener, SecondCloseDoesNotReachTheListener) {
  auto tcp = *net::ListenTCP("127.0.0.1:0");
  ClosedListener cl(tcp);
  EXPECT_FALSE(cl.IsClosed());
  EXPECT_TRUE(cl.Close().ok());
  EXPECT_TRUE(cl.IsClosed());
  // This answer comes from the wrapper's own flag; the Accept below does reach the closed TCP
  // listener and fails there.
  EXPECT_TRUE(Is(cl.Close().error(), ErrAlreadyDie));
  EXPECT_FALSE(cl.Accept().ok());
}

TEST(Proxy2Streams, ReturnsWhenOneSideEnds) {
  auto [a1, a2] = net::Pipe();
  auto [b1, b2] = net::Pipe();
  // Bytes written to a1 come out of a2, are copied to b1 and arrive at b2.
  std::thread proxy([&, a2 = a2, b1 = b1] { Proxy2Streams(a2, b1); });
  ASSERT_TRUE(a1->Write(std::string_view("hello")).ok());
  uint8_t buf[16];
  auto n = b2->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  // This ends the copy from a2 to b1. The other copy still waits on b1, so the join shows that one
  // ended direction is enough.
  ASSERT_TRUE(a1->Close().ok());  // one direction ends; the other still open
  proxy.join();
  // Closing the relayed ends wakes the remaining copy, and the last check waits for its task to
  // finish.
  a2->Close().IgnoreError();
  b1->Close().IgnoreError();
  EXPECT_TRUE(WaitTasksGone("proxy2streams", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace larimo::conn
