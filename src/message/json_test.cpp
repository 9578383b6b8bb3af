// The JSON form of the records, as the sync sessions and the HTTP API's records carry them.
#include <gtest/gtest.h>

#include <string>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "message/session.h"
#include "message/transport.h"

namespace larimo::message {
namespace {

template <typename T>
std::string ToJSON(const T& r) {
  std::string out;
  json::Writer w(&out);
  r.WriteJSON(w);
  return out;
}

// Returns parse errors and read errors alike, so a failed status does not tell which stage refused
// the text. The record is not cleared first.
template <typename T>
Status FromJSON(std::string_view text, T& r) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return r.ReadJSON(*v);
}

TEST(RecordJSON, BisyncHostEncoderMembersInOrderAndLeftOutWhenEmpty) {
  BisyncHostEncoder b;
  b.UserToken = "u";
  b.FromDevice = "A";
  b.FromAbsPath = "C:\\photos";
  b.ToDevice = "B";
  b.ToRoot = "share";
  b.ToLeft = "backup/photos";
  // This value is zero, so deviceType is missing from the first expected text while SyncMode 2
  // appears; the second half swaps the two cases.
  b.DeviceType = DeviceTypeShare;
  b.SyncMode = 2;
  EXPECT_EQ(ToJSON(b),
            R"({"userToken":"u","fromDevice":"A","fromAbsPath":"C:\\photos","toDevice":"B",)"
            R"("toRoot":"share","toLeft":"backup/photos","SyncMode":2})");
  b.DeviceType = DeviceTypeUser;
  b.SyncMode = 0;
  EXPECT_EQ(ToJSON(b),
            R"({"userToken":"u","fromDevice":"A","fromAbsPath":"C:\\photos","toDevice":"B",)"
            R"("toRoot":"share","toLeft":"backup/photos","deviceType":1})");

  BisyncHostEncoder back;
  ASSERT_TRUE(FromJSON(ToJSON(b), back).ok());
  // The left-out SyncMode matches only because `back` starts with default fields.
  EXPECT_EQ(back, b);
}

TEST(RecordJSON, BisyncHostEncoderReading) {
  BisyncHostEncoder b;
  // Covers names in the wrong letter case, an unknown member holding an array, and a null that
  // leaves the field alone.
  ASSERT_TRUE(
      FromJSON(R"({"syncmode":1,"TOROOT":"private","other":[1,2],"deviceType":null})", b).ok());
  EXPECT_EQ(b.SyncMode, 1);
  EXPECT_EQ(b.ToRoot, "private");
  EXPECT_FALSE(FromJSON(R"({"SyncMode":"2"})", b).ok());
  EXPECT_FALSE(FromJSON(R"({"deviceType":"DeviceTypeUser"})", b).ok());
  // 4294967296 is 2^32; cut down to 32 bits it would become 0 and pass unnoticed, so the reader
  // has to refuse it.
  EXPECT_FALSE(FromJSON(R"({"SyncMode":4294967296})", b).ok());
  EXPECT_FALSE(FromJSON(R"([1])", b).ok());
}

TEST(RecordJSON, NetInfoWithOnlyThePort) {
  NetInfo n;
  n.LocalPort = 8896;
  EXPECT_EQ(ToJSON(n), R"({"localPort":8896})");
  EXPECT_EQ(ToJSON(NetInfo()), "{}");
}

TEST(RecordJSON, DeviceUserWithRoots) {
  DeviceUser u;
  u.UserId = -1;
  u.UserToken = "t";
  u.RootPaths["share"] = DeviceRoot();
  u.RootPaths["share"]->Name = "share";
  u.RootPaths["share"]->DisplayName = "家庭空间";
  // A key with no value must survive the round trip as null, distinct from a missing key.
  u.RootPaths["x"] = std::nullopt;
  u.XXX_unrecognized = "\x48\x01";
  std::string text = ToJSON(u);
  EXPECT_EQ(text, R"({"userId":-1,"userToken":"t","rootPaths":{"share":{"name":"share",)"
                  R"("displayName":"家庭空间"},"x":null}})");
  DeviceUser back;
  ASSERT_TRUE(FromJSON(text, back).ok());
  // JSON does not carry the unknown bytes but equality compares them, so they are cleared before
  // the comparison.
  u.XXX_unrecognized.clear();
  EXPECT_EQ(back, u);
  EXPECT_FALSE(FromJSON(R"({"rootPaths":{"a":"b"}})", back).ok());
  EXPECT_FALSE(FromJSON(R"({"rootPaths":[]})", back).ok());
}

TEST(RecordJSON, ListsAndEmbeddedRecords) {
  FetchForwarderResponse f;
  f.Status = "OK";
  // The second forwarder stays empty and must still appear as {}, or the list would come back one
  // element shorter.
  f.Forwarders.resize(2);
  f.Forwarders[0].ServerAddr = "a:1";
  EXPECT_EQ(ToJSON(f), R"({"status":"OK","forwarders":[{"serverAddr":"a:1"},{}]})");
  FetchForwarderResponse back;
  ASSERT_TRUE(FromJSON(ToJSON(f), back).ok());
  EXPECT_EQ(back, f);

  ForwarderOverTcp o;
  // A present record with nothing set writes {}, which keeps it apart from an absent one; the null
  // forwarder read below stays absent.
  o.Regist.emplace();
  EXPECT_EQ(ToJSON(o), R"({"regist":{}})");
  ForwarderOverTcp oback;
  ASSERT_TRUE(FromJSON(R"({"regist":{},"forwarder":null})", oback).ok());
  EXPECT_EQ(oback, o);

  UserRecentAction a;
  // The largest unsigned 64-bit value, 2^64 - 1, which would be damaged by a detour through a
  // signed integer or a double.
  a.Id = 18446744073709551615ull;
  a.CreateTimeTick = -5;
  EXPECT_EQ(ToJSON(a), R"({"id":18446744073709551615,"createTimeTick":-5})");
  UserRecentAction aback;
  ASSERT_TRUE(FromJSON(ToJSON(a), aback).ok());
  EXPECT_EQ(aback, a);
}

}  // namespace
}  // namespace larimo::message
