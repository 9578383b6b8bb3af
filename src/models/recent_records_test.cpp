/*
 * Pins the exact JSON text of the recent and starred records, and the error codes, names and
 * messages of group validation. The comparisons are on whole strings, so they fail on a changed
 * key order as well as on a changed rule for left-out members.
 */
#include "models/recent_records.h"

#include <gtest/gtest.h>

namespace larimo::models {
namespace {

TEST(RecentRecords, GoldenJson) {
  RecentAction only_name;
  only_name.Name = "a.jpg";
  EXPECT_EQ(MarshalBinary(&only_name), R"({"name":"a.jpg"})");
  RecentAction recent;
  recent.IconType = "image";
  recent.ID = 7;
  recent.Mode = 438;
  EXPECT_EQ(MarshalBinary(&recent), R"({"iconType":"image","id":7,"mode":438})");

  RecentActionGroupListResponseResult none;
  EXPECT_EQ(MarshalBinary(&none), R"({"entries":null})");
  // emplace() turns "no value" into an empty list, which moves the output from null to [].
  none.Entries.emplace();
  EXPECT_EQ(MarshalBinary(&none), R"({"entries":[]})");

  RecentActionListResponse reply;
  reply.result = std::make_shared<RecentActionListResponseResult>();
  reply.result->Entries.emplace();
  EXPECT_EQ(MarshalBinary(&reply), R"({"result":{"entries":[]}})");
  StarActionListResponseResult star;
  star.Entries.emplace();
  EXPECT_EQ(MarshalBinary(&star), R"({"entries":[]})");
}

TEST(RecentRecords, GroupValidation) {
  RecentActionGroup g;
  g.Action = "upload";
  g.IconType = "video";
  // A ValidationResult is an optional error, so false means the group passed.
  EXPECT_FALSE(g.Validate(nullptr));
  g.Action = "delete";
  auto r = g.Validate(nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].code, 606);
  EXPECT_EQ(r->errors[0].name, "action");
  EXPECT_EQ(r->errors[0].message, "action in body should be one of [upload view]");
  // The empty action now passes, which makes the icon error the first in the list.
  g.Action = "";
  g.IconType = "music";
  r = g.Validate(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errors[0].message, "iconType in body should be one of [image video other]");
}

}  // namespace
}  // namespace larimo::models
