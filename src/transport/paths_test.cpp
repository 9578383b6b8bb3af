// Streams between two devices of one user in this process (127.0.0.1 and 127.0.0.2) over
// the direct and reverse TCP paths, their raw LAN streams and the fallback to the session,
// the gate of the link routes, and the timing of a connect race with scripted paths.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/net/addr.h"
#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/select.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "message/framing.h"
#include "platform/settings/settings.h"
#include "testing/lab/inprocess.h"
#include "transport/client.h"
#include "transport/transport.h"

namespace larimo::transport {
namespace {

constexpr Duration kWait = std::chrono::seconds(10);
constexpr Duration kShortBus = std::chrono::milliseconds(100);
constexpr Duration kForwarderWait = std::chrono::milliseconds(400);

class Paths : public ::testing::Test {
 protected:
  void StartLab(std::array<PathFn, 8> paths = {}) {
    lab::InProcessOptions o;
    o.appOptions.transportOptions.connBusTick = kShortBus;
    o.appOptions.transportOptions.connBusExpiry = 3 * kShortBus;
    o.appOptions.transportOptions.raceForwarderWait = kForwarderWait;
    o.appOptions.transportOptions.paths = paths;
    auto l = lab::InProcessLab::Start(o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    lab_ = std::move(*l);
  }
  void TearDown() override { lab_.reset(); }

  lab::InProcessDevice& A() { return lab_->Device(0); }
  lab::InProcessDevice& B() { return lab_->Device(1); }
  std::shared_ptr<Transport> TA() { return A().app->DeviceTransport(); }
  const std::string& Token() { return lab_->UserToken(); }

  Result<net::ConnPtr> Open(uint32_t access) {
    return TA()->OpenStream(Context::Background(), Token(), B().deviceId, message::DeviceTypeUser,
                            access);
  }
  // Asks B for an echo on a stream: B answers with the addresses of what carries it.
  message::EchoResponse Echo(const net::ConnPtr& s) {
    message::EchoResponse resp;
    message::Message m = TA()->newMessage("/transport/echo", Token());
    (void)s->SetDeadline(net::DeadlineIn(kWait));
    auto w = message::PackConnMessage(*s, m);
    EXPECT_TRUE(w.ok()) << w.error().message();
    auto st = message::UnpackConnMessage(*s, resp);
    EXPECT_TRUE(st.ok()) << st.error().message();
    (void)s->Close();
    return resp;
  }
  message::TransportPeerInfo Slot0() {
    auto all = TA()->LinkStatus();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty() || all[0]->Peers.empty()) return {};
    EXPECT_EQ(all[0]->Peers[0].PeerType, 0);
    return all[0]->Peers[0];
  }

  // The listener's socket is closed by its accept task: until then the kernel still takes
  // connections into the backlog. Dials until one is refused.
  static bool Refuses(const std::string& addr) {
    for (int i = 0; i < 200; i++) {
      auto c = net::DialTCP(addr, kWait);
      if (!c.ok()) return true;
      (void)(*c)->Close();
      Select().After(std::chrono::milliseconds(10), [] {}).Run();
    }
    return false;
  }

  std::unique_ptr<lab::InProcessLab> lab_;
};

// A dials B's local port; each stream is then a connection of its own, and when B's port
// no longer answers, a stream of the session.
TEST_F(Paths, DirectLinkGivesRawStreamsThenFallsBackToTheSession) {
  StartLab();
  auto s = Open(message::AccessTypeLocalToRemoteByInnerTcp);
  ASSERT_TRUE(s.ok()) << s.error().message();
  message::TransportPeerInfo peer = Slot0();
  EXPECT_TRUE(peer.Online);
  EXPECT_EQ(peer.RemoteAddr, B().listenAddr);
  message::EchoResponse raw = Echo(*s);
  EXPECT_EQ(raw.Status, "OK");
  EXPECT_EQ(raw.LocalAddr, B().listenAddr);
  ASSERT_TRUE(WaitTasksGone("transport.connectAll", kWait));
  EXPECT_NE(raw.RequestAddr, peer.LocalAddr);  // not the session's connection

  auto info = TA()->LinkStatus();
  ASSERT_EQ(info.size(), 1u);
  ASSERT_TRUE(info[0]->ShakeInfo);
  EXPECT_TRUE(info[0]->ShakeInfo->LocalNetStatus->InnerTcpPing);
  EXPECT_TRUE(info[0]->AllFinished);
  EXPECT_TRUE(info[0]->LastPeerStatus[0]);
  ASSERT_NE(TA()->AccessDirectly(B().deviceId), nullptr);

  B().app->CloseListener();
  ASSERT_TRUE(Refuses(B().listenAddr));
  auto s2 = Open(message::AccessTypeLocalToRemoteByInnerTcp);
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  message::EchoResponse muxed = Echo(*s2);
  EXPECT_EQ(muxed.Status, "OK");
  EXPECT_EQ(muxed.RequestAddr, peer.LocalAddr);
}

// B dials A's local port on A's request through the relay and the connection bus; A is the
// session's client. Raw streams come the same way; without A's port, from the session.
TEST_F(Paths, ReverseLinkGivesRawStreamsThenFallsBackToTheSession) {
  StartLab();
  auto s = Open(message::AccessTypeRemoteToLocalByInnerTcp);
  ASSERT_TRUE(s.ok()) << s.error().message();
  message::TransportPeerInfo peer = Slot0();
  EXPECT_TRUE(peer.Online);
  EXPECT_EQ(peer.LocalAddr, A().listenAddr);  // B dialled A
  message::EchoResponse raw = Echo(*s);
  EXPECT_EQ(raw.Status, "OK");
  EXPECT_EQ(raw.RequestAddr, A().listenAddr);
  ASSERT_TRUE(WaitTasksGone("transport.connectAll", kWait));
  EXPECT_NE(raw.LocalAddr, peer.RemoteAddr);

  auto info = TA()->LinkStatus();
  ASSERT_EQ(info.size(), 1u);
  ASSERT_TRUE(info[0]->ShakeInfo);
  EXPECT_TRUE(info[0]->ShakeInfo->RemoteNetStatus->InnerTcpPing);

  A().app->CloseListener();
  ASSERT_TRUE(Refuses(A().listenAddr));
  auto s2 = Open(message::AccessTypeRemoteToLocalByInnerTcp);
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  message::EchoResponse muxed = Echo(*s2);
  EXPECT_EQ(muxed.Status, "OK");
  EXPECT_EQ(muxed.LocalAddr, peer.RemoteAddr);
}

// With the relay first and not every kind allowed, the relay alone answers.
TEST_F(Paths, RelayFirstGivesTheRelayedStream) {
  StartLab();
  auto s = Open(message::kAccessLanRelayFirst);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(Echo(*s).Status, "OK");
  auto info = TA()->LinkStatus();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0]->Peers.empty());
}

// The first message of every link route must name a user granted on the device: otherwise
// the connection is closed unanswered.
TEST_F(Paths, LinkRoutesRefuseAUserNotGrantedHere) {
  StartLab();
  auto keys = A().app->GetUserKey(Token());
  ASSERT_TRUE(keys.ok());
  for (const char* path : {"/transport/plexon_directly", "/transport/plexon_reverse",
                           "/transport/nat_directly", "/transport/nat_reverse"}) {
    for (const char* user : {"u-not-granted", ""}) {
      SCOPED_TRACE(std::string(path) + " user=" + user);
      auto c = net::DialTCP(B().listenAddr, kWait);
      ASSERT_TRUE(c.ok());
      auto w = conn::NewMessageHeaderWriterFromBlock(keys->serverKey,
                                                     platform::GetSettings().cipherSalt, *c);
      ASSERT_TRUE(w.ok());
      message::Message m = TA()->newMessage(path, user);
      m.Extra["targetAddr"] = A().listenAddr;
      m.Extra["id"] = "0f6a3b8e-2b1c-4d5e-8f90-123456789abc";
      ASSERT_TRUE((*w)->WriteMessage(m, 0).ok());
      auto enc = conn::NewSalsa20ConnFromBlock(
          *c, keys->transKey, platform::GetSettings().cipherSalt, (*w)->RanBytes());
      ASSERT_TRUE(enc.ok());
      (void)(*enc)->SetReadDeadline(net::DeadlineIn(kWait));
      message::NatConnectedResponse resp;
      auto st = message::UnpackConnMessage(**enc, resp);
      ASSERT_FALSE(st.ok());
      EXPECT_FALSE(Is(st.error(), ErrTimeout)) << "left open";
      (void)(*c)->Close();
    }
  }
}

// A path that delivers a dialer of its own making.
class FakeDialer final : public peerDialer {
 public:
  Status Close() override {
    closed_.Set();
    return Ok();
  }
  const Signal& GetDieCh() override { return closed_; }
  message::TransportPeerInfo Info() override { return {"fake-local", "fake-remote", !IsClosed()}; }
  bool IsClosed() override { return closed_.IsSet(); }
  Result<net::ConnPtr> OpenStream() override { return net::Pipe().first; }

 private:
  Signal closed_;
};

struct Script {
  std::mutex mu;
  std::vector<std::pair<int, MonoTime>> started;       // channel, when
  std::map<int, std::shared_ptr<FakeDialer>> dialers;  // by channel

  PathFn Path(int channel, Duration hold, bool deliver) {
    return [this, channel, hold, deliver](
               const ContextPtr&, const std::shared_ptr<transportClient>&,
               const std::shared_ptr<handshaker>&, const ChanPtr<PeerDialerPtr>& out) {
      std::shared_ptr<FakeDialer> d;
      {
        std::lock_guard l(mu);
        started.emplace_back(channel, std::chrono::steady_clock::now());
        if (deliver) dialers[channel] = d = std::make_shared<FakeDialer>();
      }
      if (hold > Duration::zero()) Select().After(hold, [] {}).Run();
      if (d) (void)out->TrySend(d);
    };
  }
  std::optional<MonoTime> Started(int channel) {
    std::lock_guard l(mu);
    for (auto& [c, t] : started) {
      if (c == channel) return t;
    }
    return std::nullopt;
  }
};

// The forwarder joins only after the TCP paths had their time without all ending.
TEST_F(Paths, ForwarderJoinsTheRaceOnlyAfterTheTcpWait) {
  Script script;
  std::array<PathFn, 8> paths{};
  paths[0] = script.Path(0, 3 * kForwarderWait, false);
  paths[7] = script.Path(7, Duration::zero(), true);
  StartLab(paths);
  auto s = Open(message::AccessTypeLocalToRemoteByInnerTcp | message::AccessTypeP2PByForwarder);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto lan = script.Started(0), fwd = script.Started(7);
  ASSERT_TRUE(lan && fwd);
  // Measured from the LAN path's start, a moment after the race's.
  EXPECT_GE(*fwd - *lan, kForwarderWait - std::chrono::milliseconds(50));
  EXPECT_LT(*fwd - *lan, 3 * kForwarderWait);  // not after the LAN path ended
}

// Every path ending without a peer within the wait: no forwarder, and the handshake is
// dropped, so the next request learns both devices' addresses again.
TEST_F(Paths, RaceThatStoresNothingDropsTheHandshake) {
  Script script;
  std::array<PathFn, 8> paths{};
  paths[0] = script.Path(0, Duration::zero(), false);
  paths[1] = script.Path(1, Duration::zero(), false);
  paths[6] = script.Path(6, Duration::zero(), false);
  paths[7] = script.Path(7, Duration::zero(), true);
  StartLab(paths);
  auto s = Open(message::kAccessAll);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "peer not found");
  EXPECT_FALSE(script.Started(7));
  auto info = TA()->LinkStatus();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_FALSE(info[0]->ShakeInfo);
  EXPECT_FALSE(info[0]->AllFinished);
}

// Two paths of one slot both deliver: the slot keeps the first, the second is closed.
TEST_F(Paths, DuplicateSlotKeepsTheFirstDialer) {
  Script script;
  std::array<PathFn, 8> paths{};
  paths[0] = script.Path(0, Duration::zero(), true);
  paths[1] = script.Path(1, kForwarderWait / 4, true);
  StartLab(paths);
  auto s =
      Open(message::AccessTypeLocalToRemoteByInnerTcp | message::AccessTypeRemoteToLocalByInnerTcp);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The race goes on until both paths ended.
  ASSERT_TRUE(WaitTasksGone("transport.connectAll", kWait));
  std::lock_guard l(script.mu);
  ASSERT_EQ(script.dialers.size(), 2u);
  EXPECT_FALSE(script.dialers[0]->IsClosed());  // delivered first
  EXPECT_TRUE(script.dialers[1]->IsClosed());
  auto info = TA()->LinkStatus();
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[0]->Peers.size(), 1u);
  EXPECT_TRUE(info[0]->Peers[0].Online);
  EXPECT_TRUE(info[0]->AllFinished);
}

TEST_F(Paths, OnClientConnectedKeys) {
  StartLab();
  EXPECT_EQ(TA()->OnClientConnected("no-colon").error().message(), "error key");
  EXPECT_EQ(TA()->OnClientConnected("a:b").error().message(), "client not found");
  EXPECT_TRUE(TA()->LinkStatus().empty());
  EXPECT_EQ(TA()->AccessDirectly(B().deviceId), nullptr);
}

}  // namespace
}  // namespace larimo::transport
