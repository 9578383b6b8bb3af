// The lab itself: devices in their own processes find the service by name through HTTP DNS
// (its first endpoint dead), each reports its own loopback address, and a blocked port is
// out of reach until the block is lifted.
#include "testing/lab/lab.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/net/tcp.h"

namespace larimo::lab {
namespace {

std::unique_ptr<Lab> StartLab(LabOptions o) {
  o.larimowin = LARIMOWIN_PATH;
  auto lab = Lab::Start(o);
  EXPECT_TRUE(lab.ok()) << lab.error().message();
  return lab.ok() ? std::move(*lab) : nullptr;
}

TEST(Lab, DevicesRegisterThroughHttpDnsWithTheFirstEndpointDead) {
  LabOptions o;
  o.serviceByName = true;
  o.deadDnsFirst = true;
  o.shareRoot = ::testing::TempDir();
  auto lab = StartLab(o);
  ASSERT_NE(lab, nullptr);
  auto asked = lab->Service().DnsQuestions();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "larimo.test"), asked.end());
  auto online = lab->Service().Tunnel()->Online();
  for (size_t i = 0; i < lab->Size(); ++i) {
    const LabDevice& d = lab->Device(i);
    auto it = std::find_if(online.begin(), online.end(), [&](const service::RegisteredDevice& r) {
      return r.deviceId == d.deviceId;
    });
    ASSERT_NE(it, online.end()) << d.deviceId;
    EXPECT_EQ(it->localIpv4, d.ip);
    EXPECT_EQ(it->localPort, d.port);
  }
  EXPECT_NE(lab->Device(0).deviceId, lab->Device(1).deviceId);
}

TEST(Lab, BlockedPortIsOutOfReachUntilUnblocked) {
  LabOptions o;
  o.devices = 1;
  o.login = false;
  auto lab = StartLab(o);
  ASSERT_NE(lab, nullptr);
  const LabDevice& d = lab->Device(0);
  std::string addr = d.ip + ":" + std::to_string(d.port);
  {
    auto block = BlockTcp(d.ip, d.port);
    if (!block.ok()) {
      if (MustNotSkip()) FAIL() << block.error().message();
      GTEST_SKIP() << block.error().message();
    }
    EXPECT_FALSE(net::DialTCP(addr, std::chrono::milliseconds(300)).ok());
  }
  auto c = net::DialTCP(addr, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error().message();
  (void)(*c)->Close();
}

}  // namespace
}  // namespace larimo::lab
