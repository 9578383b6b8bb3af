// Port mapping through a lab router: the PC behind it finds the router stand-in over SSDP,
// maps its local port over UPnP (and over NAT-PMP once UPnP is off), the router carries the
// mapping as a dnat rule, renews it on schedule, and a device on the wan side reaches the
// PC's local port through the mapped one.
#include <gtest/gtest.h>
#include <stdio.h>

#include <condition_variable>
#include <mutex>

#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/pmp/pmp.h"
#include "lib/upnp/upnp.h"
#include "testing/netlab/netlab.h"
#include "testing/netlab/router.h"
#include "utils/nat_mapping.h"

namespace larimo::netlab {
namespace {

using namespace std::chrono_literals;

class PortMapLab : public testing::Test {
 protected:
  void SetUp() override {
    if (auto st = CanBuildLabs(); !st) {
      if (InCI()) FAIL() << st.error().message();
      GTEST_SKIP() << st.error().message();
    }
    auto lab = Lab::Make();
    ASSERT_TRUE(lab.ok()) << lab.error().message();
    lab_ = std::move(*lab);
    auto home = lab_->AddHome(NatKind::kPortRestricted);
    ASSERT_TRUE(home.ok()) << home.error().message();
    home_ = *home;
    RouterOptions o;
    o.lanIP = "10.1.0.1";
    o.wanIP = home_.routerWan;
    o.ssdpBind = "0.0.0.0:1900";
    o.ssdpIface = "lan0";
    o.pmpPort = pmp::kPort;
    o.ns = home_.routerNs;
    ASSERT_TRUE(Lab::InNamespace(home_.routerNs, [&] {
                  auto r = RouterStandIn::Start(o);
                  ASSERT_TRUE(r.ok()) << r.error().message();
                  router_ = std::move(*r);
                }).ok());
    // The PC's local port, answering every connection with a greeting.
    ASSERT_TRUE(Lab::InNamespace(home_.ns, [&] {
                  auto l = net::ListenTCP(home_.ip + ":0");
                  ASSERT_TRUE(l.ok());
                  listener_ = *l;
                }).ok());
    Go("portmap-greeter", [l = listener_] {
      while (auto c = l->Accept()) {
        if (!c.ok()) return;
        (void)(*c)->Write(std::string_view("hello"));
        (void)(*c)->Close();
      }
    });
  }

  void TearDown() override {
    if (facade_) {
      facade_->Stop();
      EXPECT_TRUE(WaitTasksGone("nat-serve", 10s));
      EXPECT_TRUE(WaitTasksGone("nat-subscriber", 5s));
    }
    if (listener_) (void)listener_->Close();
    EXPECT_TRUE(WaitTasksGone("portmap-greeter", 5s));
    router_.reset();
    lab_.reset();
  }

  // What a device on the wan side reads from `port` of the router's wan address.
  std::string FromWan(int port) {
    std::string got;
    EXPECT_TRUE(Lab::InNamespace(lab_->wanNs(), [&] {
                  auto c = net::DialTCP(fmt::format("{}:{}", home_.routerWan, port), 3s);
                  if (!c.ok()) {
                    got = c.error().message();
                    return;
                  }
                  (void)(*c)->SetDeadline(net::DeadlineIn(3s));
                  auto all = ReadAll(**c, 64);
                  got = all.ok() ? *all : all.error().message();
                  (void)(*c)->Close();
                }).ok());
    return got;
  }

  std::unique_ptr<Lab> lab_;
  Home home_;
  std::unique_ptr<RouterStandIn> router_;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<utils::NatMapping> facade_;
};

TEST_F(PortMapLab, UPnPThenNatPmpCarryTrafficFromTheWan) {
  router_->SetPmp(false);
  const int localPort = listener_->Port();
  // Subscriber calls run on tasks of their own, also after this body returns.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<nat::Address> current;
  };
  auto seen = std::make_shared<Seen>();
  auto& mu = seen->mu;
  auto& cv = seen->cv;
  auto& current = seen->current;
  auto onChange = [seen](const nat::MappingPtr& m, const std::vector<nat::Address>&,
                         const std::vector<nat::Address>&) {
    std::lock_guard lock(seen->mu);
    seen->current = m->ExternalAddresses();
    seen->cv.notify_all();
  };
  // The renewal loop and its discoveries run in the home's network.
  const nat::Timing timing{1s, 500ms, nat::kLease, 10ms};
  ASSERT_TRUE(Lab::InNamespace(home_.ns, [&] {
                facade_ = utils::NewNatMapping(
                    sync::NewRWMutex(), "AB12CD34", timing,
                    std::vector<nat::DiscoverFunc>{upnp::Discover, pmp::Discover});
              }).ok());
  facade_->OnMapping("TCP", home_.ip, localPort, onChange);

  auto byVia = [](std::string via) {
    return [via](const std::vector<Lease>& ls) {
      return std::any_of(ls.begin(), ls.end(), [&](const Lease& l) { return l.via == via; });
    };
  };
  ASSERT_TRUE(router_->WaitLeases(byVia("upnp"), 15s));
  Lease upnpLease = router_->Leases().at(0);
  EXPECT_EQ(upnpLease.client, home_.ip);
  EXPECT_EQ(upnpLease.internalPort, localPort);
  EXPECT_EQ(upnpLease.seconds, 3600);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !current.empty(); }));
    EXPECT_EQ(current[0].String(), fmt::format("{}:{}", home_.routerWan, upnpLease.externalPort));
  }
  const std::string rules = Lab::Capture(home_.routerNs, "nft list ruleset");
  EXPECT_NE(rules.find(fmt::format("tcp dport {} dnat to {}:{}", upnpLease.externalPort, home_.ip,
                                   localPort)),
            std::string::npos)
      << rules;
  EXPECT_EQ(FromWan(upnpLease.externalPort), "hello");

  // The next pass renews the lease: same port, expiry moved on.
  ASSERT_TRUE(router_->WaitLeases(
      [&](const std::vector<Lease>& ls) {
        return std::any_of(ls.begin(), ls.end(), [&](const Lease& l) {
          return l.via == "upnp" && l.externalPort == upnpLease.externalPort &&
                 l.expires > upnpLease.expires;
        });
      },
      15s));

  // UPnP off, NAT-PMP on: the UPnP address goes, a NAT-PMP one comes.
  router_->SetUPnP(false);
  router_->SetPmp(true);
  ASSERT_TRUE(router_->WaitLeases(byVia("pmp"), 15s));
  Lease pmpLease;
  for (const Lease& l : router_->Leases()) {
    if (l.via == "pmp") pmpLease = l;
  }
  EXPECT_EQ(pmpLease.client, home_.ip);
  EXPECT_EQ(pmpLease.internalPort, localPort);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] {
      return current.size() == 1 && current[0].Port == pmpLease.externalPort;
    }));
    EXPECT_EQ(current[0].IP, home_.routerWan);
  }
  EXPECT_NE(Lab::Capture(home_.routerNs, "nft list ruleset")
                .find(fmt::format("tcp dport {} dnat to {}:{}", pmpLease.externalPort, home_.ip,
                                  localPort)),
            std::string::npos);
  EXPECT_EQ(FromWan(pmpLease.externalPort), "hello");
}

}  // namespace
}  // namespace larimo::netlab
