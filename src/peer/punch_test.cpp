/*
 * Runs the punching engine over real UDP sockets on this machine's own non-loopback IPv4 address,
 * with a STUN server in the same process. One test joins two full engines through Meeting; the
 * others set a single engine against fixed JSON or a HandPeer to bring out its errors. The Punch
 * fixture supplies sockets, server and short limits, so the tests run in real time.
 */
#include "peer/punch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/net/ifaddr.h"
#include "peer/stun/stun.h"
#include "testing/netlab/netlab.h"
#include "testing/service/stun_server.h"

namespace larimo::peer {
namespace {

// An address of this machine that is not loopback: punching refuses loopback.
std::optional<std::string> HostIP() {
  auto ips = net::InterfaceIPs();
  if (!ips.ok()) return std::nullopt;
  for (const auto& ip : *ips) {
    if (!ip.v6 && net::IsGlobalUnicast(ip)) return ip.IPString();
  }
  return std::nullopt;
}

class Punch : public testing::Test {
 protected:
  void SetUp() override {
    auto ip = HostIP();
    if (!ip) {
      // In CI a missing address fails the test instead of skipping it, so lost coverage is noticed
      // there.
      if (netlab::InCI()) FAIL() << "no non-loopback IPv4 address";
      GTEST_SKIP() << "no non-loopback IPv4 address";
    }
    ip_ = *ip;
    stun_ = *service::StunServer::Start({ip_ + ":0"});
  }

  // DecisionTime leaves room for about three 100ms probe rounds and must stay well below
  // PeerDeadline, or the initiator would give up before deciding.
  Config Fast() const {
    return Config{.ProbeTimeout = 100ms,
                  .ProbeInterval = 50ms,
                  .DecisionTime = 300ms,
                  .PeerDeadline = 1500ms,
                  .StunServer = stun_->Addrs()[0].String()};
  }
  std::shared_ptr<net::UdpConn> Sock() { return *net::ListenUDP(ip_ + ":0"); }

  std::string ip_;
  std::unique_ptr<service::StunServer> stun_;
};

// Exchange and synchronisation of two engines in one process.
struct Meeting {
  // toA carries B's list and toB carries A's. A promise can be set and its future taken only once,
  // so a Meeting serves a single exchange.
  std::promise<std::string> toA, toB;
  Signal tokenA, tokenB;

  ExchangeCandidatesFun Xchg(bool a) {
    return [this, a](const std::string& mine) {
      (a ? toB : toA).set_value(mine);
      // Blocks until the other side has handed over its list, so the two engines need separate
      // threads.
      return (a ? toA : toB).get_future().get();
    };
  }
  PeerSyncFun Sync(bool a) {
    return [this, a](bool wait) -> Status {
      if (!wait) {
        (a ? tokenA : tokenB).Set();
        return {};
      }
      // Each side waits for the other's token, never its own.
      if (!(a ? tokenB : tokenA).WaitFor(5s)) return ErrTimeout;
      return {};
    };
  }
};

TEST_F(Punch, TwoSidesMeetOnTheChosenPair) {
  auto sa = Sock(), sb = Sock();
  Meeting m;
  Result<std::shared_ptr<Conn>> a = ErrTimeout;
  // The thread writes a, which is read only after the join.
  std::thread initiator([&] { a = ConnectSockOpt(sa, m.Xchg(true), m.Sync(true), true, Fast()); });
  auto b = ConnectSockOpt(sb, m.Xchg(false), m.Sync(false), false, Fast());
  initiator.join();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*a)->RemoteAddr(), sb->LocalAddr().String());
  EXPECT_EQ((*b)->RemoteAddr(), sa->LocalAddr().String());
  // No NAT lies between the sockets, so the far side saw A's own address.
  EXPECT_EQ((*a)->LocalAddr(), sa->LocalAddr().String());

  // Late probes may still be queued; the path reads only the far side's datagrams.
  auto stranger = Sock();
  // Sent before the ping: if Read let it through, the loop below would meet bytes that are neither
  // the ping nor a STUN packet.
  ASSERT_TRUE(stranger->WriteTo(AsBytes("noise"), sb->LocalAddr()).ok());
  ASSERT_TRUE((*a)->Write(std::string_view("ping")).ok());
  (void)(*b)->SetReadDeadline(net::DeadlineIn(5s));
  uint8_t buf[1500];
  for (;;) {
    auto n = (*b)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (AsText(Bytes(buf, *n)) == "ping") break;
    EXPECT_TRUE(stun::ParsePacket(Bytes(buf, *n), {}).ok()) << "not a late probe";
  }
}

TEST_F(Punch, EndsWithTheseErrors) {
  struct Case {
    std::string name;
    bool initiator;
    std::string farJson;
    std::string want;
  };
  const Case cases[] = {
      {"the exchange failed", false, "", "xchg failed"},
      {"no far candidates", false, "[]", "haven't heard from my peer after 1.5s"},
      {"a far list that is no list", false, "{", "xchg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConnectSockOpt(
        Sock(), [&](const std::string&) { return c.farJson; }, [](bool) -> Status { return {}; },
        c.initiator, Fast());
    ASSERT_FALSE(r.ok());
    // The text for the malformed list comes from the decoder, so only the failure itself is
    // checked.
    if (c.want != "xchg") {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  auto lo = *net::ListenUDP("127.0.0.1:0");
  // GatherCandidates refuses before the exchange function is called, so the list it would return
  // plays no part.
  auto r = ConnectSockOpt(
      lo, [](const std::string&) { return std::string("[]"); }, [](bool) -> Status { return {}; },
      false, Fast());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Connecting over loopback not supported");
}

// A far side driven by hand: answers probes (or not) and may send its own.
class HandPeer {
 public:
  // With answer false the thread still reads, but drops every probe.
  HandPeer(std::shared_ptr<net::UdpConn> sock, bool answer) : sock_(std::move(sock)) {
    t_ = std::thread([this, answer] {
      uint8_t buf[1500];
      for (;;) {
        auto r = sock_->ReadFrom(buf);
        // The thread's only way out: a failed read, which the destructor brings about.
        if (!r.ok()) return;
        auto p = stun::ParsePacket(Bytes(buf, r->first), {});
        if (!answer || !p.ok() || p->cls != stun::kClassRequest) continue;
        (void)sock_->WriteTo(*stun::BindResponse(p->tid, r->second, {}, false), r->second);
      }
    });
  }
  // Closing must come before the join, because the thread may be blocked in ReadFrom.
  ~HandPeer() {
    (void)sock_->Close();
    t_.join();
  }
  std::string Json(int64_t prio) const {
    return EncodeCandidates({{.Addr = sock_->LocalAddr(), .Prio = prio}});
  }
  std::shared_ptr<net::UdpConn> sock_;

 private:
  std::thread t_;
};

// The far side does answer, so the attempt succeeds, but its priority 0 is not above Decide's
// starting value of 0.
TEST_F(Punch, InitiatorNeverChoosesPriorityZero) {
  HandPeer far(Sock(), true);
  auto r = ConnectSockOpt(
      Sock(), [&](const std::string&) { return far.Json(0); }, [](bool) -> Status { return {}; },
      true, Fast());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No feasible connection to peer");
}

// The far address is listed but its probes go unanswered, so success is still false when
// USE-CANDIDATE arrives from it.
TEST_F(Punch, FollowerRefusesAChoiceItNeverHeardFrom) {
  HandPeer far(Sock(), false);
  auto mine = Sock();
  const net::UdpAddr to = mine->LocalAddr();
  std::thread chooser([&] {
    // The initiator's USE-CANDIDATE for a path whose probes were never answered.
    for (int i = 0; i < 20; i++) {
      // Twenty sends 50ms apart cover about one second, within the 1.5s PeerDeadline.
      std::this_thread::sleep_for(50ms);  // resend until the engine is reading
      (void)far.sock_->WriteTo(*stun::BindRequest(stun::RandomTid(), {}, false, true), to);
    }
  });
  auto r = ConnectSockOpt(
      mine, [&](const std::string&) { return far.Json(int64_t(1) << 32); },
      [](bool) -> Status { return {}; }, false, Fast());
  // Joined before the assertions, since a failing ASSERT returns at once and destroying a joinable
  // thread terminates the process.
  chooser.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Initiator told us to use bad link");
}

}  // namespace
}  // namespace larimo::peer
