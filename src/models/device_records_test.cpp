/*
 * Pins the JSON text, the validation results and the size formatting of the device records. Exact
 * string comparison makes a changed key order or a newly written default field fail here.
 */
#include "models/device_records.h"

#include <gtest/gtest.h>

namespace larimo::models {
namespace {

TEST(DeviceRecords, GoldenJson) {
  DeviceEntry e;
  // Absent and empty lists must stay distinct: null here, [] once the list is emplaced.
  EXPECT_EQ(MarshalBinary(&e), R"({"roots":null})");
  e.Roots.emplace();
  EXPECT_EQ(MarshalBinary(&e), R"({"roots":[]})");
  e.DeviceID = "1A2B3C4D";
  e.ID = 42;
  e.Name = "PC";
  e.Online = true;
  e.Roots->push_back(std::make_shared<DeviceRoot>(DeviceRoot{"私有", "private"}));
  e.Version = "0.2.57";
  EXPECT_EQ(MarshalBinary(&e),
            R"({"deviceId":"1A2B3C4D","id":42,"name":"PC","online":true,)"
            R"("roots":[{"displayName":"私有","name":"private"}],"version":"0.2.57"})");

  DeviceListResponse list;
  list.result = std::make_shared<DeviceListResponseResult>();
  list.result->Devices.emplace();
  // This envelope always writes success, so 0 appears, while the empty error is dropped.
  EXPECT_EQ(MarshalBinary(&list), R"({"result":{"devices":[]},"success":0})");

  UserInfoResponse user;
  user.result = std::make_shared<UserInfoResponseResult>();
  user.result->User = std::make_shared<UserInfo>(UserInfo{"/api/user/avatar/", "nick", 7, "u-1"});
  EXPECT_EQ(
      MarshalBinary(&user),
      R"({"result":{"user":{"avatar":"/api/user/avatar/","nickName":"nick","uid":7,"uuid":"u-1"}}})");
  DeviceCacheSizeResponse empty;
  // With neither result nor success forced, an untouched envelope shrinks to an empty object.
  EXPECT_EQ(MarshalBinary(&empty), "{}");
}

TEST(DeviceRecords, Validation) {
  DeviceEntry e;
  auto r = e.Validate(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(), "validation failure list:\nroots in body is required");
  e.Roots.emplace();
  EXPECT_FALSE(e.Validate(nullptr));
  // The result is missing altogether, so the error names the envelope's field and not devices.
  auto lr = DeviceListResponse{}.Validate(nullptr);
  ASSERT_TRUE(lr);
  EXPECT_EQ(lr->errors[0].code, 602);
  EXPECT_EQ(lr->errors[0].name, "result");
}

TEST(DeviceRecords, ReadableSizeTable) {
  struct Case {
    uint64_t bytes;
    const char* want;
  };
  // Pairs such as 1023 and 1024 sit on both sides of a unit change; 1536 shows that fractions are
  // cut.
  const Case cases[] = {{0, "0B"},          {1023, "1023B"},    {1024, "1K"},
                        {1536, "1K"},       {1048575, "1023K"}, {1048576, "1M"},
                        {3ull << 20, "3M"}, {1ull << 60, "1E"}, {UINT64_MAX, "15E"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ReadableSize(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace larimo::models
