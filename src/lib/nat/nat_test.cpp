// The renewal engine with gateways scripted at the gateway seam (protocol::Device): port
// choice, renewal, mismatched gateways, gateways that go away, and the facade's rules.
#include "lib/nat/nat.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/signal.h"
#include "base/task.h"
#include "utils/nat_mapping.h"

namespace larimo::nat {
namespace {

using namespace std::chrono_literals;

// A gateway whose answers the test sets.
class ScriptedGateway final : public protocol::Device {
 public:
  // Without a local IP the gateway reports none; the NatMapping test maps through one of these.
  explicit ScriptedGateway(std::string id, std::optional<std::string> local = std::nullopt)
      : id_(std::move(id)), local_(std::move(local)) {}

  // Each attempt is recorded before the refusal check, so Tries also lists refused ports. A grant
  // answers the asked port plus shift_: with a shift of 2, a request for 40000 gets 40002.
  Result<int> AddPortMapping(const protocol::Protocol& proto, int internalPort, int externalPort,
                             const std::string& description, Duration lease) override {
    std::lock_guard lock(mu_);
    tries_.push_back(externalPort);
    descriptions_.push_back(description);
    leases_.push_back(lease);
    EXPECT_EQ(proto, "TCP");
    EXPECT_EQ(internalPort, 8896);
    if (refuse_) return NewError("refused");
    return externalPort + shift_;
  }
  // An empty ip_ plays a gateway that can map ports but cannot tell its external address, which is
  // an error and not an empty string.
  Result<std::string> GetExternalIPAddress() override {
    std::lock_guard lock(mu_);
    if (ip_.empty()) return NewError("no ip");
    return ip_;
  }
  std::optional<std::string> GetLocalIPAddress() override { return local_; }
  std::string ID() override { return id_; }

  std::vector<int> Tries() {
    std::lock_guard lock(mu_);
    return tries_;
  }
  std::vector<std::string> Descriptions() {
    std::lock_guard lock(mu_);
    return descriptions_;
  }
  // All three answers change under one lock, so no single call sees a mix of old and new.
  void Set(bool refuse, int shift, std::string ip) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
    shift_ = shift;
    ip_ = std::move(ip);
  }

 private:
  std::string id_;
  std::optional<std::string> local_;
  std::mutex mu_;
  bool refuse_ = false;
  int shift_ = 0;
  std::string ip_ = "198.51.100.7";
  std::vector<int> tries_;
  std::vector<std::string> descriptions_;
  std::vector<Duration> leases_;
};

TEST(Address, Text) {
  EXPECT_EQ((Address{"", 5}).String(), "0.0.0.0:5");
  EXPECT_EQ((Address{"2001:db8::1", 80}).String(), "[2001:db8::1]:80");
  EXPECT_TRUE((Address{"1.2.3.4", 1}).Equal(Address{"1.2.3.4", 1}));
  EXPECT_FALSE((Address{"1.2.3.4", 1}).Equal(Address{"1.2.3.4", 2}));
  Mapping m("TCP", {"192.168.1.5", 8896});
  EXPECT_EQ(m.String(), "TCP 192.168.1.5:8896");
}

TEST(TryNATDevice, SeededPortsAreTheSameEveryRun) {
  // Each call builds a new service and a new gateway, so equal sequences cannot come from state
  // left by an earlier run.
  auto tries = [](int known) {
    Service s(protocol::DeviceID{"AB12CD34"});
    ScriptedGateway gw("gw-1");
    gw.Set(true, 0, "");
    auto r = s.tryNATDevice(gw, 8896, known, kLease);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "refused");
    return std::make_pair(gw.Tries(), gw.Descriptions());
  };
  const auto [a, da] = tries(0);
  const auto [b, db] = tries(0);
  // A known port of 0 means none: it is not tried, so there are 10 tries and not 11.
  ASSERT_EQ(a.size(), size_t(kRandomPortTries));
  EXPECT_EQ(a, b);
  for (size_t i = 0; i < a.size(); i++) {
    // The range follows from the constants: 1024 up to 1024 + 64511 - 1 = 65534.
    EXPECT_GE(a[i], 1024);
    EXPECT_LE(a[i], 65534);
    EXPECT_EQ(da[i], fmt::format("quarnex-{}", a[i]));
  }
  // With a known port, that one first, then the same sequence.
  const auto [c, dc] = tries(40000);
  // The known port comes on top of the random tries, 10 + 1 = 11, and uses up none of them.
  ASSERT_EQ(c.size(), size_t(kRandomPortTries + 1));
  EXPECT_EQ(c[0], 40000);
  EXPECT_EQ(std::vector<int>(c.begin() + 1, c.end()), a);
  // Another gateway id gives another sequence.
  Service s(protocol::DeviceID{"AB12CD34"});
  ScriptedGateway other("gw-2");
  other.Set(true, 0, "");
  (void)s.tryNATDevice(other, 8896, 0, kLease);
  EXPECT_NE(other.Tries(), a);
}

TEST(TryNATDevice, ExternalIPMissingStillMaps) {
  Service s(protocol::DeviceID{"AB12CD34"});
  ScriptedGateway gw("gw");
  // The gateway grants 40000 + 2 = 40002 but has no external IP. The port alone is still a result.
  gw.Set(false, 2, "");
  auto r = s.tryNATDevice(gw, 8896, 40000, kLease);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), "0.0.0.0:40002");
}

// A service with short limits whose single provider returns what `gateways` holds.
struct Rig {
  std::mutex mu;
  std::vector<DevicePtr> gateways;
  std::shared_ptr<Service> svc;
  // In order: renewal, discovery timeout, lease, first-pass delay. A 300 ms renewal fits several
  // passes into a 5 s wait.
  Timing timing{300ms, 1s, 60min, 10ms};

  Rig() {
    svc = std::make_shared<Service>(protocol::DeviceID{"AB12CD34"}, timing,
                                    std::vector<DiscoverFunc>{[this](Duration, Duration) {
                                      std::lock_guard lock(mu);
                                      return gateways;
                                    }});
    Go("nat-test-serve", [s = svc] { s->Serve(); });
  }
  // The provider reads mu and gateways through this, so the loop must have ended before the
  // members go. The task name must match the one given to Go.
  ~Rig() {
    svc->Stop();
    EXPECT_TRUE(WaitTasksGone("nat-test-serve", 5s));
  }
  void SetGateways(std::vector<DevicePtr> g) {
    std::lock_guard lock(mu);
    gateways = std::move(g);
  }
};

// Changes a mapping reports, in order.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<Address>, std::vector<Address>>> seen;

  // The subscriber keeps a pointer to this object, so a Changes must live until the last call to
  // it.
  MappingChangeSubscriber Sub() {
    return [this](const MappingPtr&, const std::vector<Address>& a, const std::vector<Address>& r) {
      std::lock_guard lock(mu);
      seen.emplace_back(a, r);
      cv.notify_all();
    };
  }
  // The count is tested and not the signal alone, so a change that came before the wait is not
  // missed. More than n also passes.
  bool WaitCount(size_t n, Duration limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return seen.size() >= n; });
  }
};

TEST(Service, AcquiresRenewsAndFollowsThePort) {
  Changes ch;  // outlives the rig, whose end reports the cleared addresses
  Rig rig;
  auto gw = std::make_shared<ScriptedGateway>("gw", "10.1.0.2");
  rig.SetGateways({gw});
  auto m = rig.svc->NewMapping("TCP", "10.1.0.2", 8896);
  m->OnChanged(ch.Sub());
  ASSERT_TRUE(ch.WaitCount(1));
  auto first = m->ExternalAddresses();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].IP, "198.51.100.7");
  const auto due = m->Expires();

  // The gateway now maps the port elsewhere: the renewal reports old out, new in.
  gw->Set(false, 1, "198.51.100.7");
  // Renewals go on and may add further changes, so the checks below read the fixed entry seen[1]
  // and not the last one.
  ASSERT_TRUE(ch.WaitCount(2));
  std::lock_guard lock(ch.mu);
  ASSERT_EQ(ch.seen[1].first.size(), 1u);
  EXPECT_EQ(ch.seen[1].first[0].Port, first[0].Port + 1);
  ASSERT_EQ(ch.seen[1].second.size(), 1u);
  EXPECT_TRUE(ch.seen[1].second[0].Equal(first[0]));
  EXPECT_GT(m->Expires(), due);
  // The renewal asked for the known port first.
  EXPECT_EQ(gw->Tries()[1], first[0].Port);
}

TEST(Service, MismatchedAndVanishedGateways) {
  Changes ch;
  Rig rig;
  auto mine = std::make_shared<ScriptedGateway>("mine", "10.1.0.2");
  auto other = std::make_shared<ScriptedGateway>("other", "10.9.0.2");
  // Two routers with one id count as one: the later.
  auto dupA = std::make_shared<ScriptedGateway>("dup", "10.1.0.2");
  auto dupB = std::make_shared<ScriptedGateway>("dup", "10.1.0.2");
  rig.SetGateways({mine, other, dupA, dupB});
  auto m = rig.svc->NewMapping("TCP", "10.1.0.2", 8896);
  m->OnChanged(ch.Sub());
  ASSERT_TRUE(ch.WaitCount(1));
  EXPECT_EQ(m->ExternalAddresses().size(), 2u);
  EXPECT_TRUE(other->Tries().empty());
  EXPECT_TRUE(dupA->Tries().empty());
  EXPECT_FALSE(dupB->Tries().empty());

  // A router no longer discovered loses its address at the next pass.
  rig.SetGateways({dupB});
  ASSERT_TRUE(ch.WaitCount(2));
  EXPECT_EQ(m->ExternalAddresses().size(), 1u);
  {
    std::lock_guard lock(ch.mu);
    EXPECT_TRUE(ch.seen[1].first.empty());
    EXPECT_EQ(ch.seen[1].second.size(), 1u);
  }
  // A renewal the router refuses removes the address.
  dupB->Set(true, 0, "");
  ASSERT_TRUE(ch.WaitCount(3));
  EXPECT_TRUE(m->ExternalAddresses().empty());
}

TEST(NatMapping, SecondSubscriberHearsAtOnce) {
  auto mu = sync::NewRWMutex();
  auto gw = std::make_shared<ScriptedGateway>("gw");
  auto facade = utils::NewNatMapping(
      mu, "AB12CD34", Timing{300ms, 1s, 60min, 10ms},
      std::vector<DiscoverFunc>{[gw](Duration, Duration) { return std::vector<DevicePtr>{gw}; }});
  Changes first, second;
  facade->OnMapping("TCP", "10.1.0.2", 8896, first.Sub());
  ASSERT_TRUE(first.WaitCount(1));
  {
    std::lock_guard lock(first.mu);
    EXPECT_EQ(first.seen[0].first.size(), 1u);  // the first call is the acquired address
  }
  // The same protocol, IP and port again. The address is already there, so the new subscriber's
  // first call has both lists empty; it must ask the mapping for the addresses.
  facade->OnMapping("TCP", "10.1.0.2", 8896, second.Sub());
  ASSERT_TRUE(second.WaitCount(1));
  {
    std::lock_guard lock(second.mu);
    EXPECT_TRUE(second.seen[0].first.empty());
    EXPECT_TRUE(second.seen[0].second.empty());
  }
  EXPECT_EQ(facade->Service() != nullptr, true);
  // Locals go in reverse order, so first and second are destroyed before the facade while its
  // subscribers point into them. Waiting for both kinds of task keeps a late call from reaching
  // them.
  facade->Stop();
  EXPECT_TRUE(WaitTasksGone("nat-serve", 5s));
  EXPECT_TRUE(WaitTasksGone("nat-subscriber", 5s));
}

}  // namespace
}  // namespace larimo::nat
