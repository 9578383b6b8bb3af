/*
 * Pins the JSON text of the task records, the icon check and the rounding of AverageProgress.
 */
#include "models/task_records.h"

#include <gtest/gtest.h>

namespace larimo::models {
namespace {

TEST(TaskRecords, GoldenJsonAndValidation) {
  TaskInfo t;
  t.DownloadSpeed = 300;
  t.Speed = 300;
  t.IconType = "dir";
  t.IsDir = true;
  EXPECT_EQ(MarshalBinary(&t),
            R"({"downloadSpeed":300,"iconType":"dir","isDir":true,"speed":300})");
  // "dir" was written without complaint above: MarshalBinary does not validate, so a caller has to
  // run Validate itself.
  auto r = t.Validate(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->errors[0].code, 606);
  EXPECT_EQ(r->errors[0].name, "iconType");

  TaskListResponse list;
  list.result = std::make_shared<TaskListResponseResult>();
  EXPECT_EQ(MarshalBinary(&list), R"({"result":{"entries":null}})");
  TaskStatusRequest req;
  EXPECT_EQ(MarshalBinary(&req), R"({"jobs":null})");
}

TEST(TaskRecords, AverageProgress) {
  EXPECT_EQ(AverageProgress({100, 50, 0}), 50);
  EXPECT_EQ(AverageProgress({}), 0);
  // 99.5 must be cut to 99, not rounded up to 100.
  EXPECT_EQ(AverageProgress({99, 100}), 99);
}

}  // namespace
}  // namespace larimo::models
