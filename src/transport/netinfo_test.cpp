// Net info, echo and ping between two devices of one user in this process, on 127.0.0.1 and
// 127.0.0.2, through the stand-in service's relay; and the limits of a ping on its own.
#include <gtest/gtest.h>

#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "message/framing.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "plexon/session.h"
#include "testing/lab/inprocess.h"
#include "transport/peer_addr.h"
#include "transport/transport.h"

namespace larimo::transport {
namespace {

constexpr Duration kWait = std::chrono::seconds(10);

// One lab serves all tests of the suite, so a test must leave both devices running and their
// listeners open for the next one.
class TwoDevices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto l = lab::InProcessLab::Start();
    ASSERT_TRUE(l.ok()) << l.error().message();
    lab_ = std::move(*l).release();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  // A fatal assertion in SetUpTestSuite leaves lab_ null; this check stops a test before it can
  // use the missing lab.
  void SetUp() override { ASSERT_NE(lab_, nullptr); }

  lab::InProcessDevice& A() { return lab_->Device(0); }
  lab::InProcessDevice& B() { return lab_->Device(1); }
  std::shared_ptr<Transport> TA() { return A().app->DeviceTransport(); }
  const std::string& Token() { return lab_->UserToken(); }

  static lab::InProcessLab* lab_;
};
lab::InProcessLab* TwoDevices::lab_ = nullptr;

TEST_F(TwoDevices, RemoteNetInfoComesThroughTheRelay) {
  message::NetInfo info;
  auto st = TA()->getRemoteNetInfo(Token(), B().deviceId, message::DeviceTypeUser, &info);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(info.LocalIpv4, "127.0.0.2");
  auto hp = net::SplitHostPort(B().listenAddr);
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(info.LocalPort, hp->port);
}

TEST_F(TwoDevices, PingOtherIsAnsweredByTheLocalPort) {
  auto keys = A().app->GetUserKey(Token());
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  auto echo = TA()->pingOther(keys->serverKey, keys->transKey, Token(), B().listenAddr);
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  EXPECT_EQ(echo->Status, "OK");
  // B reports its own end as LocalAddr, which must be the dialled address. A's end has a port
  // picked by the kernel, so it is only checked for being nonzero.
  EXPECT_EQ(echo->LocalAddr, B().listenAddr);
  auto from = net::SplitHostPort(echo->RequestAddr);
  ASSERT_TRUE(from.ok()) << echo->RequestAddr;
  EXPECT_NE(from->port, 0);
}

TEST_F(TwoDevices, PingMeAsksTheOtherDeviceToReachThisOne) {
  auto echo = TA()->pingMe(Token(), B().deviceId, A().listenAddr, message::DeviceTypeUser);
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  EXPECT_EQ(echo->Status, "OK");
  // The echo was made by A when B dialled it, so LocalAddr names A although the reply arrived
  // through B.
  EXPECT_EQ(echo->LocalAddr, A().listenAddr);
}

// The lab permits loopback, so the last two entries fail for their port, one missing and one zero.
// The others are a host name and unspecified, multicast and broadcast addresses. The refusal
// happens on B, and A sees only a failed ping.
TEST_F(TwoDevices, PingToRefusesAddressesAPeerMustNotName) {
  for (std::string addr : {"localhost:80", "0.0.0.0:1", "224.0.0.1:80", "255.255.255.255:80",
                           "[::]:80", "[ff02::1]:80", "127.0.0.1", "127.0.0.1:0"}) {
    auto echo = TA()->pingMe(Token(), B().deviceId, addr, message::DeviceTypeUser);
    EXPECT_FALSE(echo.ok()) << addr;
  }
}

TEST_F(TwoDevices, EchoForAUserNotOnTheDeviceIsNotAnswered) {
  auto keys = A().app->GetUserKey(Token());
  ASSERT_TRUE(keys.ok());
  // The keys belong to the granted user and only the name in the message differs, so the failure
  // comes from B's key lookup. B must then close the connection, as a timeout would mean it was
  // left open.
  const std::string stranger = service::DemoAccounts()[1].uuid;
  auto echo = TA()->pingOther(keys->serverKey, keys->transKey, stranger, B().listenAddr);
  ASSERT_FALSE(echo.ok());
  EXPECT_FALSE(Is(echo.error(), ErrTimeout)) << echo.error().message();
}

TEST_F(TwoDevices, QuickConnectTurnsTheRelayIntoADeviceStream) {
  message::Message m;
  m.Version = "0.2.57";
  m.Path = "/transport/quick_connect";
  m.Action = "POST";
  m.FromUser = Token();
  auto c = A().app->P2POverTcpServer(Token(), B().deviceId, message::DeviceTypeUser, m);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // This second message travels inside the stream the first one opened, so an answer shows that B
  // now routes messages on it. It names no user; quickConnect took that from the first message.
  message::Message echo;
  echo.Path = "/transport/echo";
  echo.Action = "POST";
  ASSERT_TRUE(message::PackConnMessage(**c, echo).ok());
  (void)(*c)->SetReadDeadline(net::DeadlineIn(kWait));
  message::EchoResponse resp;
  auto st = message::UnpackConnMessage(**c, resp);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(resp.Status, "OK");
  (void)(*c)->Close();
}

// A device session on a plain TCP connection: its echo names the connection's addresses.
TEST_F(TwoDevices, StreamEchoReportsTheSessionsConnection) {
  auto l = net::ListenTCP(B().ip + ":0");
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  auto app = B().app;
  Go("test.serveNat", [listener, app] {
    auto c = listener->Accept();
    if (c.ok()) (void)app->ServeNatConn(Context::Background(), *c, nullptr, false);
  });
  auto raw = net::DialTCP(listener->Addr(), kWait);
  ASSERT_TRUE(raw.ok());
  auto session = plexon::Client(*raw, plexon::directMuxConfig);
  ASSERT_TRUE(session.ok());
  auto s = (*session)->Open();
  ASSERT_TRUE(s.ok());
  message::Message echo;
  echo.Path = "/transport/echo";
  echo.Action = "POST";
  ASSERT_TRUE(message::PackConnMessage(**s, echo).ok());
  (void)(*s)->SetReadDeadline(net::DeadlineIn(kWait));
  message::EchoResponse resp;
  ASSERT_TRUE(message::UnpackConnMessage(**s, resp).ok());
  EXPECT_EQ(resp.Status, "OK");
  // The two ends see the connection mirrored: B's remote address is the local one of raw. The
  // multiplexed stream reports the TCP connection beneath it, not addresses of its own.
  EXPECT_EQ(resp.RequestAddr, (*raw)->LocalAddr());
  EXPECT_EQ(resp.LocalAddr, (*raw)->RemoteAddr());
  (void)(*session)->Close();
  (void)listener->Close();
}

// Pings on their own: no application object is needed to test an address.
class PingLimits : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitTasksGone("transport.", kWait)); }
  // A block of 56 characters passes ParseKeyBlock, while the 55 used in the short-key test do not.
  std::string Key(char fill) { return std::string(56, fill); }
};

TEST_F(PingLimits, SilentTargetEndsWithAReadTimeout) {
  platform::Settings s = platform::GetSettings();
  s.allowLoopbackPeers = true;
  platform::SetSettings(s);
  TransportOptions o;
  o.exchangeTimeout = std::chrono::milliseconds(200);
  auto t = NewTransport(nullptr, o);
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  // The target accepts and reads but never answers, so the header can be written and the wait for
  // the reply is what fails. The loop ends when pingOther closes the connection.
  Go("test.silent", [listener] {
    auto c = listener->Accept();
    if (!c.ok()) return;
    uint8_t buf[256];
    while ((*c)->Read(MutableBytes(buf, sizeof buf)).ok()) {
    }
  });
  auto echo = t->pingOther(Key('s'), Key('t'), "user", listener->Addr());
  ASSERT_FALSE(echo.ok());
  EXPECT_TRUE(Is(echo.error(), ErrTimeout)) << echo.error().message();
  (void)listener->Close();
}

TEST_F(PingLimits, ShortKeyOrRefusedAddressDialsNothing) {
  auto t = NewTransport(nullptr);
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The address has a live listener, but the 55-character server key is refused before the address
  // is even looked at. The next call fails in the same way on its 10-character transfer key.
  auto short_key = t->pingOther(Key('s').substr(0, 55), Key('t'), "user", (*l)->Addr());
  EXPECT_FALSE(short_key.ok());
  EXPECT_FALSE(t->pingOther(Key('s'), Key('t').substr(0, 10), "user", (*l)->Addr()).ok());
  EXPECT_FALSE(t->pingOther(Key('s'), Key('t'), "user", "localhost:1").ok());
  (void)(*l)->Close();
  auto c = (*l)->Accept();
  EXPECT_FALSE(c.ok());  // nothing was dialled
}

TEST(PeerAddr, OnlyLiteralAddressesOfOneHost) {
  struct Case {
    const char* addr;
    bool loopbackAllowed;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.20:8896", false, true},
      {"[2001:db8::1]:8896", false, true},
      {"127.0.0.2:8896", true, true},
      {"[::1]:8896", true, true},
      {"127.0.0.2:8896", false, false},
      {"[::1]:8896", false, false},
      {"[::ffff:127.0.0.1]:8896", false, false},
      {"[::ffff:10.0.0.1]:8896", false, true},
      {"0.0.0.0:8896", true, false},
      {"0.1.2.3:8896", true, false},
      {"[::]:8896", true, false},
      {"224.0.0.251:5353", true, false},
      {"239.255.255.250:1900", true, false},
      {"[ff02::1]:8896", true, false},
      {"255.255.255.255:8896", true, false},
      {"[::ffff:255.255.255.255]:8896", true, false},
      {"example.com:80", true, false},
      {"localhost:80", true, false},
      {"10.0.0.1", true, false},
      {"10.0.0.1:0", true, false},
      {"10.0.0.1:99999", true, false},
      {"", true, false},
      {"::1:80", true, false},
  };
  for (const Case& c : cases) {
    Status st = CheckPeerAddr(c.addr, c.loopbackAllowed);
    EXPECT_EQ(st.ok(), c.ok) << c.addr << " loopback " << c.loopbackAllowed;
    if (!st.ok()) {
      EXPECT_TRUE(Is(st.error(), ErrPeerAddr)) << c.addr;
    }
  }
}

}  // namespace
}  // namespace larimo::transport
