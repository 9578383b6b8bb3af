/*
 * Pins the text forms of the job, link and user records: exact JSON, which fields are left out,
 * and the base64 header that carries a target device. Most tests build a record, write it and
 * compare the result with a literal, so a changed field name, order or omission rule shows up at
 * once. Several then read the text back and compare fields, or feed in bad input and expect an
 * error. The tests share no state.
 */
#include <gtest/gtest.h>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "message/job_records.h"
#include "message/link_records.h"

namespace larimo::message {
namespace {

// Works for any record with a WriteJSON method and returns the compact text, without spaces or
// line breaks.
template <typename R>
std::string Json(const R& r) {
  std::string out;
  json::Writer w(&out);
  r.WriteJSON(w);
  return out;
}

TEST(LinkRecords, GoldenJson) {
  TransportStatusResponse none;
  // A client list that was never set is written as null, whereas the empty Peers list below is
  // written as [].
  EXPECT_EQ(Json(none), R"({"success":0,"result":{"clients":null}})");

  TransportClientInfo c;
  c.ToDeviceId = "AB12CD34";
  // The status list has five fixed slots and is written in full, so setting index 1 gives true in
  // second place.
  c.LastPeerStatus[1] = true;
  EXPECT_EQ(
      Json(c),
      R"({"toDeviceId":"AB12CD34","shakeInfo":null,"peers":[],"forwarders":[],)"
      R"("lastPeerStatus":[false,true,false,false,false],"lastShakeTimeTick":0,"allFinished":false})");
  c.Peers.push_back({"192.168.1.2:5000", "192.168.1.3:8896", true, 0});
  c.ShakeInfo.emplace();
  c.ShakeInfo->LocalNetStatus = TransportNetStatus{true, false, false};
  std::string j = Json(c);
  // Just the changed part is searched for, as the rest of the object was compared in full above.
  EXPECT_NE(
      j.find(
          R"("peers":[{"localAddr":"192.168.1.2:5000","remoteAddr":"192.168.1.3:8896","online":true,"peerType":0}])"),
      std::string::npos)
      << j;
  EXPECT_NE(
      j.find(
          R"("shakeInfo":{"localNet":null,"remoteNet":null,"localNetStatus":{"innerTcpPing":true,"ipv4Ping":false,"ipv6Ping":false},"remoteNetStatus":null})"),
      std::string::npos)
      << j;

  TransportClientInfo back;
  ASSERT_TRUE(back.ReadJSON(*json::Parse(j)).ok());
  EXPECT_EQ(back.Peers, c.Peers);
  EXPECT_EQ(back.LastPeerStatus, c.LastPeerStatus);
  // Six values do not fit the five slots, and reading fails instead of dropping the last one.
  EXPECT_FALSE(
      back.ReadJSON(*json::Parse(R"({"lastPeerStatus":[true,true,true,true,true,true]})")).ok());
}

TEST(LinkRecords, AccessValues) {
  // The mask looks at the lowest eight bits alone; a constant may carry further bits above them.
  EXPECT_EQ(kAccessAllRelayFirst & 255, 255);
  EXPECT_EQ(kAccessLanRelayFirst & 255, 3);
  EXPECT_EQ(AccessSlot(AccessTypeP2PByForwarder), 4);
  EXPECT_EQ(AccessSlot(AccessTypeRemoteToLocalByIpv4), 1);
  // This value has no slot of its own and gives -1, so a result must be checked before it is used
  // as an index.
  EXPECT_EQ(AccessSlot(AccessTypeServerRelayFirst), -1);
}

TEST(JobRecords, CloneSharesBasicInfo) {
  JobInfo parent{"K", "", "/private/F", "T", std::make_shared<JobBasicInfo>()};
  // The suffix is appended to the key and to both paths, while ParentKey stays empty. BasicInfo is
  // the same object in both, so a change made through one is seen through the other.
  JobInfo child = parent.Clone("/S");
  EXPECT_EQ(child.Key, "K/S");
  EXPECT_EQ(child.FromRelPath, "/private/F/S");
  EXPECT_EQ(child.ToRelPath, "T/S");
  EXPECT_EQ(child.ParentKey, "");
  EXPECT_EQ(child.BasicInfo.get(), parent.BasicInfo.get());
  JobInfo same = parent.Clone("");
  EXPECT_EQ(Json(same), Json(parent));
}

TEST(JobRecords, GoldenJson) {
  JobInfo top{"k1", "", "/private/a", "b", std::make_shared<JobBasicInfo>()};
  top.BasicInfo->FromDevice = "AAAA0001";
  top.BasicInfo->ToDeviceType = 1;
  EXPECT_EQ(
      Json(top),
      R"({"key":"k1","fromRelPath":"/private/a","toRelPath":"b","basicInfo":{"fromDevice":"AAAA0001","toDeviceType":1}})");
  RsyncJobInfo r;
  // Zero and empty fields are left out, except error, which is written even when empty.
  EXPECT_EQ(Json(r), R"({"error":""})");
  r.Key = "k";
  r.UploadSpeed = 150;
  // The largest unsigned 64-bit value. Passing it through a double would round it to
  // 18446744073709551616, so both writing and reading must keep it as an integer.
  r.TotalSize = 18446744073709551615ull;
  r.Childs.resize(1);
  EXPECT_EQ(
      Json(r),
      R"({"key":"k","uploadSpeed":150,"totalSize":18446744073709551615,"error":"","childs":[{"error":""}]})");
  RsyncJobInfo back;
  ASSERT_TRUE(back.ReadJSON(*json::Parse(Json(r))).ok());
  EXPECT_EQ(back.TotalSize, r.TotalSize);
  EXPECT_EQ(back.Childs.size(), 1u);
  EXPECT_EQ(Json(RsyncJobResult{}), "{}");
  // 3000000000 is above 2147483647, the largest signed 32-bit value, and is refused rather than
  // wrapped.
  EXPECT_FALSE(back.ReadJSON(*json::Parse(R"({"progress":3000000000})")).ok());
}

}  // namespace
}  // namespace larimo::message

#include "message/user_records.h"

namespace larimo::message {
namespace {

TEST(TargetDevice, RoundTripKeepsIdTypeAndRootsOnly) {
  UserDevice d;
  d.DeviceId = "AB12CD34";
  d.DeviceType = 1;
  // The name and the online flag are set here so that the checks below can show they do not travel
  // in the header.
  d.DeviceName = "left behind";
  d.Online = true;
  DeviceRoot r;
  r.Name = "private";
  r.DisplayName = "私有";
  r.AbsPath = "/home/u/private";
  d.RootPaths["private"] = r;
  std::string header = EncodeTargetDevice(d);
  auto back = DecodeTargetDevice(header);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->DeviceId, "AB12CD34");
  EXPECT_EQ(back->DeviceType, 1);
  EXPECT_EQ(back->RootPaths, d.RootPaths);
  EXPECT_EQ(back->DeviceName, "");
  EXPECT_FALSE(back->Online);

  // An empty header is valid and gives a record with default values, not an error.
  auto empty = DecodeTargetDevice("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->DeviceId, "");
  EXPECT_EQ(empty->DeviceType, 0);
  EXPECT_TRUE(empty->RootPaths.empty());
}

TEST(TargetDevice, BadBase64AndBadRecordsFail) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Missing padding is reported at the end of the text, a wrong character or early padding at its
  // own position. For text that goes on after the padding, the position is that of the first
  // padding sign.
  const Case cases[] = {
      {"YQ", "illegal base64 data at input byte 2"},
      {"YQ=", "illegal base64 data at input byte 3"},
      {"Y!==", "illegal base64 data at input byte 1"},
      {"Y===", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DecodeTargetDevice(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // One, two and three bytes cover the three padding forms: two signs, one sign and none.
  EXPECT_EQ(*DecodeBase64("YQ=="), "a");
  EXPECT_EQ(*DecodeBase64("YWI="), "ab");
  EXPECT_EQ(EncodeBase64("abc"), "YWJj");
  // Bytes that are no TargetDeviceData: a field tag with a truncated length.
  EXPECT_FALSE(DecodeTargetDevice(EncodeBase64(std::string("\x0a\x05", 2))).ok());
}

TEST(UserDevice, StringIsIndentedJson) {
  UserDevice d;
  d.DeviceId = "X";
  d.Online = true;
  EXPECT_EQ(d.String(), "{\n\t\"deviceId\": \"X\",\n\t\"online\": true\n}");
  // Empty lists and objects stay on one line, and the punctuation inside the string must not cause
  // breaks or indentation.
  EXPECT_EQ(IndentJSON(R"({"a":[],"b":{},"c":"x,{:}"})"),
            "{\n\t\"a\": [],\n\t\"b\": {},\n\t\"c\": \"x,{:}\"\n}");
}

}  // namespace
}  // namespace larimo::message
