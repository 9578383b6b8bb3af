// Streams between two larimowin processes of one user, found through HTTP DNS (its first
// endpoint dead): which path carries them when one side's port is blocked, as the devices'
// own link-status and direct-access routes report it and as the service's relay saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "lib/json/reader.h"
#include "message/link_records.h"
#include "message/msg.h"
#include "testing/lab/lab.h"

namespace larimo::lab {
namespace {

struct AccessInfo {
  std::string deviceToken;
  std::string httpAddr;
};

class TransportLab : public ::testing::Test {
 protected:
  void SetUp() override {
    LabOptions o;
    o.larimowin = LARIMOWIN_PATH;
    o.serviceByName = true;
    o.deadDnsFirst = true;
    auto lab = Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().message();
    lab_ = std::move(*lab);
    // The test's own requests pass every block.
    lab_->RequestFrom(kTesterIp);
  }

  const LabDevice& A() { return lab_->Device(0); }
  const LabDevice& B() { return lab_->Device(1); }
  static std::string Addr(const LabDevice& d) { return d.ip + ":" + std::to_string(d.port); }

  // Drops every connection to device i's local port but the test's own; false when the
  // machine does not allow it (the test then skips).
  bool Block(size_t i) {
    const LabDevice& d = lab_->Device(i);
    auto b = BlockTcp(d.ip, d.port, kTesterIp);
    if (!b.ok()) {
      if (MustNotSkip()) ADD_FAILURE() << b.error().message();
      skip_ = b.error().message();
      return false;
    }
    blocks_.push_back(std::move(*b));
    return true;
  }
  void Unblock() { blocks_.clear(); }

  // "/api/device/access/directly/" on A for B.
  Result<AccessInfo> AccessDirectly() {
    LARIMO_ASSIGN_OR_RETURN(
        auto a, lab_->Request(0, "GET", "/api/device/access/directly/?deviceId=" + B().deviceId, "",
                              A().sessionId));
    LARIMO_ASSIGN_OR_RETURN(auto v, json::Parse(a.body));
    LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(v));
    const json::Value* result = top.Find("result");
    if (a.status != 200 || result == nullptr) return Errorf("access refused: {}", a.body);
    LARIMO_ASSIGN_OR_RETURN(auto r, json::ObjectReader::From(*result));
    AccessInfo info;
    LARIMO_RETURN_IF_ERROR(r.Text("deviceToken", &info.deviceToken));
    LARIMO_RETURN_IF_ERROR(r.Text("httpAddr", &info.httpAddr));
    return info;
  }

  // A's client for B, from A's "/api/device/linkstatus/".
  Result<message::TransportClientInfo> LinkStatus() {
    LARIMO_ASSIGN_OR_RETURN(auto a,
                            lab_->Request(0, "GET", "/api/device/linkstatus/", "", A().sessionId));
    LARIMO_ASSIGN_OR_RETURN(auto v, json::Parse(a.body));
    LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(v));
    const json::Value* result = top.Find("result");
    if (a.status != 200 || result == nullptr) return Errorf("link status refused: {}", a.body);
    LARIMO_ASSIGN_OR_RETURN(auto r, json::ObjectReader::From(*result));
    if (const json::Value* clients = r.Find("clients")) {
      for (const json::Value& c : clients->items) {
        message::TransportClientInfo info;
        LARIMO_RETURN_IF_ERROR(info.ReadJSON(c));
        if (info.ToDeviceId == B().deviceId) return info;
      }
    }
    return Errorf("no client for {}: {}", B().deviceId, a.body);
  }

  // The paths of the messages that the service relayed to a device, in order.
  std::vector<std::string> Relayed() {
    std::vector<std::string> paths;
    for (const auto& call : lab_->Service().Tunnel()->Relayed()) {
      message::Message m;
      const auto* d = reinterpret_cast<const uint8_t*>(call.framed.data());
      if (call.framed.size() >= 4 && m.Unmarshal(Bytes(d + 4, call.framed.size() - 4)).ok()) {
        paths.push_back(m.Path);
      }
    }
    return paths;
  }
  size_t RelayedCount(const std::string& path) {
    auto paths = Relayed();
    return std::count(paths.begin(), paths.end(), path);
  }

  // A folder of B's holding one file of random bytes; gives the folder.
  std::string FilesOnB() {
    std::string dir = B().dir + "/files";
    std::filesystem::create_directories(dir);
    content_ = SecureRandomBytes(300 * 1024);
    std::ofstream(dir + "/data.bin", std::ios::binary) << content_;
    return dir;
  }
  // The listing of B's `dir`, asked of device i (A forwards it to B).
  Result<Lab::Answer> List(size_t i, const std::string& dir) {
    std::string body = R"({"path":"/)" + B().deviceId + "/abs" + dir + R"("})";
    return lab_->Request(i, "POST", "/api/file/basic/list/?deviceId=" + B().deviceId, body,
                         lab_->Device(i).sessionId);
  }

  static std::vector<message::TransportPeerInfo> Online(const message::TransportClientInfo& c) {
    std::vector<message::TransportPeerInfo> out;
    for (const auto& p : c.Peers) {
      if (p.Online) out.push_back(p);
    }
    return out;
  }

  std::unique_ptr<Lab> lab_;
  std::vector<std::unique_ptr<Blocked>> blocks_;
  std::string skip_;
  std::string content_;  // of the file FilesOnB made
};

#define BLOCK_OR_SKIP(i)                  \
  do {                                    \
    if (!Block(i)) GTEST_SKIP() << skip_; \
  } while (0)

// A dials B's local port: B's port is open and A's is closed to B, so neither the probe of
// A's address nor a dial-back can work. The reported address is B's own, and a file
// fetched there with the device token A minted is B's file, byte for byte.
TEST_F(TransportLab, DirectDialWhenTheDialBackIsBlocked) {
  ASSERT_NE(lab_, nullptr);
  BLOCK_OR_SKIP(0);
  auto access = AccessDirectly();
  ASSERT_TRUE(access.ok()) << access.error().message();
  EXPECT_EQ(access->httpAddr, "http://" + Addr(B()));
  EXPECT_FALSE(access->deviceToken.empty());

  auto status = LinkStatus();
  ASSERT_TRUE(status.ok()) << status.error().message();
  auto online = Online(*status);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].PeerType, 0);  // the LAN slot
  EXPECT_EQ(online[0].RemoteAddr, Addr(B()));
  EXPECT_TRUE(status->LastPeerStatus[0]);
  ASSERT_TRUE(status->ShakeInfo && status->ShakeInfo->LocalNetStatus &&
              status->ShakeInfo->RemoteNetStatus);
  EXPECT_TRUE(status->ShakeInfo->LocalNetStatus->InnerTcpPing);    // A reached B
  EXPECT_FALSE(status->ShakeInfo->RemoteNetStatus->InnerTcpPing);  // B never reached A
  EXPECT_EQ(RelayedCount("/transport/plexon_reverse"), 0u);

  // The stored peer serves the next stream: no second handshake through the relay.
  size_t netinfos = RelayedCount("/transport/netinfo");
  EXPECT_EQ(netinfos, 1u);
  ASSERT_TRUE(AccessDirectly().ok());
  EXPECT_EQ(RelayedCount("/transport/netinfo"), netinfos);

  // What the web application does with the answer: fetch from B without A in between.
  std::string dir = FilesOnB();
  std::string path = "/fileserve/" + B().deviceId + "/abs" + dir + "/data.bin";
  auto file = lab_->Request(1, "GET", path + "?deviceToken=" + access->deviceToken);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->status, 200);
  EXPECT_TRUE(file->body == content_) << file->body.substr(0, 200);

  // The same file through A, forwarded over the direct link.
  file = lab_->Request(0, "GET", path + "?deviceId=" + B().deviceId, "", A().sessionId);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(file->status, 200);
  EXPECT_TRUE(file->body == content_) << file->body.substr(0, 200);
  EXPECT_EQ(RelayedCount("/transport/quick_connect"), 0u);
}

// B dials A back: B's port is closed to A, so A asks B through the relay to dial A's local
// port, and A is the multiplexer client on the connection that B made.
TEST_F(TransportLab, ReverseDialWhenBsPortIsBlocked) {
  ASSERT_NE(lab_, nullptr);
  BLOCK_OR_SKIP(1);
  auto access = AccessDirectly();
  ASSERT_TRUE(access.ok()) << access.error().message();

  auto status = LinkStatus();
  ASSERT_TRUE(status.ok()) << status.error().message();
  auto online = Online(*status);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].PeerType, 0);
  EXPECT_EQ(online[0].LocalAddr, Addr(A()));  // accepted on A's local port
  EXPECT_NE(online[0].RemoteAddr, Addr(B()));
  EXPECT_EQ(access->httpAddr, "http://" + online[0].RemoteAddr);
  ASSERT_TRUE(status->ShakeInfo && status->ShakeInfo->LocalNetStatus &&
              status->ShakeInfo->RemoteNetStatus);
  EXPECT_FALSE(status->ShakeInfo->LocalNetStatus->InnerTcpPing);
  EXPECT_TRUE(status->ShakeInfo->RemoteNetStatus->InnerTcpPing);
  EXPECT_EQ(RelayedCount("/transport/pingTo"), 1u);
  EXPECT_EQ(RelayedCount("/transport/plexon_reverse"), 1u);

  // A second stream runs on the same link.
  ASSERT_TRUE(AccessDirectly().ok());
  EXPECT_EQ(RelayedCount("/transport/plexon_reverse"), 1u);
}

// Neither device reaches the other's port: only the relay carries anything (a listing that
// asks for it first, and the handshake), the race stores nothing and drops the handshake,
// and once B's port opens the next request handshakes again and dials B.
TEST_F(TransportLab, OnlyTheRelayWhenBothPortsAreBlocked) {
  ASSERT_NE(lab_, nullptr);
  BLOCK_OR_SKIP(0);
  BLOCK_OR_SKIP(1);
  // A listing asks for the relay first: A's answer is B's own, byte for byte.
  std::string dir = FilesOnB();
  auto own = List(1, dir);
  ASSERT_TRUE(own.ok()) << own.error().message();
  ASSERT_NE(own->body.find("data.bin"), std::string::npos) << own->body;
  auto relayed = List(0, dir);
  ASSERT_TRUE(relayed.ok()) << relayed.error().message();
  EXPECT_EQ(relayed->status, own->status);
  EXPECT_EQ(relayed->body, own->body);
  EXPECT_EQ(RelayedCount("/transport/quick_connect"), 1u);

  EXPECT_FALSE(AccessDirectly().ok());
  auto status = LinkStatus();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(Online(*status).empty());
  EXPECT_FALSE(status->ShakeInfo.has_value());  // dropped
  EXPECT_EQ(RelayedCount("/transport/netinfo"), 1u);

  Unblock();
  auto access = AccessDirectly();
  ASSERT_TRUE(access.ok()) << access.error().message();
  EXPECT_EQ(RelayedCount("/transport/netinfo"), 2u);
  status = LinkStatus();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(Online(*status).size(), 1u);
}

}  // namespace
}  // namespace larimo::lab
