// Registration against the stand-in's tunnel server: the answer codes, the token-error
// event, the time limit, the server name check and the tunnel's life.
#include "device/server_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/mocks.h"
#include "base/net/conn.h"
#include "lib/events/events.h"
#include "message/framing.h"
#include "platform/settings/settings.h"
#include "plexon/errors.h"
#include "testing/service/fixture.h"

namespace larimo::device {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The device id and serial that Register presents. The share device registers with its serial as
// the auth code, so the recorded registration can be compared with both.
constexpr char kDevice[] = "DEVREG01";
constexpr char kSerial[] = "serial-DEVREG01";
// Register puts this limit into the options of every call, so a server that never answers costs a
// test 300 ms and not the default 30 seconds.
constexpr Duration kShortRead = std::chrono::milliseconds(300);

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test announces users itself when it wants them.
    service::ServiceOptions o;
    o.announceUsers = false;
    auto s = service::StartTestService(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc_ = std::move(*s);
    tunnel_ = svc_.service->Tunnel();
    ds_ = std::make_shared<NiceMock<api::MockDeviceService>>();
    // ON_CALL gives a default answer without demanding a call, so tests that don't look at the
    // address need no expectation of their own.
    ON_CALL(*ds_, GetLocalNetInfo(_)).WillByDefault([](message::NetInfo* info) {
      info->LocalIpv4 = "127.0.0.9";
      info->LocalPort = 8896;
      return Ok();
    });
    ON_CALL(app_, GetDeviceService()).WillByDefault(Return(ds_));
  }
  void TearDown() override { svc_.service->Close(); }

  // Registers as a share device with no user token. The read limit is overwritten whatever the
  // caller passes; the dial and write limits stay as given.
  Result<std::shared_ptr<api::ServerPeer>> Register(ServerPeerOptions opts = {}) {
    opts.readTimeout = kShortRead;
    return NewServerPeer(app_, svc_.service->PeerAddr(), kSerial, kDevice, "",
                         message::DeviceTypeShare, opts);
  }

  service::TestService svc_;
  std::shared_ptr<service::TunnelServer> tunnel_;
  std::shared_ptr<NiceMock<api::MockDeviceService>> ds_;
  NiceMock<api::MockApp> app_;
};

TEST_F(RegistrationTest, AnswerCodes) {
  struct Case {
    int32_t code;
    std::string_view error;  // empty: success
  };
  // The codes 7 and -7 have no named error, so their number must appear in the text, sign
  // included. The code -101 is left to its own test because it also publishes an event.
  const Case cases[] = {
      {0, ""},
      {-300, "server error"},
      {-201, "multiple progress"},
      {7, "server error=7"},
      {-7, "server error=-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // One answer is scripted for the one registration that follows in this round.
    tunnel_->ScriptAnswers({c.code});
    auto peer = Register();
    if (c.error.empty()) {
      ASSERT_TRUE(peer.ok()) << peer.error().message();
      (*peer)->Close().IgnoreError();
    } else {
      ASSERT_FALSE(peer.ok());
      EXPECT_EQ(peer.error().message(), c.error);
    }
  }
}

TEST_F(RegistrationTest, SilenceFailsAtTheTimeLimit) {
  tunnel_->ScriptAnswers({service::kRegistSilent});
  auto start = std::chrono::steady_clock::now();
  auto peer = Register();
  ASSERT_FALSE(peer.ok());
  EXPECT_THAT(peer.error().message(), ::testing::HasSubstr("timeout"));
  // The bound is loose on purpose: far above the 300 ms limit for slow machines, yet below the
  // default 30 seconds, so a read limit that was ignored would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The event must come exactly once: a marker published after the refusal is the next event.
TEST_F(RegistrationTest, TokenErrorPostsOneEvent) {
  // Subscribed before registering, so that the subscription already exists when the refusal
  // publishes its event.
  auto sub = events::Default().Subscribe(events::StateChanged);
  tunnel_->ScriptAnswers({-101});
  auto peer = Register();
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "token error");
  events::Default().Log(events::StateChanged, events::DataMap{{"item", "marker"}});
  std::vector<std::string> items;
  // Collects up to the marker. A missing event would leave one item and a doubled one three, and
  // both differ from the expected two.
  while (items.empty() || items.back() != "marker") {
    std::optional<events::Event> e;
    ASSERT_EQ(sub->C().RecvFor(std::chrono::seconds(5), &e), ChanStatus::kOk);
    ASSERT_TRUE(e && e->Data);
    // An event without an item is kept as an empty string, so it spoils the comparison below
    // instead of throwing from at().
    items.push_back(e->Data->count("item") ? e->Data->at("item").value_or("") : "");
  }
  events::Default().Unsubscribe(sub);
  EXPECT_EQ(items, (std::vector<std::string>{"tokenerror", "marker"}));
}

// A user device whose session the service does not know is refused as a token error.
TEST_F(RegistrationTest, UnknownSessionIsATokenError) {
  // Called directly because Register presents the share device's serial. No answer is scripted
  // here, so the refusal is the service's own.
  auto peer = NewServerPeer(app_, svc_.service->PeerAddr(), "no-such-session", kDevice,
                            "u-demo-0001", message::DeviceTypeUser);
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error().message(), "token error");
}

TEST_F(RegistrationTest, SendsTheLocalAddressAndTakesTheExternalOne) {
  EXPECT_CALL(*ds_, RefreshNetInfo()).Times(1);
  EXPECT_CALL(*ds_, SetExternalIpv4(std::string_view("127.0.0.1"))).Times(1);
  auto peer = Register();
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  auto regs = tunnel_->Registrations();
  // An assertion and not an expectation, because the lines below index the first element.
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].DeviceId, kDevice);
  EXPECT_EQ(regs[0].AuthCode, kSerial);
  EXPECT_EQ(regs[0].LocalIpv4, "127.0.0.9");
  EXPECT_EQ(regs[0].LocalPort, 8896);
  EXPECT_EQ(regs[0].DeviceType, message::DeviceTypeShare);
  EXPECT_TRUE(tunnel_->WaitOnline(kDevice, 1, std::chrono::seconds(5)));
  EXPECT_EQ((*peer)->ServerKey(), tunnel_->ServerKey());
  EXPECT_TRUE((*peer)->GetDeviceUsers().empty());
  EXPECT_EQ((*peer)->GetDeviceUser("nobody").error().message(), "device user not found");

  // After a local Close the end is visible at once: the die channel is checked without waiting,
  // and Accept fails instead of blocking for a stream.
  ASSERT_TRUE((*peer)->Close().ok());
  EXPECT_TRUE((*peer)->IsClosed());
  EXPECT_TRUE((*peer)->DieChannel().IsSet());
  auto s = (*peer)->Accept();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "broken pipe");
}

// Streams the service opens reach the device; a dropped tunnel ends the peer.
TEST_F(RegistrationTest, TunnelCarriesStreamsUntilDropped) {
  auto peer = Register();
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  // The message below is addressed by device id, so the service must have the device online first.
  ASSERT_TRUE(tunnel_->WaitOnline(kDevice, 1, std::chrono::seconds(5)));
  message::Message m;
  m.Path = "/device/discovered";
  m.Action = "PUT";
  message::DeviceDiscovered d;
  d.DeviceId = "OTHER";
  auto sent = tunnel_->SendPeerMessage(kDevice, m, d);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  auto st = (*peer)->Accept();
  ASSERT_TRUE(st.ok()) << st.error().message();
  message::Message got;
  ASSERT_TRUE(message::UnpackConnMessage(**st, got).ok());
  EXPECT_EQ(got.Path, "/device/discovered");

  // This time the service ends the tunnel. The news has to cross the connection, hence a wait
  // where the local Close needed none.
  tunnel_->DropAll();
  EXPECT_TRUE((*peer)->DieChannel().WaitFor(std::chrono::seconds(5)));
  EXPECT_FALSE((*peer)->Accept().ok());
}

// The tunnel server must present the expected name, whatever address is dialled.
TEST_F(RegistrationTest, WrongServerNameIsRefused) {
  platform::Settings s = platform::GetSettings();
  std::string good = s.tlsServerName;
  s.tlsServerName = "elsewhere.test";
  platform::SetSettings(s);
  auto peer = Register();
  // The settings are shared by the whole process, so the right name goes back before the
  // expectations and later tests don't inherit the wrong one.
  s.tlsServerName = good;
  platform::SetSettings(s);
  EXPECT_FALSE(peer.ok());
  // The refusal must come before the registration records are sent, so the server has none on
  // record.
  EXPECT_TRUE(tunnel_->Registrations().empty());
}

}  // namespace
}  // namespace larimo::device
