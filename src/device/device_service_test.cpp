/*
 * Tests the device service through its public interface, with a mocked application and a fresh
 * temporary folder as its root. Each test sets up users through AppUserSetup (the PC's own user)
 * or DeviceUserSetup (a granted one), then checks the explorer, roots, stores and folders that
 * result. SetCache comes before the set-up wherever a test expects cache, private or index
 * folders. Indexing runs in background tasks, so its result is polled for and the tasks are waited
 * out before the folder goes.
 */
#include "device/device_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/errors.h"
#include "api/mocks.h"
#include "base/task.h"
#include "utils/timetext.h"
#include "utils/token.h"

namespace larimo::device {
namespace {

using ::testing::NiceMock;
using ::testing::Return;
using ::testing::ReturnRef;

class DeviceServiceTest : public ::testing::Test {
 protected:
  // The template must be a writable array because mkdtemp replaces the X's in place. The device
  // type is copied into the mock here, so a derived fixture has to change type_ in its
  // constructor, while the die signal is handed out by reference so that TearDown can fire the
  // same object.
  void SetUp() override {
    char tmpl[] = "/tmp/devsvcXXXXXX";
    root_ = mkdtemp(tmpl);
    ON_CALL(app_, GetRootDir()).WillByDefault(Return(root_));
    ON_CALL(app_, DeviceId()).WillByDefault(Return("DEV00001"));
    ON_CALL(app_, GetDeviceType()).WillByDefault(Return(type_));
    ON_CALL(app_, DieChannel()).WillByDefault(ReturnRef(die_));
    ON_CALL(app_, GetServerPeer(0)).WillByDefault(Return(api::ErrOffline));
    svc_ = NewService(app_);
  }
  // The order matters: the signal tells the tasks to end, the wait lets them finish while the
  // service and the mock still exist, and the folder is removed last so that no running task
  // writes into it.
  void TearDown() override {
    die_.Set();
    WaitTasksGone("device.", std::chrono::seconds(5));
    svc_.reset();
    std::filesystem::remove_all(root_);
  }
  // Fields not passed keep their defaults, so a test can change one more field and know that it
  // alone makes the difference.
  static message::DeviceUser User(int id, std::string token, std::string hash) {
    message::DeviceUser u;
    u.UserId = id;
    u.UserToken = std::move(token);
    u.DeviceHash = std::move(hash);
    return u;
  }

  message::DeviceType type_ = message::DeviceTypeUser;
  std::string root_;
  Signal die_;
  NiceMock<api::MockApp> app_;
  std::shared_ptr<api::DeviceService> svc_;
};

TEST_F(DeviceServiceTest, UnknownUsers) {
  EXPECT_TRUE(Is(svc_->GetExplorer("nobody").error(), ErrUserNotInDevice));
  EXPECT_TRUE(Is(svc_->GetFileRouter("nobody").error(), ErrUserNotInDevice));
  EXPECT_TRUE(Is(svc_->GetDeviceUser("nobody").error(), ErrUserNotInDevice));
  EXPECT_TRUE(Is(svc_->VerifyDeviceToken("garbage").error(), ErrDeviceTokenNotFound));
  EXPECT_EQ(svc_->GetCache("nobody"), nullptr);  // before SetCache
  svc_->SetCache(root_ + "/cache");
  EXPECT_NE(svc_->GetCache("nobody"), nullptr);  // a user device answers the common cache
}

TEST_F(DeviceServiceTest, OwnUserRootsAndDeviceTokens) {
  // One reset is expected for each of the two AppUserSetup calls below.
  EXPECT_CALL(app_, ResetServerPeer()).Times(2);
  ASSERT_TRUE(svc_->AppUserSetup(User(7, "u1", "h1")).ok());
  auto ex = svc_->GetExplorer("u1");
  ASSERT_TRUE(ex.ok());
  auto roots = (*ex)->RootPaths();
  ASSERT_EQ(roots->size(), 1u);  // no cache folder yet: the whole PC only
  EXPECT_EQ(roots->at("abs").AbsPath, "/");
  EXPECT_EQ(roots->at("abs").DisplayName, "根目录");

  // The last three arguments repeat the device hash, user token and user id given to AppUserSetup,
  // which is why this token resolves to "u1".
  std::string token = utils::HashSession("abcdefgh", utils::TimeTick(), "h1", "u1", "7");
  EXPECT_EQ(svc_->VerifyDeviceToken(token).value_or(""), "u1");
  // The same user with another device hash: old tokens no longer hold.
  svc_->SetCache(root_ + "/cache");
  ASSERT_TRUE(svc_->AppUserSetup(User(7, "u1", "h2")).ok());
  EXPECT_TRUE(Is(svc_->VerifyDeviceToken(token).error(), ErrDeviceTokenNotFound));
  // The explorer is fetched again so that the check holds whether or not the second set-up
  // replaced it.
  roots = (*svc_->GetExplorer("u1"))->RootPaths();
  EXPECT_EQ(roots->at("cache").AbsPath, root_ + "/cache");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/cache/download"));
}

TEST_F(DeviceServiceTest, GrantedUsersAreRebuiltOnlyWhenChanged) {
  svc_->SetCache(root_ + "/cache");
  ASSERT_TRUE(svc_->DeviceUserSetup(User(9, "g1", "h")).ok());
  auto first = *svc_->GetExplorer("g1");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/g1/private"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/devicedata/shared"));
  auto same = User(9, "g1", "h");
  // A differing root table in the incoming user does not count as a change, so the explorer
  // pointer stays the same; a differing TransKey below yields a new one.
  same.RootPaths["x"] = message::DeviceRoot();
  ASSERT_TRUE(svc_->DeviceUserSetup(same).ok());
  EXPECT_EQ(*svc_->GetExplorer("g1"), first);
  auto changed = User(9, "g1", "h");
  changed.TransKey = "new";
  ASSERT_TRUE(svc_->DeviceUserSetup(changed).ok());
  EXPECT_NE(*svc_->GetExplorer("g1"), first);
  // A token that is not one plain name never becomes a folder.
  ASSERT_TRUE(svc_->DeviceUserSetup(User(10, "../evil", "h")).ok());
  EXPECT_FALSE(svc_->GetExplorer("../evil").ok());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/../evil"));
}

// The service announces the PC's own user among the granted ones, with its relay address:
// the log-in's set-up (the whole disk and the cache) stays, and the report keeps it.
TEST_F(DeviceServiceTest, AnnouncedOwnUserKeepsItsSetUp) {
  // Only the log-in resets the server peer; a second reset from the announcement would fail the
  // test.
  EXPECT_CALL(app_, ResetServerPeer()).Times(1);
  svc_->SetCache(root_ + "/cache");
  ASSERT_TRUE(svc_->AppUserSetup(User(7, "u1", "h1")).ok());
  auto own = *svc_->GetExplorer("u1");
  auto announced = User(7, "u1", "h1");
  announced.UserAddr = "127.0.0.1:7000";
  ASSERT_TRUE(svc_->DeviceUserSetup(announced).ok());
  EXPECT_EQ(*svc_->GetExplorer("u1"), own);
  auto roots = own->RootPaths();
  EXPECT_EQ(roots->at("abs").AbsPath, "/");
  EXPECT_EQ(roots->at("cache").AbsPath, root_ + "/cache");
  EXPECT_FALSE(roots->contains("private"));
}

// A share device keeps a recent and starred store per user and a timeline index per root.
class ShareDeviceTest : public DeviceServiceTest {
 protected:
  ShareDeviceTest() { type_ = message::DeviceTypeShare; }
};

TEST_F(ShareDeviceTest, UsersGetStoresAndIndexes) {
  svc_->SetCache(root_ + "/cache");
  ASSERT_TRUE(svc_->DeviceUserSetup(User(9, "u9", "h9")).ok());
  auto ex = svc_->GetExplorer("u9");
  ASSERT_TRUE(ex.ok());
  ASSERT_NE((*ex)->GetActionDB(), nullptr);
  std::string rel = "u9/private/Photos/a.jpg";
  std::filesystem::create_directories(root_ + "/u9/private/Photos");
  { std::ofstream(root_ + "/" + rel) << "x"; }
  // One file has three paths here: u9/private/Photos/a.jpg on disk,
  // /PC-DEV00001/private/Photos/a.jpg as the explorer takes it, and /private/Photos/a.jpg in the
  // store, without the device part.
  ASSERT_TRUE((*ex)->AddStar(nullptr, "/PC-DEV00001/private/Photos/a.jpg").ok());
  auto stars = (*ex)->GetActionDB()->FetchStars("", 0);
  ASSERT_TRUE(stars.ok());
  ASSERT_EQ(stars->result->Entries->size(), 1u);
  EXPECT_EQ(stars->result->Entries->at(0)->RootPath, "/private/Photos/a.jpg");
  EXPECT_TRUE(std::filesystem::exists(root_ + "/u9/privateindex"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/devicedata/sharedindex"));

  svc_->IndexAll();
  bool listed = false;
  // IndexAll may return before the file is indexed, so the timeline is polled up to 500 times, 20
  // ms apart, about 10 seconds in all.
  for (int i = 0; i < 500 && !listed; ++i) {
    auto page = (*ex)->Timeline("private", "image", "", 20);
    ASSERT_TRUE(page.ok());
    listed = page->total == 1;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE((*ex)->Timeline("share", "image", "", 20).ok());
  // Close comes first so that the index tasks can end; TearDown waits only for the "device."
  // tasks.
  ASSERT_TRUE(svc_->Close().ok());
  EXPECT_TRUE(WaitTasksGone("search.index", std::chrono::seconds(5)));
}

// Same set-up as the share device test, but with the default user type: the explorer exists, yet
// it has no action store, its timeline call fails and no index folder is made.
TEST_F(DeviceServiceTest, UserDeviceHasNoStoreNorIndex) {
  svc_->SetCache(root_ + "/cache");
  ASSERT_TRUE(svc_->DeviceUserSetup(User(9, "u9", "h9")).ok());
  auto ex = svc_->GetExplorer("u9");
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ((*ex)->GetActionDB(), nullptr);
  EXPECT_FALSE((*ex)->Timeline("private", "image", "", 20).ok());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/u9/privateindex"));
}

}  // namespace
}  // namespace larimo::device
