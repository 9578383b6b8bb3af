// A two-way sync session between two larimowin processes, driven through the HTTP API of
// the first: a folder of device A and one of device B converge both ways, a file changed
// on both sides keeps both contents, and pause, resume and termination act through the
// routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "models/bisync_records.h"
#include "models/record.h"
#include "testing/lab/lab.h"

namespace larimo::lab {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How long the lab waits for the devices to sync.
constexpr auto kSyncWait = 60s;
// Between two looks at another process's folders and listing.
constexpr auto kLookInterval = 100ms;

std::string Read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::map<std::string, std::string> Tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    out[stdfs::relative(it->path(), root).string()] = it->is_directory() ? "/" : Read(it->path());
  }
  return out;
}

class BisyncLab : public ::testing::Test {
 protected:
  void SetUp() override {
    LabOptions o;
    o.larimowin = LARIMOWIN_PATH;
    auto lab = Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().message();
    lab_ = std::move(*lab);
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
  Write(a + "/one.jpg", "1");
  Write(a + "/album/two.jpg", std::string(200'000, 'x'));
  Write(b + "/from-b.txt", "b");
  const std::string create = R"({"localPath":"/)" + lab_->Device(0).deviceId + "/abs" + a +
                             R"(","syncMode":2,"targetPath":"/)" + lab_->Device(1).deviceId +
                             "/abs" + Folder(1) + R"("})";
  auto created = Api("/api/bisync/sessionCreate/", create);
  ASSERT_TRUE(created) << created.error().message();
  auto reply = models::ReadRecord<models::BisyncSessionCreateResponse>(created->body);
  ASSERT_TRUE(reply && reply->result) << created->body;
  const std::string id = reply->result->SessionID;
  ASSERT_FALSE(id.empty()) << created->body;

  auto converged = [&](const std::vector<models::BisyncSession>& s) {
    return !s.empty() && s[0].Status_ == "Watching" && Tree(a) == Tree(b);
  };
  Until(converged);
  EXPECT_EQ(Read(a + "/from-b.txt"), "b");
  auto listed = Sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SessionID, id);
  EXPECT_EQ(listed[0].TargetID, lab_->Device(1).deviceId);
  EXPECT_EQ(listed[0].TargetPath, "abs" + b);
  EXPECT_EQ(listed[0].TargetAbsPath, b);
  EXPECT_TRUE(listed[0].AlphaConnected && listed[0].BetaConnected);

  // One-sided edits travel each way; an edit on both sides keeps both contents.
  Write(b + "/album/two.jpg", std::string(200'000, 'x') + "b");
  Write(a + "/new.txt", "n");
  Until(converged);
  Write(a + "/one.jpg", "alpha");
  Write(b + "/one.jpg", "beta");
  Write(a + "/marker.txt", "m");
  Until([&](const auto& s) {
    return !s.empty() && s[0].Status_ == "Watching" && Read(b + "/marker.txt") == "m";
  });
  EXPECT_EQ(Read(a + "/one.jpg"), "alpha");
  EXPECT_EQ(Read(b + "/one.jpg"), "beta");

  // Pause stops syncing until resume; terminate ends the session.
  const std::string idBody = R"({"sessionId":")" + id + R"("})";
  auto paused = Api("/api/bisync/sessionPause/", idBody);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->body, "{\"error\":\"\",\"success\":0}\n");
  Write(a + "/while-paused.txt", "p");
  auto resumed = Api("/api/bisync/sessionResume/", idBody);
  ASSERT_TRUE(resumed);
  Until([&](const auto&) { return Read(b + "/while-paused.txt") == "p"; });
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

}  // namespace
}  // namespace larimo::lab
