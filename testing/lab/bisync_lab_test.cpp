// A two-way sync session between two larimowin processes, driven through the HTTP API of
// the first: a folder of device A and one of device B converge both ways, a file changed
// on both sides keeps both contents, pause, resume and termination act through the
// routes, and either device killed in the middle of a cycle comes back to a converged
// session that lost nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "models/bisync_records.h"
#include "models/record.h"
#include "testing/file_tree.h"
#include "testing/lab/lab.h"

using larimo::testutil::FileTree;
using larimo::testutil::ReadFile;
using larimo::testutil::WriteFile;

namespace larimo::lab {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How long the lab waits for the devices to sync.
constexpr auto kSyncWait = 60s;
// Between two looks at another process's folders and listing.
constexpr auto kLookInterval = 100ms;
// Between two looks while waiting for a cycle to be under way.
constexpr auto kCycleLookInterval = 2ms;
// The devices' wait before a session dials a lost side again (milliseconds).
constexpr const char* kReconnectWaitMs = "200";

class BisyncLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LARIMO_SYNC_RECONNECT_MS", kReconnectWaitMs, 1);
    LabOptions o;
    o.larimowin = LARIMOWIN_PATH;
    auto lab = Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().message();
    lab_ = std::move(*lab);
    auto listed = lab_->RefreshDeviceList(0);
    ASSERT_TRUE(listed) << listed.error().message();
  }

  // A folder of device i, which the PC's own user reaches through its root "abs" (the
  // whole PC).
  std::string Folder(size_t i) { return lab_->Device(i).dir + "/sync"; }

  Result<Lab::Answer> Api(std::string_view path, std::string_view body) {
    return lab_->Request(0, "POST", path, body, lab_->Device(0).sessionId);
  }

  std::vector<models::BisyncSession> Sessions() {
    auto answer = Api("/api/bisync/sessionInfo/", "{}");
    if (!answer) return {};
    auto reply = models::ReadRecord<models::BisyncSessionInfoResponse>(answer->body);
    if (!reply || !reply->result || !reply->result->Sessions) return {};
    std::vector<models::BisyncSession> out;
    for (const auto& s : *reply->result->Sessions) out.push_back(*s);
    return out;
  }

  // A session from folder `a` of device A into folder `into` of device B (which receives
  // a's last element); gives its id.
  std::string Create(const std::string& a, const std::string& into) {
    const std::string body = R"({"localPath":"/)" + lab_->Device(0).deviceId + "/abs" + a +
                             R"(","syncMode":2,"targetPath":"/)" + lab_->Device(1).deviceId +
                             "/abs" + into + R"("})";
    auto created = Api("/api/bisync/sessionCreate/", body);
    if (!created) {
      ADD_FAILURE() << created.error().message();
      return "";
    }
    auto reply = models::ReadRecord<models::BisyncSessionCreateResponse>(created->body);
    if (!reply || !reply->result || reply->result->SessionID.empty()) {
      ADD_FAILURE() << created->body;
      return "";
    }
    return reply->result->SessionID;
  }

  // Looks until `done` holds; the last listing is reported when it never does.
  void Until(const std::function<bool(const std::vector<models::BisyncSession>&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + kSyncWait;
    std::vector<models::BisyncSession> last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = Sessions();
      if (done(last)) return;
      std::this_thread::sleep_for(kLookInterval);
    }
    FAIL() << "not reached; sessions: " << last.size()
           << (last.empty() ? "" : " status " + last[0].Status_ + " error " + last[0].LastError);
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(BisyncLab, SessionBetweenTwoDevicesThroughTheApi) {
  const std::string a = Folder(0) + "/photos", b = Folder(1) + "/photos";
  WriteFile(a + "/one.jpg", "1");
  WriteFile(a + "/album/two.jpg", std::string(200'000, 'x'));
  WriteFile(b + "/from-b.txt", "b");
  const std::string id = Create(a, Folder(1));
  ASSERT_FALSE(id.empty());

  auto converged = [&](const std::vector<models::BisyncSession>& s) {
    return !s.empty() && s[0].Status_ == "Watching" && FileTree(a) == FileTree(b);
  };
  Until(converged);
  EXPECT_EQ(ReadFile(a + "/from-b.txt"), "b");
  auto listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SessionID, id);
  EXPECT_EQ(listed[0].TargetID, lab_->Device(1).deviceId);
  EXPECT_EQ(listed[0].TargetPath, "abs" + b);
  EXPECT_EQ(listed[0].TargetAbsPath, b);
  EXPECT_TRUE(listed[0].AlphaConnected && listed[0].BetaConnected);

  // One-sided edits travel each way; an edit on both sides keeps both contents.
  WriteFile(b + "/album/two.jpg", std::string(200'000, 'x') + "b");
  WriteFile(a + "/new.txt", "n");
  Until(converged);
  WriteFile(a + "/one.jpg", "alpha");
  WriteFile(b + "/one.jpg", "beta");
  WriteFile(a + "/marker.txt", "m");
  Until([&](const auto& s) {
    return !s.empty() && s[0].Status_ == "Watching" && ReadFile(b + "/marker.txt") == "m";
  });
  EXPECT_EQ(ReadFile(a + "/one.jpg"), "alpha");
  EXPECT_EQ(ReadFile(b + "/one.jpg"), "beta");

  // Pause stops syncing until resume; terminate ends the session.
  const std::string idBody = R"({"sessionId":")" + id + R"("})";
  auto paused = Api("/api/bisync/sessionPause/", idBody);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->body, "{\"error\":\"\",\"success\":0}\n");
  WriteFile(a + "/while-paused.txt", "p");
  auto resumed = Api("/api/bisync/sessionResume/", idBody);
  ASSERT_TRUE(resumed);
  Until([&](const auto&) { return ReadFile(b + "/while-paused.txt") == "p"; });
  ASSERT_TRUE(Api("/api/bisync/sessionTerminal/", idBody));
  EXPECT_TRUE(Sessions().empty());

  // Another device's folder that is not a root of the user is refused.
  auto refused = Api("/api/bisync/sessionCreate/", R"({"localPath":"/)" + lab_->Device(0).deviceId +
                                                       R"(/nope/x","syncMode":2,"targetPath":"/)" +
                                                       lab_->Device(1).deviceId + "/abs" +
                                                       Folder(1) + R"("})");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("root path not found"), std::string::npos) << refused->body;
}

// Each device in turn killed with SIGKILL while a cycle moves changes of both sides, then
// started again.
TEST_F(BisyncLab, KilledInTheMiddleOfACycleComesBackAndConverges) {
  const std::string a = Folder(0) + "/work", b = Folder(1) + "/work";
  std::map<std::string, std::string> want = {{"kept.txt", "kept"}, {"from-b.txt", "b"}};
  WriteFile(a + "/kept.txt", "kept");
  WriteFile(b + "/from-b.txt", "b");
  const std::string id = Create(a, Folder(1));
  ASSERT_FALSE(id.empty());
  Until([&](const auto& s) {
    return !s.empty() && s[0].Status_ == "Watching" && FileTree(a) == want;
  });

  constexpr int kFiles = 300;
  std::mt19937_64 rng(7);
  std::string block(64 << 10, '\0');
  for (size_t victim : {0u, 1u}) {
    SCOPED_TRACE("killed device " + std::to_string(victim));
    // Enough new content on both sides, not compressible, that staging takes a while; the
    // old file edited on the side that lives on.
    const std::string round = "round" + std::to_string(victim);
    for (int i = 0; i < kFiles; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) {
        const uint64_t v = rng();
        std::memcpy(&block[j], &v, 8);
      }
      const std::string side = round + (i % 2 == 0 ? "-from-a" : "-from-b");
      const std::string name = side + "/" + std::to_string(i) + ".bin";
      WriteFile((i % 2 == 0 ? a : b) + "/" + name, block);
      want[name] = block;
      want[side] = "/";
    }
    want["kept.txt"] = "edited by " + std::to_string(1 - victim);
    WriteFile((victim == 0 ? b : a) + "/kept.txt", want["kept.txt"]);

    // Killed once the cycle is staging or applying.
    auto deadline = std::chrono::steady_clock::now() + kSyncWait;
    bool midCycle = false;
    while (!midCycle && std::chrono::steady_clock::now() < deadline) {
      auto s = Sessions();
      midCycle = !s.empty() && (s[0].Status_.rfind("Staging", 0) == 0 ||
                                s[0].Status_.rfind("Transitioning", 0) == 0);
      if (!midCycle) std::this_thread::sleep_for(kCycleLookInterval);
    }
    ASSERT_TRUE(midCycle) << "no cycle seen";
    ASSERT_TRUE(lab_->Kill(victim));
    auto restarted = lab_->Restart(victim);
    ASSERT_TRUE(restarted) << restarted.error().message();

    Until([&](const auto& s) {
      return !s.empty() && s[0].SessionID == id && s[0].Status_ == "Watching" &&
             FileTree(a) == want && FileTree(b) == want;
    });
    EXPECT_EQ(FileTree(a), want);
    EXPECT_EQ(FileTree(b), want);
  }
}

}  // namespace
}  // namespace larimo::lab
