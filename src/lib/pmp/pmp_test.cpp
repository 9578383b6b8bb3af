// The NAT-PMP provider against the router stand-in's NAT-PMP server on loopback, and the
// message bytes as tables.
#include "lib/pmp/pmp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/netlab/router.h"
#include "testing/temp_dir.h"

namespace larimo::pmp {
namespace {

using namespace std::chrono_literals;

// A map request is twelve bytes: version 0, the opcode, two zero bytes, both ports and the
// lifetime, the numbers big-endian. So 8896 is 0x22c0, 40000 is 0x9c40 and 3600 is 0x0e10.
TEST(Messages, RequestBytes) {
  EXPECT_EQ(ExternalAddressRequest(), (std::vector<uint8_t>{0, 0}));
  auto m = MapRequest("tcp", 8896, 40000, 3600);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::vector<uint8_t>{0, 2, 0, 0, 0x22, 0xc0, 0x9c, 0x40, 0, 0, 0x0e, 0x10}));
  auto u = MapRequest("udp", 1, 0, 0x01020304);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, (std::vector<uint8_t>{0, 1, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}));
  // Names match in lower case only, while the gateway test below passes "TCP" to AddPortMapping
  // and succeeds, so the case is changed on the way.
  EXPECT_FALSE(MapRequest("TCP", 1, 1, 1).ok());
}

TEST(Messages, AnswersAreChecked) {
  const std::vector<uint8_t> ext = {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 11};
  auto a = ParseExternalAddressAnswer(ext);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->epoch, 9u);
  EXPECT_EQ(a->ip, (std::array<uint8_t, 4>{203, 0, 113, 11}));
  // Opcode 130 is 128 plus kOpMapTCP. Result code 3 still parses, because turning a non-zero code
  // into an error is left to the Client.
  const std::vector<uint8_t> map = {0, 130, 0, 3, 0, 0, 0, 1, 0x22, 0xc0, 0x9c, 0x42, 0, 0, 7, 8};
  auto m = ParseMapAnswer(map, kOpMapTCP);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->result, 3);
  EXPECT_EQ(m->externalPort, 40002);
  EXPECT_EQ(m->lifetime, 0x0708u);
  // In order: empty, cut off after the opcode, version 1 instead of 0, and opcode 129 where 128 is
  // due.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {0, 128}, {1, 128, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, {0, 129, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}};
  for (const auto& b : bad) EXPECT_FALSE(ParseExternalAddressAnswer(b).ok());
  EXPECT_FALSE(ParseMapAnswer(map, kOpMapUDP).ok());
  // One byte short of the sixteen that a map answer needs.
  EXPECT_FALSE(ParseMapAnswer(Bytes(map.data(), 15), kOpMapTCP).ok());
}

TEST(DefaultGateway, FromTheRouteTable) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/route";
  {
    std::ofstream out(path);
    // Addresses stand as hexadecimal with the bytes reversed: 0100010A is 0A 01 00 01, or
    // 10.1.0.1. The first row has a non-zero destination and must be passed over for the default
    // route below it.
    out << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
           "eth0\t0000010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "eth0\t00000000\t0100010A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  }
  auto gw = DefaultGateway(path);
  ASSERT_TRUE(gw.ok()) << gw.error().message();
  EXPECT_EQ(*gw, "10.1.0.1");
  {
    std::ofstream out(path);
    out << "Iface\tDestination\tGateway\n";
  }
  EXPECT_FALSE(DefaultGateway(path).ok());
  EXPECT_FALSE(DefaultGateway(dir.path() + "/none").ok());
}

class PmpTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use router_ without a null
  // check.
  void SetUp() override {
    auto r = netlab::RouterStandIn::Start({});
    ASSERT_TRUE(r.ok()) << r.error().message();
    router_ = std::move(*r);
  }
  std::vector<std::shared_ptr<protocol::Device>> Find(Duration timeout = 2s) {
    return DiscoverGateway(std::string("127.0.0.1"), router_->PmpPort(), 30min, timeout);
  }
  // The lifetime of the last map request the router received.
  uint32_t LastLifetime() {
    // The last request must be a map request, since bytes 8 to 11 are read and an address request
    // has two bytes. The local copy keeps `r` valid.
    auto reqs = router_->PmpRequests();
    const auto& r = reqs.back();
    return static_cast<uint32_t>(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11];
  }
  std::unique_ptr<netlab::RouterStandIn> router_;
};

TEST_F(PmpTest, GatewayMapsAndReportsItsAddress) {
  auto found = Find();
  ASSERT_EQ(found.size(), 1u);
  auto gw = found[0];
  EXPECT_EQ(gw->ID(), "NAT-PMP@127.0.0.1");
  EXPECT_EQ(gw->GetLocalIPAddress(), "127.0.0.1");
  auto ip = gw->GetExternalIPAddress();
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(*ip, "203.0.113.11");

  struct Row {
    Duration lease;
    int shift;
    uint32_t askedSeconds;
    int mapped;
  };
  const Row rows[] = {
      {0s, 0, 1800, 40000},     // lease 0 asks for the renewal interval
      {60min, 0, 3600, 40000},  //
      {60min, 2, 3600, 40002},  // the gateway's choice of port is the result
  };
  for (const Row& r : rows) {
    // The sums 1800, 3600 and 3602 tell the rows apart in a failure message.
    SCOPED_TRACE(r.askedSeconds + r.shift);
    router_->SetPmpPortShift(r.shift);
    auto port = gw->AddPortMapping("TCP", 8896, 40000, "quarnex-40000", r.lease);
    ASSERT_TRUE(port.ok()) << port.error().message();
    EXPECT_EQ(*port, r.mapped);
    EXPECT_EQ(LastLifetime(), r.askedSeconds);
    EXPECT_EQ(router_->PmpRequests().back()[1], kOpMapTCP);
  }
}

TEST_F(PmpTest, SilentGatewayIsNoRouter) {
  router_->SetPmp(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Find(700ms).empty());
  // The whole time-out is waited, with the request repeated inside it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  // Requests go out at 0 and 250 ms; the next would be due at 750 ms, after the time-out, so two
  // is the least to expect.
  EXPECT_GE(router_->PmpRequests().size(), 2u);

  EXPECT_TRUE(DiscoverGateway(Result<std::string>(NewError("no default gateway")), kPort, 30min, 1s)
                  .empty());
  EXPECT_TRUE(DiscoverGateway(std::string("0.0.0.0"), kPort, 30min, 1s).empty());
}

TEST_F(PmpTest, TimeoutTextSaysTimedOut) {
  router_->SetPmp(false);
  // The Client is asked directly because DiscoverGateway returns an empty list in place of the
  // error text.
  Client c(*net::UdpAddr::Parse(fmt::format("127.0.0.1:{}", router_->PmpPort())), 300ms);
  auto r = c.GetExternalAddress();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("Timed out"), std::string::npos);
}

}  // namespace
}  // namespace larimo::pmp
