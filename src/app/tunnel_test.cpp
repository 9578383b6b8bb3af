// A logged-in application object registered with the stand-in service: user sessions the
// service asks for (system streams, relayed streams, the refusals), device messages on the
// tunnel, and the server relay back to a device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/appbase.h"
#include "base/io.h"
#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "device/messages.h"
#include "device/server_peer.h"
#include "lib/events/events.h"
#include "message/framing.h"
#include "message/transport.h"
#include "msgrouter/router.h"
#include "platform/settings/settings.h"
#include "plexon/session.h"
#include "testing/service/fixture.h"
#include "testing/temp_dir.h"
#include "user/user.h"

namespace larimo::app {
namespace {

// The id under which the application object registers; the tests use it both to address messages
// to the device and as the relay target.
constexpr char kDevice[] = "DEVTUNNEL1";
constexpr char kLocalIp[] = "127.0.0.7";
// Kept far below kWait: a silent stream has to end after 300 ms, long before the 10 s read
// deadline could end it instead.
constexpr Duration kSystemLimit = std::chrono::milliseconds(300);
// Upper bound for each single wait. A test that passes does not normally come near it; it turns a
// hang into a failure.
constexpr Duration kWait = std::chrono::seconds(10);

// Gives each test its own service, application object and temporary folder. The device is logged
// in and online before the test body starts, so a test can open sessions or send tunnel messages
// straight away.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test announces users itself when it wants them.
    service::ServiceOptions o;
    o.announceUsers = false;
    auto s = service::StartTestService(o);
    ASSERT_TRUE(s) << s.error().message();
    ts_ = std::move(*s);
    tunnel_ = ts_.service->Tunnel();
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tunneltestXXXXXX";
    // Resolves symbolic links, for systems where /tmp is itself a link, so that root_ is the real
    // path.
    root_ = std::filesystem::canonical(mkdtemp(tmpl)).string();
    testutil::RemoveFirstAppFolderAtExit(root_);
    AppOptions opts;
    opts.newUserService = [](AppBase& a) -> std::shared_ptr<api::UserService> {
      return user::NewService(&a);
    };
    opts.newServerPeer = [](AppBase& a, const std::string& addr, const std::string& code,
                            const std::string& id, const std::string& from,
                            message::DeviceType type) {
      return device::NewServerPeer(a, addr, code, id, from, type);
    };
    // The options must be filled in before NewAppBase receives them below.
    opts.deviceOptions.localIpv4 = kLocalIp;
    opts.deviceOptions.timeouts.systemStream = kSystemLimit;
    // Port 0 lets the system choose a free port; a test that needs the real one asks ListenAddr().
    auto a = NewAppBase(nullptr, nullptr, root_ + "/data", "127.0.0.1:0", ts_.service->ApiUrl(),
                        kDevice, "", message::DeviceTypeUser, message::ProductChannel{}, opts);
    ASSERT_TRUE(a.ok()) << a.error().message();
    app_ = *a;
    app_->GetDeviceService()->SetCache(root_ + "/cache");
    // Login comes before the wait for the device to be online. The account used is taken to be the
    // first demo account, whose uuid the tests then use as the session user.
    auto login =
        app_->GetUserService()->PhoneLogin(service::kDemoPhone, service::kDemoPassword, true);
    ASSERT_TRUE(login.ok()) << login.error().message();
    uuid_ = service::DemoAccounts()[0].uuid;
    ASSERT_TRUE(tunnel_->WaitOnline(kDevice, 1, kWait));
  }
  // Runs even when an assertion stopped SetUp half way, hence the null checks on the service and
  // the application.
  void TearDown() override {
    // The service first, so that no session task outlives the application object.
    if (ts_.service) ts_.service->Close();
    // Closing the service ends the sessions from the far side; this waits until their tasks have
    // really returned.
    EXPECT_TRUE(WaitTasksGone("device.session", kWait));
    if (app_) (void)app_->Close();
    // Drops the fixture's reference before the folder that holds the application's data and cache
    // is removed.
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  // Asks the service for a session to this device as the logged-in user. With the defaults the
  // idle value is 0, for which the device's session configuration gives 900 seconds, and no
  // differing answer address is requested.
  Result<std::shared_ptr<plexon::Session>> Open(std::string url, int32_t idle = 0,
                                                std::string answerUrl = "") {
    return tunnel_->OpenUserSession({kDevice, uuid_, uuid_, url, idle, answerUrl}, kWait);
  }

  service::TestService ts_;
  std::shared_ptr<service::TunnelServer> tunnel_;
  std::string root_;
  std::shared_ptr<AppBase> app_;
  std::string uuid_;
};

TEST_F(TunnelTest, SystemStreamAnswersNetInfo) {
  auto s = Open("tcp://__system");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto st = (*s)->Open();
  ASSERT_TRUE(st.ok());
  message::Message m;
  m.Path = "/transport/netinfo";
  m.Action = "POST";
  // Request and answer share one stream: the message is packed first, then the answer is read back
  // from the same stream under a deadline.
  ASSERT_TRUE(message::PackConnMessage(**st, m).ok());
  (void)(*st)->SetReadDeadline(net::DeadlineIn(kWait));
  message::NetInfo info;
  ASSERT_TRUE(message::UnpackConnMessage(**st, info).ok());
  EXPECT_EQ(info.LocalIpv4, kLocalIp);
  EXPECT_EQ(info.ExternalIpv4, "127.0.0.1");  // learned from the registration answer
  auto regs = tunnel_->Registrations();
  ASSERT_FALSE(regs.empty());
  // The latest registration is the one checked, as the device may have registered more than once.
  EXPECT_EQ(regs.back().LocalIpv4, kLocalIp);
}

// Nothing is written to the stream, so the device's own 300 ms limit has to end it. An error other
// than a timeout proves that the far side closed it, since our deadline would have reported
// ErrTimeout.
TEST_F(TunnelTest, SilentSystemStreamIsClosedAfterItsLimit) {
  auto s = Open("tcp://__system");
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto st = (*s)->Open();
  ASSERT_TRUE(st.ok());
  (void)(*st)->SetReadDeadline(net::DeadlineIn(kWait));
  uint8_t b;
  auto n = (*st)->Read(MutableBytes(&b, 1));
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(Is(n.error(), ErrTimeout))
      << n.error().message();  // closed by the device, not our deadline
}

TEST_F(TunnelTest, RelayStreamReachesATcpServer) {
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto listener = *l;
  // The task captures its own copy of the listener handle, so the listener stays alive while the
  // task waits in Accept. Once the relayed stream closes, Read or Write fails and the loop ends.
  Go("test.echo", [listener] {
    auto c = listener->Accept();
    if (!c) return;
    uint8_t buf[64];
    for (;;) {
      auto n = (*c)->Read(MutableBytes(buf, sizeof buf));
      // Sends back just the *n bytes read, not the whole 64-byte buffer.
      if (!n || !(*c)->Write(Bytes(buf, *n))) break;
    }
    (void)(*c)->Close();
  });
  auto s = Open("tcp://" + listener->Addr());
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto st = (*s)->Open();
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->Write(AsBytes("ping-through")).ok());
  // "ping-through" is 12 bytes long. ReadFull collects exactly that many, because a stream may
  // deliver the echo in several pieces.
  std::string got(12, '\0');
  (void)(*st)->SetReadDeadline(net::DeadlineIn(kWait));
  ASSERT_TRUE(ReadFull(**st, MutableBytes(reinterpret_cast<uint8_t*>(got.data()), 12)).ok());
  EXPECT_EQ(got, "ping-through");
  (void)(*st)->Close();
  (void)listener->Close();
}

// Addresses that relay nowhere close the session at once.
TEST_F(TunnelTest, UnusableSessionAddressesCloseTheSession) {
  // Two schemes other than tcp, and a tcp address with a second "://" inside it.
  for (const char* url : {"udp://127.0.0.1:9", "unix:///tmp/x", "tcp://a://b"}) {
    SCOPED_TRACE(url);
    auto s = Open(url);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // Opening succeeds even for these addresses, so the refusal shows only when the session's die
    // channel fires.
    EXPECT_TRUE((*s)->GetDieCh().WaitFor(kWait));
  }
}

TEST_F(TunnelTest, AnswerWithAnotherUrlClosesWithoutASession) {
  auto s = Open("tcp://__system", 0, "tcp://__other");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("device ended the session"));
}

// The check comes before the dial: the relay sees no connection.
TEST_F(TunnelTest, UserMismatchDialsNothing) {
  // Compared with the count after the call, so that dials made earlier do not matter.
  size_t before = tunnel_->RelayDials();
  // The request is packed into one end before the handler runs on this same thread, so the pipe
  // has to hold it until the handler reads the other end.
  auto [ours, theirs] = net::Pipe();
  message::UserSessionCreateRequest req;
  req.Id = 1;
  req.User = "someone-else";
  req.Url = "tcp://__system";
  ASSERT_TRUE(message::PackConnMessage(*theirs, req).ok());
  message::Message m;
  m.Path = "/device/usersession";
  m.Action = "PUT";
  // The message comes from the logged-in user while the request inside it names someone else;
  // these are the two values that must agree.
  m.FromUser = uuid_;
  // Calls the peer router directly, without the tunnel, so the handler's status comes back here
  // and its text can be checked.
  Status st = app_->GetPeerRouter()->ServeMux(Context::Background(), m, ours);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "user not match");
  EXPECT_EQ(tunnel_->RelayDials(), before);
}

TEST(UserSessionConfig, AnsweredIdleAbove600Counts) {
  struct Case {
    int32_t idle;
    int seconds;
  };
  // The boundary is strict: 600 still gives the default of 900 seconds, while 601 is taken as it
  // stands.
  for (const Case& c : {Case{0, 900}, Case{600, 900}, Case{601, 601}, Case{7200, 7200}}) {
    SCOPED_TRACE(c.idle);
    EXPECT_EQ(device::UserSessionConfig(c.idle).MaxIdleTimeout, std::chrono::seconds(c.seconds));
  }
}

TEST_F(TunnelTest, DeviceMessagesPublishEvents) {
  // One subscription covers both event kinds, so each wait below has to skip events it is not
  // looking for.
  auto sub = events::Default().Subscribe(events::DeviceDiscovered | events::StateChanged);
  struct Case {
    int32_t type;
    const char* name;
  };
  // The number 7 has no name among the device types and is published as its digits.
  for (const Case& c : {Case{1, "DeviceTypeUser"}, Case{0, "DeviceTypeShare"}, Case{7, "7"}}) {
    SCOPED_TRACE(c.type);
    message::Message m;
    m.Path = "/device/discovered";
    m.Action = "PUT";
    message::DeviceDiscovered d;
    d.DeviceId = "FOUND1";
    d.DeviceType = static_cast<message::DeviceType>(c.type);
    ASSERT_TRUE(tunnel_->SendPeerMessage(kDevice, m, d).ok());
    std::optional<events::Event> e;
    // Skips state changes that arrive in between. Each pass waits up to kWait afresh, so the limit
    // applies per event and not to the whole loop.
    do {
      ASSERT_EQ(sub->C().RecvFor(kWait, &e), ChanStatus::kOk);
    } while (!e || e->Type != events::DeviceDiscovered);
    ASSERT_TRUE(e->Data);
    EXPECT_EQ(e->Data->at("item"), "FOUND1");
    EXPECT_EQ(e->Data->at("deviceType"), c.name);
  }
  message::Message m;
  m.Path = "/device/user-message";
  m.Action = "PUT";
  message::UserMessageNotify n;
  n.MessageType = "invite";
  ASSERT_TRUE(tunnel_->SendPeerMessage(kDevice, m, n).ok());
  std::optional<events::Event> e;
  // The checks run in this order because at() throws for a missing key: the event, its data and
  // the "item" key must exist before the value is compared.
  do {
    ASSERT_EQ(sub->C().RecvFor(kWait, &e), ChanStatus::kOk);
  } while (!e || !e->Data || e->Data->count("item") == 0 || e->Data->at("item") != "usermessage");
  EXPECT_EQ(e->Data->at("messageType"), "invite");
  // The default event bus outlives the test, so the subscription is handed back.
  events::Default().Unsubscribe(sub);
}

// The relay carries a stream from this device back to itself: the header the relay read and
// the first message's exact bytes, and the answer of the system route.
TEST_F(TunnelTest, ServerRelayReachesTheTargetsSystemRouter) {
  message::Message m;
  m.Version = "0.2.57";
  m.RequestId = 4242;
  m.Path = "/transport/netinfo";
  m.Action = "POST";
  m.FromUser = uuid_;
  // The returned stream already carries m, so the test goes straight to reading the answer.
  auto c = app_->P2POverTcpServer(uuid_, kDevice, message::DeviceTypeUser, m);
  ASSERT_TRUE(c.ok()) << c.error().message();
  (void)(*c)->SetReadDeadline(net::DeadlineIn(kWait));
  message::NetInfo info;
  ASSERT_TRUE(message::UnpackConnMessage(**c, info).ok());
  EXPECT_EQ(info.LocalIpv4, kLocalIp);
  (void)(*c)->Close();

  auto calls = tunnel_->Relayed();
  ASSERT_EQ(calls.size(), 1u);
  const message::Message& h = calls[0].header;
  EXPECT_EQ(h.Path, "/device/p2povertcp");
  EXPECT_EQ(h.Action, "PUT");
  EXPECT_EQ(h.Version, "0.2.57");
  EXPECT_EQ(h.FromUser, uuid_);
  // Compares the whole map, so an additional or missing entry fails as well.
  EXPECT_EQ(h.Extra, (std::map<std::string, std::string>{{"targetAddr", tunnel_->RelayAddr()},
                                                         {"targetDeviceId", kDevice},
                                                         {"targetDeviceType", "DeviceTypeUser"}}));
  // Rebuilds the expected frame: four bytes of framing followed by the m.Size() bytes of the
  // message. Any field changed on the way, such as the request id 4242, would show in the
  // comparison.
  std::string want(4 + m.Size(), '\0');
  ASSERT_TRUE(
      message::PackMessage(MutableBytes(reinterpret_cast<uint8_t*>(want.data()), want.size()), m)
          .ok());
  EXPECT_EQ(calls[0].framed, want);
}

TEST_F(TunnelTest, RelayForAUserNotGrantedHereFails) {
  message::Message m;
  m.Path = "/transport/netinfo";
  auto c = app_->P2POverTcpServer("u-other-0002", kDevice, message::DeviceTypeUser, m);
  ASSERT_FALSE(c.ok());
  // The same error text that GetUserKey gives for an unknown user.
  EXPECT_EQ(c.error().message(), "device user not found");
}

// The service's own pseudo-user: the session is dialled to the message endpoint's address
// and keyed by the server key, and its system streams are served like any user's.
TEST_F(TunnelTest, PseudoUserSessionReachesTheSystemRouter) {
  const std::string& pseudo = platform::GetSettings().pseudoUserToken;
  // Calls the tunnel directly because the Open helper always uses the logged-in user.
  auto s = tunnel_->OpenUserSession({kDevice, pseudo, pseudo, "tcp://__system", 0, ""}, kWait);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto st = (*s)->Open();
  ASSERT_TRUE(st.ok());
  message::Message m;
  m.Path = "/transport/netinfo";
  m.Action = "POST";
  ASSERT_TRUE(message::PackConnMessage(**st, m).ok());
  (void)(*st)->SetReadDeadline(net::DeadlineIn(kWait));
  message::NetInfo info;
  ASSERT_TRUE(message::UnpackConnMessage(**st, info).ok());
  EXPECT_EQ(info.LocalIpv4, kLocalIp);
}

// Waits until the device's handler closed the tunnel stream, that is, until it returned.
void WaitHandled(const net::ConnPtr& stream) {
  (void)stream->SetReadDeadline(net::DeadlineIn(kWait));
  uint8_t b[16];
  // Expects no data: a successful read fails the check just as a timeout does.
  auto n = stream->Read(MutableBytes(b, sizeof b));
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(Is(n.error(), ErrTimeout));
}

// The users the service grants arrive on the tunnel; an empty list changes nothing.
TEST_F(TunnelTest, UserDiscoveredReplacesTheGrantedUsers) {
  message::Message m;
  m.Path = "/device/user-discovered";
  m.Action = "PUT";
  message::DeviceRegistResponse empty;
  auto st = tunnel_->SendPeerMessage(kDevice, m, empty);
  ASSERT_TRUE(st.ok());
  // Without this wait the next check could run before the handler did, and would then pass without
  // proving anything.
  WaitHandled(*st);
  EXPECT_TRUE(app_->GetUserKey(uuid_).ok());

  message::DeviceRegistResponse r;
  message::DeviceUser u;
  u.UserId = 77;
  u.UserToken = "u-granted-later";
  u.UserAddr = tunnel_->RelayAddr();
  u.TransKey = std::string(56, 'k');
  r.DeviceUsers.push_back(u);
  auto paths = ts_.service->TlsPaths();
  // Counts the updates already made, so that the wait below needs one more: with 2 seen before, it
  // waits for the third.
  size_t updates = std::count(paths.begin(), paths.end(), "/device/update");
  st = tunnel_->SendPeerMessage(kDevice, m, r);
  ASSERT_TRUE(st.ok());
  // Having taken the list, the device reports its users to the service.
  ASSERT_TRUE(ts_.service->WaitTlsPath("/device/update", updates + 1, kWait));
  auto key = app_->GetUserKey("u-granted-later");
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->transKey, u.TransKey);
  // The test puts no server key into r, yet the new user's entry has to carry the tunnel's.
  EXPECT_EQ(key->serverKey, tunnel_->ServerKey());
  // The list replaces the earlier one.
  auto old = app_->GetUserKey(uuid_);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "device user not found");
}

// The service checks that an address reaches this device: a keyed message on the local
// port, answered under the server key only when it names this device.
TEST_F(TunnelTest, CheckAddrAnswersOnlyForThisDevice) {
  struct Case {
    const char* deviceId;
    bool answered;
  };
  for (const Case& c : {Case{kDevice, true}, Case{"OTHERDEV", false}}) {
    SCOPED_TRACE(c.deviceId);
    auto raw = net::DialTCP(app_->ListenAddr(), kWait);
    ASSERT_TRUE(raw.ok());
    auto w = conn::NewMessageHeaderWriterFromBlock(tunnel_->ServerKey(),
                                                   platform::GetSettings().cipherSalt, *raw);
    ASSERT_TRUE(w.ok());
    message::Message m;
    m.Path = "/device/checkAddr";
    m.Action = "POST";
    message::CheckExternalAddr check;
    check.DeviceId = c.deviceId;
    check.NewAddr = "198.51.100.7:8896";
    ASSERT_TRUE((*w)->WriteMessageData(m, check).ok());
    // The answer is read through a cipher stream on the same connection, built from the same key
    // and salt and the random bytes of the writer that sent the request. The request therefore has
    // to be written first.
    auto enc = conn::NewSalsa20ConnFromBlock(*raw, tunnel_->ServerKey(),
                                             platform::GetSettings().cipherSalt, (*w)->RanBytes());
    ASSERT_TRUE(enc.ok());
    (void)(*enc)->SetReadDeadline(net::DeadlineIn(kWait));
    message::CheckExternalAddr answer;
    auto got = message::UnpackConnMessage(**enc, answer);
    if (c.answered) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(answer.Status, "OK");
      EXPECT_EQ(answer.DeviceId, kDevice);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(Is(got.error(), ErrTimeout));  // closed, not left hanging
    }
    (void)(*raw)->Close();
  }
}

}  // namespace
}  // namespace larimo::app
