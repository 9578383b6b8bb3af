#include "device/device_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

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
  void TearDown() override {
    die_.Set();
    WaitTasksGone("device.", std::chrono::seconds(5));
    svc_.reset();
    std::filesystem::remove_all(root_);
  }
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
  EXPECT_CALL(app_, ResetServerPeer()).Times(2);
  ASSERT_TRUE(svc_->AppUserSetup(User(7, "u1", "h1")).ok());
  auto ex = svc_->GetExplorer("u1");
  ASSERT_TRUE(ex.ok());
  auto roots = (*ex)->RootPaths();
  ASSERT_EQ(roots->size(), 1u);  // no cache folder yet: the whole PC only
  EXPECT_EQ(roots->at("abs").AbsPath, "/");
  EXPECT_EQ(roots->at("abs").DisplayName, "根目录");

  std::string token = utils::HashSession("abcdefgh", utils::TimeTick(), "h1", "u1", "7");
  EXPECT_EQ(svc_->VerifyDeviceToken(token).value_or(""), "u1");
  // The same user with another device hash: old tokens no longer hold.
  svc_->SetCache(root_ + "/cache");
  ASSERT_TRUE(svc_->AppUserSetup(User(7, "u1", "h2")).ok());
  EXPECT_TRUE(Is(svc_->VerifyDeviceToken(token).error(), ErrDeviceTokenNotFound));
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

}  // namespace
}  // namespace larimo::device
