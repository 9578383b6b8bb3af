/*
 * Pins the exact JSON text of the sync-session records and the status line shown for a session.
 * Whole strings are compared, so key order and the choice of which default fields are dropped are
 * fixed here too.
 */
#include "models/bisync_records.h"

#include <gtest/gtest.h>

namespace larimo::models {
namespace {

TEST(BisyncRecords, GoldenJson) {
  BisyncSession s;
  s.LocalID = "AAAA0001";
  s.TargetID = "AAAA0001";
  s.SyncMode = 2;
  s.Status_ = "Watching";
  EXPECT_EQ(MarshalBinary(&s),
            R"({"localId":"AAAA0001","status":"Watching","syncMode":2,"targetId":"AAAA0001"})");
  BisyncSessionInfoRequest req;
  // An absent list still shows up as null, while the empty prevState is dropped without a trace.
  EXPECT_EQ(MarshalBinary(&req), R"({"sessionIds":null})");
  BisyncSessionCreateResponse created;
  created.result = std::make_shared<BisyncSessionIDRequest>(BisyncSessionIDRequest{"s-1"});
  EXPECT_EQ(MarshalBinary(&created), R"({"result":{"sessionId":"s-1"}})");
}

TEST(BisyncRecords, StatusText) {
  EXPECT_EQ(SessionStatusText("StagingBeta", true, 5, 20), "StagingBeta: 25% (5/20)");
  EXPECT_EQ(SessionStatusText("StagingAlpha", true, 0, 0), "StagingAlpha: 0% (0/0)");
  EXPECT_EQ(SessionStatusText("Watching", true, 5, 20), "Watching");
  EXPECT_EQ(SessionStatusText("StagingBeta", false, 0, 0), "StagingBeta");
}

}  // namespace
}  // namespace larimo::models
