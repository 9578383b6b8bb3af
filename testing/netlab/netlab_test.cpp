// The lab's routers behave as the NAT kinds they are named after, and hole punching
// between homes succeeds or fails by the kinds of their routers.
#include "testing/netlab/netlab.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/net/udp.h"
#include "base/task.h"
#include "conn/aes_stun_conn.h"
#include "lib/kcp/session.h"
#include "peer/punch.h"
#include "peer/stun/natclass.h"
#include "peer/stun/stun.h"
#include "platform/settings/settings.h"
#include "testing/netlab/impair.h"
#include "testing/service/stun_server.h"

namespace larimo::netlab {
namespace {

// Gives each test a fresh lab with a STUN server listening on both service addresses, so a test
// can compare what two destinations see of one socket.
class LabTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both macros return from SetUp, and the test body is then not run. TearDown still is, which
    // is why it checks `stun_` for null.
    if (auto st = CanBuildLabs(); !st) {
      if (InCI()) FAIL() << st.error().message();
      GTEST_SKIP() << st.error().message();
    }
    auto lab = Lab::Make();
    ASSERT_TRUE(lab.ok()) << lab.error().message();
    lab_ = std::move(*lab);
    const std::string ip1(Lab::kServiceIP1), ip2(Lab::kServiceIP2);
    // A socket belongs to the namespace of the thread that creates it, so the server has to be
    // started from inside the wan.
    ASSERT_TRUE(Lab::InNamespace(lab_->wanNs(), [&] {
                  stun_ = *service::StunServer::Start({ip1 + ":3478", ip2 + ":3478"});
                }).ok());
  }
  void TearDown() override {
    // The server is closed before the lab removes the namespace its sockets live in.
    if (stun_) stun_->Close();
    lab_.reset();
  }

  // The expectation covers entering the namespace; when the bind itself fails, the result is null.
  static std::shared_ptr<net::UdpConn> SocketIn(const std::string& ns, const std::string& addr) {
    std::shared_ptr<net::UdpConn> s;
    EXPECT_TRUE(Lab::InNamespace(ns, [&] {
                  auto r = net::ListenUDP(addr);
                  if (r.ok()) s = *r;
                }).ok());
    return s;
  }

  // The socket's address as the STUN server at `server` sees it.
  static Result<net::UdpAddr> Reflexive(const std::shared_ptr<net::UdpConn>& sock,
                                        std::string_view server) {
    // Works on the caller's own socket and not on a new one, because the router's mapping belongs
    // to the socket's port. Two calls with different servers therefore show whether the mapping
    // depends on the destination.
    auto pc = conn::NewAESStunConn(sock, platform::GetSettings());
    (void)pc->SetDeadline(net::DeadlineIn(2s));
    const auto tid = peer::stun::RandomTid();
    LARIMO_RETURN_IF_ERROR(pc->WriteTo(*peer::stun::BindRequest(tid, {}, true, false),
                                       *net::UdpAddr::Parse(fmt::format("{}:3478", server))));
    std::vector<uint8_t> buf(1024);
    LARIMO_ASSIGN_OR_RETURN(auto got, pc->ReadFrom(buf));
    (void)pc->SetDeadline({});
    LARIMO_ASSIGN_OR_RETURN(auto p, peer::stun::ParsePacket(Bytes(buf.data(), got.first), {}));
    // The random id ties the answer to this request, so a late answer to an earlier call on the
    // same socket is not taken for this one.
    if (!p.addr || p.tid != tid) return NewError("no address");
    return *p.addr;
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<service::StunServer> stun_;
};

TEST_F(LabTest, NatTypeTablePerRouterKind) {
  struct Row {
    NatKind kind;
    bool translated;          // the service sees another address than the host's
    bool samePerDestination;  // both service addresses see one mapping
    bool strangerGetsIn;      // a third party reaches the mapping unasked
  };
  const Row rows[] = {
      {NatKind::kPortRestricted, true, true, false},
      {NatKind::kFullCone, true, true, true},
      {NatKind::kSymmetric, true, false, false},
      {NatKind::kFirewall, false, true, false},
  };
  auto stranger = SocketIn(lab_->wanNs(), "203.0.113.2:0");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(NatKindName(row.kind)));
    auto home = lab_->AddHome(row.kind);
    ASSERT_TRUE(home.ok()) << home.error().message();
    auto sock = SocketIn(home->ns, home->ip + ":0");
    auto m1 = Reflexive(sock, Lab::kServiceIP1);
    auto m2 = Reflexive(sock, Lab::kServiceIP2);
    ASSERT_TRUE(m1.ok()) << m1.error().message();
    ASSERT_TRUE(m2.ok()) << m2.error().message();
    EXPECT_EQ(m1->IPString() != home->ip, row.translated) << m1->String();
    if (row.translated) {
      EXPECT_EQ(m1->IPString(), home->routerWan);
    }
    // A router has a single wan address, so the two mappings of a symmetric one can differ in the
    // port alone.
    EXPECT_EQ(*m1 == *m2, row.samePerDestination) << m1->String() << " " << m2->String();

    // Without translation `m1` is the host's own address. The wan has a route to it, so it is the
    // router's filter that stops the knock, not a missing route.
    ASSERT_TRUE(stranger->WriteTo(AsBytes("knock"), *m1).ok());
    (void)sock->SetReadDeadline(net::DeadlineIn(300ms));
    uint8_t buf[64];
    // Reads on until the deadline set above ends the loop, so another datagram arriving first does
    // not hide the knock. Each row thus waits about 300 ms, also when the knock got in.
    bool in = false;
    for (;;) {
      auto r = sock->ReadFrom(buf);
      if (!r.ok()) break;
      if (AsText(Bytes(buf, r->first)) == "knock") in = true;
    }
    EXPECT_EQ(in, row.strangerGetsIn);
  }
}

// Short limits: the lab's links answer in microseconds.
peer::Config LabConfig() {
  // PeerDeadline also sets how long a failed punch may take in HolePunchingByNatPair: 1.5 s plus 2
  // s of room, 3.5 s in all.
  return peer::Config{.ProbeTimeout = 200ms,
                      .ProbeInterval = 100ms,
                      .DecisionTime = 600ms,
                      .PeerDeadline = 1500ms,
                      .StunServer = fmt::format("{}:3478", Lab::kServiceIP1)};
}

// Both results start as timeouts, so a side that never got to run counts as failed. The sockets
// are kept because the KCP stream later runs over the same pair.
struct Outcome {
  Result<std::shared_ptr<peer::Conn>> a = ErrTimeout, b = ErrTimeout;
  std::shared_ptr<net::UdpConn> sa, sb;
};

// Punches between the hosts of two homes, `a` deciding; each engine runs inside its home.
Outcome PunchBetween(const Home& a, const Home& b) {
  Outcome o;
  (void)Lab::InNamespace(a.ns, [&] { o.sa = *net::ListenUDP("0.0.0.0:0"); });
  (void)Lab::InNamespace(b.ns, [&] { o.sb = *net::ListenUDP("0.0.0.0:0"); });
  // Named after the receiver: `toA` carries what B sends. A promise can be set and read once, so
  // each side may exchange one message per punch.
  std::promise<std::string> toA, toB;
  // Named after the side that sets it: A sets `tokA` and B waits for it.
  Signal tokA, tokB;
  auto side = [&](bool isA) {
    // Sends its own message before waiting for the other's; the other order on both sides would
    // block them forever.
    auto xchg = [&, isA](const std::string& mine) {
      (isA ? toB : toA).set_value(mine);
      return (isA ? toA : toB).get_future().get();
    };
    auto syn = [&, isA](bool wait) -> Status {
      if (!wait) {
        (isA ? tokA : tokB).Set();
        return {};
      }
      return (isA ? tokB : tokA).WaitFor(5s) ? Status{} : Status(ErrTimeout);
    };
    (void)Lab::InNamespace(isA ? a.ns : b.ns, [&] {
      auto r = peer::ConnectSockOpt(isA ? o.sa : o.sb, xchg, syn, isA, LabConfig());
      (isA ? o.a : o.b) = r;
    });
  };
  // The sides wait for each other's messages and signals, so they must run at the same time: A on
  // a new thread, B on this one. The join has to come before the return, since both use the locals
  // here by reference.
  std::thread ta([&] { side(true); });
  side(false);
  ta.join();
  return o;
}

// The classic NAT-type tests against the service's STUN server in its two-address layout
// tell each kind of lab router by the class its behaviour has.
TEST_F(LabTest, ClassicNatTypePerRouterKind) {
  const std::string ip1(Lab::kServiceIP1), ip2(Lab::kServiceIP2);
  std::unique_ptr<service::StunServer> classic;
  ASSERT_TRUE(Lab::InNamespace(lab_->wanNs(), [&] {
                // Uses ports 3479 and 3480 because the fixture's server already holds 3478 on the
                // same two addresses.
                auto s = service::StunServer::StartClassic(ip1, ip2, 3479, 3480);
                ASSERT_TRUE(s.ok()) << s.error().message();
                classic = std::move(*s);
              }).ok());
  struct Row {
    std::optional<NatKind> kind;  // none: the host sits on the wan itself
    int want;
  };
  // The firewall row differs from the last one although neither translates: both hosts see their
  // own address come back, but the firewall drops answers from an address or port the host has not
  // written to.
  const Row rows[] = {
      {NatKind::kFullCone, peer::stun::kNATFull},
      {NatKind::kPortRestricted, peer::stun::kNATPortRestricted},
      {NatKind::kSymmetric, peer::stun::kNATSymmetric},
      {NatKind::kFirewall, peer::stun::kNATSymmetricUDPFirewall},
      {std::nullopt, peer::stun::kNATNone},
  };
  peer::stun::NATOptions o;
  o.testTimeout = 600ms;
  o.retryInterval = 200ms;
  for (const Row& row : rows) {
    std::string ns = lab_->wanNs();
    if (row.kind) {
      auto home = lab_->AddHome(*row.kind);
      ASSERT_TRUE(home.ok()) << home.error().message();
      ns = home->ns;
    }
    SCOPED_TRACE(row.kind ? NatKindName(*row.kind) : "no NAT");
    // Starts as an error, so a run that stops before discovery is not mistaken for a result.
    Result<peer::stun::NATResult> got = NewError("not run");
    ASSERT_TRUE(Lab::InNamespace(ns, [&] {
                  // A new socket in each row, so no mapping or flow from an earlier row can affect
                  // the classification.
                  auto sock = net::ListenUDP("0.0.0.0:0");
                  ASSERT_TRUE(sock.ok());
                  auto pc = conn::NewAESStunConn(*sock, platform::GetSettings());
                  got = peer::stun::DiscoverNAT(*pc, *net::UdpAddr::Parse(ip1 + ":3479"), o);
                  (void)pc->Close();
                }).ok());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->nat, row.want) << peer::stun::NATClassName(got->nat);
  }
  classic->Close();
}

TEST_F(LabTest, HolePunchingByNatPair) {
  struct Row {
    NatKind a, b;
    bool punches;
    std::string_view reason;
  };
  const Row rows[] = {
      {NatKind::kFullCone, NatKind::kPortRestricted, true,
       "both map one port for every destination; the cone lets the first probe in"},
      {NatKind::kPortRestricted, NatKind::kPortRestricted, true,
       "each side's probes open its router for the other's reflexive address"},
      {NatKind::kSymmetric, NatKind::kPortRestricted, false,
       "the symmetric side's probes leave from ports the far router never wrote to"},
      {NatKind::kSymmetric, NatKind::kSymmetric, false,
       "neither side can learn the port the other will use"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} <-> {}: {}", NatKindName(row.a), NatKindName(row.b), row.reason));
    // Each row builds its own lab beside the fixture's. Both use the same addresses without
    // clashing, because their namespaces are separate networks; only the namespace names must
    // differ.
    auto lab = Lab::Make();
    ASSERT_TRUE(lab.ok());
    std::unique_ptr<service::StunServer> stun;
    ASSERT_TRUE(Lab::InNamespace((*lab)->wanNs(), [&] {
                  stun = *service::StunServer::Start({fmt::format("{}:3478", Lab::kServiceIP1),
                                                      fmt::format("{}:3478", Lab::kServiceIP2)});
                }).ok());
    auto ha = (*lab)->AddHome(row.a);
    auto hb = (*lab)->AddHome(row.b);
    ASSERT_TRUE(ha.ok() && hb.ok());
    // Taken after the lab is built, so the time limit below measures the punch and not the many
    // commands of the set-up.
    const MonoTime start = std::chrono::steady_clock::now();
    Outcome o = PunchBetween(*ha, *hb);
    const Duration took = std::chrono::steady_clock::now() - start;
    if (!row.punches) {
      EXPECT_FALSE(o.a.ok());
      EXPECT_FALSE(o.b.ok());
      if (!o.a.ok())
        std::printf("  %s: %s\n", NatKindName(row.a).data(), o.a.error().message().c_str());
      // Within the probing limit after the set-up, with room for the exchange.
      EXPECT_LT(took, LabConfig().PeerDeadline + 2s);
      stun->Close();
      continue;
    }
    ASSERT_TRUE(o.a.ok() && o.b.ok()) << (o.a.ok() ? "" : o.a.error().message()) << " / "
                                      << (o.b.ok() ? "" : o.b.error().message());
    EXPECT_EQ((*o.a)->remote().IPString(), hb->routerWan);
    EXPECT_EQ((*o.b)->remote().IPString(), ha->routerWan);

    // A KCP stream over the punched pair of sockets.
    kcp::Config kc;
    kc.kcp = kcp::Settings{.stream = true,
                           .intervalMs = 40,
                           .fastResend = 3,
                           .noCongestion = true,
                           .mtu = 1300,
                           .sndWnd = 256,
                           .rcvWnd = 512};
    kc.writeDelay = true;
    // Both ends reuse the punched sockets. The routers' mappings and open flows belong to those
    // ports, so a new socket would have to punch again.
    auto ln = *kcp::Listen(o.sb, kc);
    auto client = *kcp::Dial(o.sa, (*o.a)->remote(), kc);
    std::string payload(1 << 20, 'x');
    // The pattern repeats every 256 bytes within a 2048-byte block and moves on by one in the
    // next: byte 0 is 0, byte 2048 is 1. Swapped or repeated blocks therefore show up in the
    // comparison, which a uniform filling would hide.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7 + (i >> 11));
    ASSERT_TRUE(client->Write(payload).ok());
    // Accepting after the write works because KCP has no handshake: the listener learns of the
    // session from its first data.
    ln->SetAcceptDeadline(net::DeadlineIn(5s));
    auto s = ln->AcceptSession();
    ASSERT_TRUE(s.ok()) << s.error().message();
    std::string got(payload.size(), '\0');
    (void)(*s)->SetReadDeadline(net::DeadlineIn(10s));
    ASSERT_TRUE(
        ReadFull(**s, MutableBytes(reinterpret_cast<uint8_t*>(got.data()), got.size())).ok());
    // Compared as a plain bool, so a mismatch does not print two strings of a megabyte each.
    EXPECT_TRUE(got == payload);
    (void)client->Close();
    (void)(*s)->Close();
    (void)ln->Close();
    stun->Close();
  }
  // The sessions' tasks end before the process does.
  EXPECT_TRUE(WaitTasksGone("kcp-", 5s));
}

}  // namespace
}  // namespace larimo::netlab
