#include "base/net/tcp.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/io.h"
#include "base/net/addr.h"

namespace larimo::net {
namespace {

TEST(Tcp, CloseWakesBlockedAcceptInAnotherThread) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  Error err;
  std::thread t([&] { err = (*ln)->Accept().error(); });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE((*ln)->Close().ok());
  t.join();
  EXPECT_TRUE(Is(err, ErrClosed)) << err.message();
  EXPECT_TRUE(Is((*ln)->Accept().error(), ErrClosed));
  // The port is free again once closed.
  auto again = ListenTCP(JoinHostPort("127.0.0.1", (*ln)->Port()));
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST(Tcp, ListenOnEveryAddressAcceptsIPv4AndLocalhostDials) {
  auto ln = ListenTCP(":0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  ASSERT_NE((*ln)->Port(), 0);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::thread t([&] {
      auto c = (*ln)->Accept();
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE((*c)->Write("hi").ok());
    });
    auto c = DialTCP(JoinHostPort(host, (*ln)->Port()), 5s);
    ASSERT_TRUE(c.ok()) << c.error().message();
    uint8_t buf[2];
    ASSERT_TRUE(ReadFull(**c, buf).ok());
    EXPECT_EQ(AsText(buf), "hi");
    t.join();
  }
}

TEST(Tcp, AddressesAreIpPort) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  EXPECT_EQ((*ln)->Addr(), JoinHostPort("127.0.0.1", (*ln)->Port()));
  std::thread t([&] { (void)(*ln)->Accept(); });
  auto c = DialTCP((*ln)->Addr(), 5s);
  t.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->RemoteAddr(), (*ln)->Addr());
  EXPECT_EQ((*c)->LocalAddr().rfind("127.0.0.1:", 0), 0u);
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on: take a free one and release it.
  uint16_t port;
  {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    port = (*ln)->Port();
  }
  auto refused = DialTCP(JoinHostPort("127.0.0.1", port), 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(DialTCP("127.0.0.1", 1s).ok());
  auto unknown = DialTCP("no-such-host.invalid:80", 5s);
  EXPECT_FALSE(unknown.ok());
}

TEST(Tcp, NameResolutionRunsUnderTheDialDeadline) {
  // A nanosecond is gone before the name can be looked up: the dial fails on the lookup.
  auto r = DialTCP("localhost:1", 1ns);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  EXPECT_NE(r.error().message().find("lookup localhost"), std::string::npos) << r.error().message();
}

TEST(Tcp, DialsIPv6Loopback) {
  auto ln = ListenTCP(":0");
  ASSERT_TRUE(ln.ok());
  if (!ListenTCP("[::1]:0").ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::thread t([&] { (void)(*ln)->Accept(); });
  auto c = DialTCP(JoinHostPort("::1", (*ln)->Port()), 5s);
  t.join();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->RemoteAddr(), JoinHostPort("::1", (*ln)->Port()));
}

TEST(Tcp, ListenOnBusyPortFails) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto second = ListenTCP((*ln)->Addr());
  EXPECT_FALSE(second.ok());
}

TEST(Tcp, FdIsReleasedByClose) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::thread t([&] { (void)(*ln)->Accept(); });
  auto c = DialTCP((*ln)->Addr(), 5s);
  t.join();
  ASSERT_TRUE(c.ok());
  auto* tcp = dynamic_cast<TcpConn*>(c->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_GE(tcp->Fd(), 0);
  EXPECT_TRUE(tcp->SetKeepAlive(30s).ok());
  ASSERT_TRUE(tcp->Close().ok());
  EXPECT_EQ(tcp->Fd(), -1);
  EXPECT_TRUE(Is(tcp->SetReadDeadline(MonoTime{}).error(), ErrClosed));
}

TEST(Tcp, RaiseOpenFileLimit) { EXPECT_TRUE(RaiseOpenFileLimit().ok()); }

}  // namespace
}  // namespace larimo::net
