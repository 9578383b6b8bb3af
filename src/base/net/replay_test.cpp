#include "base/net/replay.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/pipe.h"
#include "base/net/tcp.h"

namespace larimo::net {
namespace {

std::string ReadSome(Conn& c, size_t n) {
  std::string buf(n, '\0');
  auto got = c.Read(MutableBytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  if (!got) return "error: " + got.error().message();
  buf.resize(*got);
  return buf;
}

// A read that joined replayed and new bytes would hand a parser bytes out of order when the
// prefix is split across reads; a lost prefix would drop a request's first bytes.
TEST(ReplayConn, ReplaysPrefixThenReadsOnWithoutJoining) {
  auto [a, b] = Pipe();
  auto r = std::make_shared<ReplayConn>(b, "GET / H");
  ASSERT_TRUE(a->Write(std::string_view("TTP/1.1\r\n")).ok());
  EXPECT_EQ(ReadSome(*r, 4), "GET ");
  EXPECT_EQ(ReadSome(*r, 100), "/ H");
  EXPECT_EQ(ReadSome(*r, 100), "TTP/1.1\r\n");
}

TEST(ReplayConn, TakeUnreadMovesTheRestOut) {
  auto [a, b] = Pipe();
  ReplayConn r(b, "abcdef");
  EXPECT_EQ(ReadSome(r, 2), "ab");
  EXPECT_EQ(r.TakeUnread(), "cdef");
  EXPECT_EQ(r.TakeUnread(), "");
  ASSERT_TRUE(a->Write(std::string_view("xyz")).ok());
  EXPECT_EQ(ReadSome(r, 100), "xyz");
}

// Zero-copy sending is only right when nothing between the caller and the socket changes
// the bytes.
TEST(ReplayConn, PlainTcpLooksThroughReplaysOnly) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  ConnPtr server;
  std::thread t([&] { server = *(*ln)->Accept(); });
  auto client = DialTCP((*ln)->Addr(), std::chrono::seconds(5));
  t.join();
  ASSERT_TRUE(client.ok());
  auto* tcp = dynamic_cast<TcpConn*>(server.get());
  ASSERT_NE(tcp, nullptr);
  auto once = std::make_shared<ReplayConn>(server, "x");
  auto twice = std::make_shared<ReplayConn>(once, "y");
  EXPECT_EQ(PlainTcp(server.get()), tcp);
  EXPECT_EQ(PlainTcp(twice.get()), tcp);
  auto [p, q] = Pipe();
  EXPECT_EQ(PlainTcp(std::make_shared<ReplayConn>(q, "z").get()), nullptr);
  WrappedConn wrapped(server);  // any other wrapper may change the bytes
  EXPECT_EQ(PlainTcp(&wrapped), nullptr);
}

}  // namespace
}  // namespace larimo::net
