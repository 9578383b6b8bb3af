/*
 * Checks address parsing on its own, then sends real datagrams between sockets of this host. The
 * socket tests bind port 0 so that the system picks free ports, and learn where to send from
 * LocalAddr or from the source address a read returns. A read ends when a datagram arrives, when
 * its deadline passes or when another thread calls Close, and the tests cover all three.
 */
#include "base/net/udp.h"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>

namespace larimo::net {
namespace {

TEST(UdpAddr, ParseAndPrint) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  };
  const Case cases[] = {
      {"1.2.3.4:5", true, "1.2.3.4:5"},
      {"[::1]:53", true, "[::1]:53"},
      {"[::ffff:10.0.0.1]:7", true, "10.0.0.1:7"},
      {":9", true, "0.0.0.0:9"},
      {"localhost:53", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3.4:99999", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = UdpAddr::Parse(c.in);
    ASSERT_EQ(a.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->String(), c.out);
    }
  }
  EXPECT_EQ(UdpAddr::V4(1, 2, 3, 4, 5), *UdpAddr::Parse("1.2.3.4:5"));
  // Equal addresses must also hash alike, or the set could keep both.
  std::unordered_set<UdpAddr> set{UdpAddr::V4(1, 2, 3, 4, 5), *UdpAddr::Parse("1.2.3.4:5")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(Udp, RoundTripWithReadDeadline) {
  auto a = ListenUDP("127.0.0.1:0");
  auto b = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE((*a)->LocalAddr().port, 0);
  ASSERT_TRUE((*b)->SetReadDeadline(DeadlineIn(5s)).ok());
  ASSERT_TRUE((*a)->WriteTo(AsBytes("ping"), (*b)->LocalAddr()).ok());
  uint8_t buf[64];
  auto got = (*b)->ReadFrom(buf);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(AsText({buf, got->first}), "ping");
  EXPECT_EQ(got->second, (*a)->LocalAddr());
  ASSERT_TRUE((*b)->WriteTo(AsBytes("pong"), got->second).ok());
  got = (*a)->ReadFrom(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsText({buf, got->first}), "pong");

  // Nothing more arrives: the deadline ends the wait.
  ASSERT_TRUE((*b)->SetReadDeadline(DeadlineIn(30ms)).ok());
  auto none = (*b)->ReadFrom(buf);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrTimeout));
}

TEST(Udp, CloseWakesBlockedReadAndTTLApplies) {
  auto a = ListenUDP(":0");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_TRUE((*a)->SetTTL(3).ok());
  Error err;
  std::thread t([&] {
    uint8_t buf[16];
    err = (*a)->ReadFrom(buf).error();
  });
  // Gives the thread time to block in ReadFrom, so that Close has a waiting read to wake.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE((*a)->Close().ok());
  // err has no lock: joining first makes the thread's write visible here.
  t.join();
  EXPECT_TRUE(Is(err, ErrClosed)) << err.message();
  EXPECT_EQ((*a)->Fd(), -1);
}

TEST(Udp, IPv6SocketReachesIPv4Peer) {
  auto v6 = ListenUDP("[::]:0");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6: " << v6.error().message();
  auto v4 = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE((*v6)->WriteTo(AsBytes("x"), (*v4)->LocalAddr()).ok());
  ASSERT_TRUE((*v4)->SetReadDeadline(DeadlineIn(5s)).ok());
  uint8_t buf[4];
  auto got = (*v4)->ReadFrom(buf);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The source is reported as plain IPv4 though an IPv6 socket sent the datagram.
  EXPECT_FALSE(got->second.v6);
}

}  // namespace
}  // namespace larimo::net
