/*
 * Checks the UDP path from its datagram filter up to a whole link between two in-process ends. The
 * first two tests need only loopback sockets or none. The end-to-end ones give a client and a
 * server mock a real STUN server and one transfer key; the client's relay call starts the far
 * handler on a thread at the other end of a pipe, and that handler's link is served by a small
 * echo-and-copy loop. Tear-down must close the link before it joins the handler, which otherwise
 * stays in the loop.
 */
#include "transport/udp_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/net/ifaddr.h"
#include "base/net/pipe.h"
#include "base/task.h"
#include "lib/kcp/segment.h"
#include "message/framing.h"
#include "message/transport.h"
#include "peer/stun/stun.h"
#include "testing/netlab/netlab.h"
#include "testing/service/stun_server.h"

namespace larimo::transport {
namespace {

using testing::_;
using testing::Return;

TEST(UdpPath, KcpDatagramsAreTheFifthByteCommands) {
  struct Case {
    std::vector<uint8_t> d;
    bool kcp;
  };
  // A STUN message has its magic cookie from the fifth byte on, so that byte is 0x21 (33), outside
  // 81 to 84; this lets the two protocols share a port.
  const auto stunReq = *peer::stun::BindRequest(peer::stun::RandomTid(), {}, false, false);
  // Both limits are tried from either side: 80 and 85 are refused, 81 and 84 accepted. Four bytes
  // have no fifth one and must be refused without reading past the end.
  const Case cases[] = {
      {{0, 0, 0, 0}, false},          {{0, 0, 0, 0, 80}, false}, {{0, 0, 0, 0, 81}, true},
      {{0, 0, 0, 0, 84, 9, 9}, true}, {{0, 0, 0, 0, 85}, false}, {stunReq, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.size());
    EXPECT_EQ(IsKcpDatagram(c.d), c.kcp);
  }
}

TEST(UdpPath, TheWrapperDropsLateProbesAndTheConnectedSocketHearsOnlyItsPeer) {
  auto far = *net::ListenUDP("127.0.0.1:0");
  auto stranger = *net::ListenUDP("127.0.0.1:0");
  // Bind a port, close it, and bind it again connected: as the path does after punching.
  auto first = *net::ListenUDP("127.0.0.1:0");
  const std::string local = first->LocalAddr().String();
  (void)first->Close();
  auto connected = NewConnectedUDPConn(local, far->LocalAddr().String());
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_EQ((*connected)->LocalAddr().String(), local);
  StunKcpConn kcpOnly(*connected, true);

  const auto me = (*connected)->LocalAddr();
  // Datagrams that must not come through are sent before the one that must, so the first
  // successful read shows whether any got past. This STUN answer and the four-byte datagram come
  // from the right peer and so try the filter.
  ASSERT_TRUE(
      far->WriteTo(*peer::stun::BindResponse(peer::stun::RandomTid(), me, {}, false), me).ok());
  ASSERT_TRUE(far->WriteTo(std::vector<uint8_t>{1, 2, 3, 4}, me).ok());
  std::vector<uint8_t> seg;
  kcp::AppendSegment(seg, {.conv = 1, .cmd = kcp::kCmdPush}, AsBytes("x"));
  // The same valid segment as the peer sends next, so the filter would pass it; only the socket's
  // connection to `far` keeps it out.
  ASSERT_TRUE(stranger->WriteTo(seg, me).ok());
  ASSERT_TRUE(far->WriteTo(seg, me).ok());
  (void)kcpOnly.SetReadDeadline(net::DeadlineIn(5s));
  uint8_t buf[2048];
  auto r = kcpOnly.ReadFrom(buf);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->second, far->LocalAddr());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + r->first), seg);
  // Sends go to the connected peer whatever address is given.
  ASSERT_TRUE(kcpOnly.WriteTo(AsBytes("to far"), stranger->LocalAddr()).ok());
  (void)far->SetReadDeadline(net::DeadlineIn(5s));
  auto got = far->ReadFrom(buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(AsText(Bytes(buf, got->first)), "to far");
}

// The application as the transport sees it; the path uses five of its operations.
class MockTransportApp : public TransportApp {
 public:
  MOCK_METHOD(std::string, DeviceId, (), (override));
  MOCK_METHOD(Result<message::FetchForwarderResponse>, FetchForwarders,
              (std::string_view, const message::FetchForwarderRequest&), (override));
  MOCK_METHOD(std::shared_ptr<http::Router>, GetHttpRouter, (), (override));
  MOCK_METHOD(Status, GetLocalNetInfo, (message::NetInfo*), (override));
  MOCK_METHOD(std::shared_ptr<msgrouter::MsgRouter>, GetMsgRouter, (), (override));
  MOCK_METHOD(std::shared_ptr<msgrouter::MuxRouter>, GetP2PRouter, (), (override));
  MOCK_METHOD(std::shared_ptr<msgrouter::MuxRouter>, GetSystemRouter, (), (override));
  MOCK_METHOD(Result<api::App::UserKey>, GetUserKey, (std::string_view), (override));
  MOCK_METHOD(std::string, GetVersion, (), (override));
  MOCK_METHOD(Result<net::ConnPtr>, P2POverTcpServer,
              (std::string_view, std::string_view, message::DeviceType, const message::Message&),
              (override));
  MOCK_METHOD(peer::Config, PeerConfig, (), (override));
  MOCK_METHOD(Status, ServeNatConn,
              (const ContextPtr&, net::ConnPtr, std::shared_ptr<const plexon::Config>, bool),
              (override));
  MOCK_METHOD(void, ServeNatStream, (const ContextPtr&, net::ConnPtr, bool), (override));
  MOCK_METHOD(bool, Wifi, (), (override));
};

std::optional<std::string> HostIP() {
  auto ips = net::InterfaceIPs();
  if (!ips.ok()) return std::nullopt;
  for (const auto& ip : *ips) {
    if (!ip.v6 && net::IsGlobalUnicast(ip)) return ip.IPString();
  }
  return std::nullopt;
}

// Serves a link as the application does, reduced to what the path needs: every stream's
// first message is read; "/transport/echo" is answered "OK" (or `echoStatus`), and a
// "/test/copy" stream gets its bytes back.
Status ServeLink(net::ConnPtr conn, const std::string& echoStatus) {
  // The loop ends only when Accept fails, so the far handler stays in here for as long as the
  // session lives.
  auto session = plexon::Server(conn, plexon::directMuxConfig);
  if (!session.ok()) return session.error();
  for (;;) {
    auto s = (*session)->Accept();
    if (!s.ok()) return s.error();
    // A thread for each stream keeps a long copy from holding up later streams. The stream and the
    // status are captured by value because the detached thread can outlive this frame.
    std::thread([s = *s, echoStatus] {
      message::Message m;
      if (!message::UnpackConnMessage(*s, m).ok()) return;
      if (m.Path == "/transport/echo") {
        message::EchoResponse resp;
        resp.Status = echoStatus;
        (void)message::PackConnMessage(*s, resp);
      } else {
        (void)Copy(*s, *s);
      }
      (void)s->Close();
    }).detach();
  }
}

class UdpPathEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    auto ip = HostIP();
    if (!ip) {
      // A missing address fails the test in CI and skips it elsewhere. Tear-down still runs either
      // way, hence its checks for members that were never set.
      if (netlab::InCI()) FAIL() << "no non-loopback IPv4 address";
      GTEST_SKIP() << "no non-loopback IPv4 address";
    }
    stun_ = *service::StunServer::Start({*ip + ":0"});
    cfg_ = peer::Config{.ProbeTimeout = 100ms,
                        .ProbeInterval = 50ms,
                        .DecisionTime = 300ms,
                        .PeerDeadline = 2s,
                        .StunServer = stun_->Addrs()[0].String()};
    transKey_ = std::string(56, 'k');
    for (auto* app : {&client_, &server_}) {
      ON_CALL(*app, GetVersion()).WillByDefault(Return("0.2.57"));
      ON_CALL(*app, PeerConfig()).WillByDefault(Return(cfg_));
    }
    // The client side takes any token while the server side below knows only "user-1", so it is
    // the far side that refuses an unknown user.
    ON_CALL(client_, GetUserKey(_))
        .WillByDefault(Return(api::App::UserKey{"server key", transKey_}));
    ON_CALL(server_, GetUserKey(_)).WillByDefault([this](std::string_view token) {
      if (token != "user-1") return Result<api::App::UserKey>(NewError("device user not found"));
      return Result<api::App::UserKey>(api::App::UserKey{"server key", transKey_});
    });
    // The service's relay: the far side's handler runs on the other end of a pipe.
    ON_CALL(client_, P2POverTcpServer(_, _, _, _))
        .WillByDefault([this](std::string_view, std::string_view, message::DeviceType,
                              const message::Message& msg) {
          auto [a, b] = net::Pipe();
          // The message is copied since the handler runs on after this call returns. Assigning
          // over a thread that is still joinable ends the process, so a test may cause only one
          // relay call.
          handler_ = std::thread([this, msg, b = b] {
            handlerResult_ =
                HandleUdpConnect(server_, Context::Background(), msg, b, msgrouter::Params{});
          });
          return Result<net::ConnPtr>(a);
        });
    ON_CALL(server_, ServeNatConn(_, _, _, _))
        .WillByDefault([this](const ContextPtr& ctx, net::ConnPtr conn,
                              std::shared_ptr<const plexon::Config>, bool) {
          {
            std::lock_guard lk(mu_);
            linkUser_ = LinkUser(ctx).value_or("");
            serverConn_ = conn;
          }
          return ServeLink(conn, echoStatus_);
        });
  }
  void TearDown() override {
    // KCP has no close of its own: the far side would wait for the multiplexer's
    // keep-alive to give up.
    {
      std::lock_guard lk(mu_);
      if (serverConn_) (void)serverConn_->Close();
    }
    if (handler_.joinable()) handler_.join();
    if (stun_) stun_->Close();
    // The path's tasks end before the process does.
    EXPECT_TRUE(WaitTasksGone("kcp-", 10s));
  }

  testing::NiceMock<MockTransportApp> client_, server_;
  std::unique_ptr<service::StunServer> stun_;
  peer::Config cfg_;
  std::string transKey_;
  std::string echoStatus_ = "OK";
  std::thread handler_;
  // Written by the handler thread without the lock, so it may be read only after that thread is
  // joined.
  Status handlerResult_;
  std::mutex mu_;
  std::string linkUser_;
  net::ConnPtr serverConn_;
};

TEST_F(UdpPathEndToEnd, StreamsRunOverKcpAfterThePunch) {
  Chan<DialerPtr> result(1);
  Signal stop;
  // Runs to its end on the test's own thread; the channel's one slot lets it deliver the dialer
  // before anybody receives.
  P2pByUDP(client_, Context::Background(), {"user-1", "DEV2", message::DeviceTypeUser}, stop,
           result);
  auto d = result.Recv();
  ASSERT_TRUE(d.has_value() && *d) << "no dialer";
  EXPECT_FALSE(result.Recv().has_value()) << "the channel is closed after the one dialer";
  DialerPtr dialer = *d;
  EXPECT_TRUE(dialer->Info().online);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(linkUser_, "user-1");
  }

  auto s = dialer->OpenStream();
  ASSERT_TRUE(s.ok()) << s.error().message();
  message::Message m;
  m.Path = "/test/copy";
  ASSERT_TRUE(message::PackConnMessage(**s, m).ok());
  std::string payload(300 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes, so a
  // misplaced block shows: byte 0 is 0 but byte 1024 is 1024 % 251 = 20.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i % 251);
  // The far side sends bytes back while it still reads, so writing all 300 KiB before reading
  // could stall both directions once their buffers are full.
  std::thread writer([&] { ASSERT_TRUE((*s)->Write(payload).ok()); });
  std::string back(payload.size(), '\0');
  (void)(*s)->SetReadDeadline(net::DeadlineIn(20s));
  ASSERT_TRUE(
      ReadFull(**s, MutableBytes(reinterpret_cast<uint8_t*>(back.data()), back.size())).ok());
  writer.join();
  EXPECT_TRUE(back == payload);
  (void)dialer->Close();
  EXPECT_TRUE(dialer->IsClosed());
}

TEST_F(UdpPathEndToEnd, AnEchoThatIsNotOkEndsTheAttempt) {
  // Differs from the expected answer only in case, so the comparison must be exact.
  echoStatus_ = "ok";
  Chan<DialerPtr> result(1);
  Signal stop;
  const Status st = P2pByUDPWithInitial(client_, Context::Background(),
                                        {"user-1", "DEV2", message::DeviceTypeUser}, stop, result,
                                        transKey_, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "echo failed");
  EXPECT_EQ(result.size(), 0u);
}

TEST_F(UdpPathEndToEnd, TheServerRefusesAStrangerBeforePunching) {
  Chan<DialerPtr> result(1);
  Signal stop;
  // The transfer key is passed in directly, so the client gets as far as the exchange. It sees
  // only that this failed; the reason stays with the far side.
  const Status st = P2pByUDPWithInitial(client_, Context::Background(),
                                        {"stranger", "DEV2", message::DeviceTypeUser}, stop, result,
                                        transKey_, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "xchg failed");
  // The join makes the handler's result readable here, and leaves tear-down with nothing to join.
  handler_.join();
  ASSERT_FALSE(handlerResult_.ok());
  EXPECT_EQ(handlerResult_.error().message(), "device user not found");
}

}  // namespace
}  // namespace larimo::transport
