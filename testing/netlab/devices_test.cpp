// Two larimowin processes of one user, each in a home behind a router of the lab, the
// stand-in service and a forwarder on the wan: per pair of router kinds, which path the
// transport of A ends on towards B, and that a request of A's API to B goes through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/net/conn.h"
#include "base/select.h"
#include "testing/lab/lab.h"
#include "testing/netlab/link_status.h"
#include "testing/netlab/netlab.h"
#include "testing/service/forwarder.h"
#include "testing/service/stun_server.h"

namespace larimo::netlab {
namespace {

constexpr int kUdp = 3;        // hole punching with KCP
constexpr int kForwarder = 4;  // the forwarder on the wan
// How long the test waits for the race's paths to settle (punching takes a few seconds).
constexpr Duration kSettle = std::chrono::seconds(30);

struct Row {
  NatKind a, b;
  int slot;  // the peer slot A's transport ends on
  std::string_view reason;
};

std::string RowName(const Row& r) {
  return fmt::format("{} <-> {}", NatKindName(r.a), NatKindName(r.b));
}

void PrintTo(const Row& r, std::ostream* os) { *os << RowName(r); }

class DevicesAcrossNat : public ::testing::TestWithParam<Row> {};

TEST_P(DevicesAcrossNat, PathOfThePair) {
  const Row& row = GetParam();
  if (auto st = CanBuildLabs(); !st) {
    if (InCI()) FAIL() << st.error().message();
    GTEST_SKIP() << st.error().message();
  }
  auto nl = Lab::Make();
  ASSERT_TRUE(nl.ok()) << nl.error().message();
  std::unique_ptr<service::StunServer> stun;
  std::unique_ptr<service::Forwarder> forwarder;
  ASSERT_TRUE(Lab::InNamespace((*nl)->wanNs(), [&] {
                auto s = service::StunServer::Start({fmt::format("{}:3478", Lab::kServiceIP1),
                                                     fmt::format("{}:3478", Lab::kServiceIP2)});
                if (s.ok()) stun = std::move(*s);
                service::ForwarderOptions fo;
                fo.listen = fmt::format("{}:0", Lab::kServiceIP2);
                auto f = service::Forwarder::Start(fo);
                if (f.ok()) forwarder = std::move(*f);
              }).ok());
  ASSERT_NE(stun, nullptr);
  ASSERT_NE(forwarder, nullptr);
  auto ha = (*nl)->AddHome(row.a);
  auto hb = (*nl)->AddHome(row.b);
  ASSERT_TRUE(ha.ok() && hb.ok());

  lab::LabOptions o;
  o.larimowin = LARIMOWIN_PATH;
  o.serviceNs = (*nl)->wanNs();
  o.serviceIp = std::string(Lab::kServiceIP1);
  o.deviceNs = {ha->ns, hb->ns};
  o.deviceIps = {ha->ip, hb->ip};
  auto l = lab::Lab::Start(o);
  ASSERT_TRUE(l.ok()) << l.error().message();
  lab::Lab& devices = **l;
  devices.Service().SetForwarders("OK", {forwarder->Info()});
  const std::string b = devices.Device(1).deviceId;

  // A folder on B, listed by B's own API and by A's, which forwards the request over the
  // transport.
  const std::string dir = devices.Device(1).dir + "/files";
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/a.txt") << "alpha";
  std::ofstream(dir + "/sub/b.bin") << std::string(4096, 'b');
  const std::string body = R"({"path":"/)" + b + "/abs" + dir + R"("})";
  auto own = devices.Request(1, "POST", "/api/file/basic/list/", body, devices.Device(1).sessionId);
  ASSERT_TRUE(own.ok()) << own.error().message();
  ASSERT_EQ(own->status, 200) << own->body;
  ASSERT_NE(own->body.find("a.txt"), std::string::npos) << own->body;
  auto list = [&] {
    return devices.Request(0, "POST", "/api/file/basic/list/?deviceId=" + b, body,
                           devices.Device(0).sessionId);
  };
  // The first listing goes through the service's relay while a race runs in the background.
  auto first = list();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->body, own->body);
  // The race settles on the row's path.
  int slot = -1;
  const MonoTime until = net::DeadlineIn(kSettle);
  for (;;) {
    auto best = BestSlot(devices, b);
    ASSERT_TRUE(best.ok()) << best.error().message();
    slot = *best;
    if (slot == row.slot || std::chrono::steady_clock::now() > until) break;
    Select().After(std::chrono::milliseconds(200), [] {}).Run();
  }
  std::printf("  %-46s -> %-9s (%s)\n", RowName(row).c_str(),
              slot == kUdp         ? "UDP/KCP"
              : slot == kForwarder ? "forwarder"
                                   : "?",
              std::string(row.reason).c_str());
  EXPECT_EQ(slot, row.slot) << row.reason;
  // The next listing goes over that path, byte for byte B's own.
  const size_t pairs = forwarder->Pairs();
  auto again = list();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, own->body);
  EXPECT_EQ(forwarder->Pairs(), pairs);  // no new forwarder link for it
  forwarder->Close();
  stun->Close();
}

const Row kRows[] = {
    {NatKind::kFullCone, NatKind::kPortRestricted, kUdp,
     "one mapping per inside port on both sides: the punched UDP pair carries KCP"},
    {NatKind::kPortRestricted, NatKind::kPortRestricted, kUdp,
     "each side's probes open its router for the other's reflexive address"},
    {NatKind::kSymmetric, NatKind::kPortRestricted, kForwarder,
     "punching fails: the symmetric side's probes leave from ports the far router never "
     "wrote to"},
    {NatKind::kSymmetric, NatKind::kSymmetric, kForwarder,
     "punching fails: neither side can learn the port the other will use"},
    {NatKind::kFirewall, NatKind::kPortRestricted, kUdp,
     "no translation; the firewall's connection tracking lets the far side's answers in"},
    {NatKind::kFirewall, NatKind::kSymmetric, kForwarder,
     "punching fails: the symmetric side's probes come from ports the firewall never wrote to"},
};

INSTANTIATE_TEST_SUITE_P(Pairs, DevicesAcrossNat, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) {
                           return fmt::format("row{}", i.index);
                         });

}  // namespace
}  // namespace larimo::netlab
