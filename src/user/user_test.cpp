#include "user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/errors.h"
#include "api/mocks.h"
#include "app/tunnelapi/http_client.h"
#include "app/tunnelapi/tunnel_api.h"
#include "platform/secret.h"
#include "testing/service/fixture.h"
#include "utils/token.h"

namespace larimo::user {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

constexpr std::string_view kPC = "dev-pc-1";

// A cache in memory: what the user service stores and reads back.
class MemoryCache final : public api::Cache {
 public:
  class Reader final : public api::WritableFile {
   public:
    Reader(MemoryCache* c, std::string key, std::string data)
        : c_(c), key_(std::move(key)), data_(std::move(data)) {}
    Result<size_t> Read(MutableBytes buf) override {
      if (at_ >= data_.size()) return ErrEOF;
      size_t n = std::min(buf.size(), data_.size() - at_);
      std::memcpy(buf.data(), data_.data() + at_, n);
      at_ += n;
      return n;
    }
    Result<int64_t> Seek(int64_t, int) override { return NewError("not supported"); }
    Status Write(Bytes b) override {
      data_.append(reinterpret_cast<const char*>(b.data()), b.size());
      return Ok();
    }
    Status Close() override {
      if (c_ != nullptr) {
        std::lock_guard lk(c_->mu);
        c_->items[key_] = data_;
      }
      return Ok();
    }
    void Discard() override { c_ = nullptr; }
    Result<std::vector<fs::FileInfoPtr>> Readdir(int) override { return NewError("no"); }
    Result<fs::FileInfoPtr> Stat() override { return NewError("no"); }

   private:
    MemoryCache* c_;
    std::string key_;
    std::string data_;
    size_t at_ = 0;
  };

  Result<int64_t> CacheSize() override { return 0; }
  bool Clear() override { return true; }
  void Delete(std::string_view) override {}
  Result<api::HttpFilePtr> Get(std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = items.find(std::string(key));
    if (it == items.end()) return NewError("not found");
    return api::HttpFilePtr(std::make_unique<Reader>(nullptr, "", it->second));
  }
  bool Refresh() override { return true; }
  Result<api::WritableFilePtr> Set(std::string_view key) override {
    return api::WritableFilePtr(std::make_unique<Reader>(this, std::string(key), ""));
  }
  std::string Item(const std::string& key) {
    std::lock_guard lk(mu);
    return items[key];
  }

  std::mutex mu;
  std::map<std::string, std::string> items;
};

class FakeDeviceService final : public api::DeviceService {
 public:
  Status AppUserSetup(const message::DeviceUser& u) override {
    std::lock_guard lk(mu);
    owner = u.UserToken;
    setups.push_back(u);
    return Ok();
  }
  std::string GetOwnerUser() override {
    std::lock_guard lk(mu);
    return owner;
  }
  std::shared_ptr<api::Cache> GetCache(std::string_view) override { return cache; }

  MOCK_METHOD(Status, Close, (), (override));
  MOCK_METHOD(std::string, DeviceId, (), (override));
  MOCK_METHOD(Status, DeviceUserSetup, (const message::DeviceUser&), (override));
  MOCK_METHOD(Result<message::DeviceUser>, GetDeviceUser, (std::string_view), (override));
  MOCK_METHOD(Result<std::shared_ptr<api::FileExplorer>>, GetExplorer, (std::string_view),
              (override));
  MOCK_METHOD(Result<std::shared_ptr<http::Router>>, GetFileRouter, (std::string_view), (override));
  MOCK_METHOD(std::shared_ptr<api::HttpCache>, GetHttpCache, (std::string_view), (override));
  MOCK_METHOD(Status, GetLocalNetInfo, (message::NetInfo*), (override));
  MOCK_METHOD(void, IndexAll, (), (override));
  MOCK_METHOD(Status, NetworkDiscovery, (), (override));
  MOCK_METHOD(Result<net::ConnPtr>, P2POverTcpServer,
              (std::string_view, std::string_view, message::DeviceType, const message::Message&),
              (override));
  MOCK_METHOD(void, RefreshNetInfo, (), (override));
  MOCK_METHOD(void, SetCache, (std::string_view), (override));
  MOCK_METHOD(void, SetExternalIpv4, (std::string_view), (override));
  MOCK_METHOD(Status, UpdateDevice, (std::shared_ptr<api::ServerPeer>), (override));
  MOCK_METHOD(Result<std::string>, VerifyDeviceToken, (std::string_view), (override));

  std::mutex mu;
  std::string owner;
  std::vector<message::DeviceUser> setups;
  std::shared_ptr<MemoryCache> cache = std::make_shared<MemoryCache>();
};

// The user service of a PC against the stand-in service, with a clock moved by hand.
class UserServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = service::StartTestService();
    ASSERT_TRUE(s) << s.error().message();
    ts_ = std::move(*s);
    auto client = app::createHttpClient(true, ts_.caFile);
    auto api = app::newTunnelApi(ts_.service->ApiUrl(), client, {}, nullptr);
    ASSERT_TRUE(api);
    tunnel_ = *api;
    char tmpl[] = "/tmp/user_test_XXXXXX";
    root_ = mkdtemp(tmpl);
    ON_CALL(app_, DeviceId()).WillByDefault(Return(std::string(kPC)));
    ON_CALL(app_, GetDeviceType()).WillByDefault(Return(message::DeviceTypeUser));
    ON_CALL(app_, GetDeviceService()).WillByDefault(Return(devices_));
    ON_CALL(app_, GetTunnelApi()).WillByDefault([this] { return online_ ? tunnel_ : nullptr; });
    ON_CALL(app_, GetRootDir()).WillByDefault(Return(root_));
    ON_CALL(app_, GetServerPeer(_)).WillByDefault(Return(NewError("not ready")));
    svc_ = NewService(&app_, Options{&clock_, kSessionLifetime});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  api::LoginResultPtr LoginHere(std::string_view phone, std::string_view password) {
    auto r = svc_->PhoneLoginFrom(phone, password, Origin::kThisPC);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  service::TestService ts_;
  std::shared_ptr<api::TunnelApi> tunnel_;
  bool online_ = true;
  std::string root_;
  FakeClock clock_;
  NiceMock<api::MockApp> app_;
  std::shared_ptr<FakeDeviceService> devices_ = std::make_shared<FakeDeviceService>();
  std::shared_ptr<userService> svc_;
};

TEST_F(UserServiceTest, FirstLoginOnThisPCBindsItsUserAndMoreSessionsOfItVerify) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  auto b = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->SessionId, b->SessionId);
  EXPECT_EQ(devices_->owner, "u-demo-0001");
  ASSERT_EQ(devices_->setups.size(), 1u);
  EXPECT_FALSE(devices_->setups[0].DeviceHash.empty());
  EXPECT_EQ(devices_->setups[0].UserId, 1001);
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
  EXPECT_EQ(*svc_->VerifySessionId(b->SessionId), "u-demo-0001");
  // The stored answer holds credentials: it is kept protected.
  std::string stored = devices_->cache->Item(std::string(kLoginAnswerKey));
  EXPECT_TRUE(platform::IsProtected(stored));
  EXPECT_EQ(stored.find(a->SessionId), std::string::npos);
}

TEST_F(UserServiceTest, AnotherUserConflictsWhileASessionLivesThenMayBind) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  auto other = svc_->PhoneLoginFrom(service::kOtherPhone, service::kOtherPassword, Origin::kThisPC);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrUserConflict));
  EXPECT_EQ(other.error().message(), "user conflict, already bind to other user");
  // The answer was stored before the check.
  auto plain = platform::Unprotect(root_, devices_->cache->Item(std::string(kLoginAnswerKey)));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("u-other-0002"), std::string::npos);

  clock_.Advance(kSessionLifetime + std::chrono::seconds(1));
  auto later = LoginHere(service::kOtherPhone, service::kOtherPassword);
  ASSERT_TRUE(later);
  EXPECT_EQ(devices_->owner, "u-other-0002");
}

TEST_F(UserServiceTest, LoginsFromTheNetworkNeverBindThisPC) {
  auto first = svc_->PhoneLoginFrom(service::kDemoPhone, service::kDemoPassword, Origin::kNetwork);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(devices_->setups.empty());

  // With an own user bound, another user from the network is refused even after every
  // session has lapsed.
  clock_.Advance(kSessionLifetime + std::chrono::seconds(1));
  LoginHere(service::kDemoPhone, service::kDemoPassword);
  clock_.Advance(kSessionLifetime + std::chrono::seconds(1));
  auto other =
      svc_->PhoneLoginFrom(service::kOtherPhone, service::kOtherPassword, Origin::kNetwork);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrUserConflict));
  EXPECT_EQ(devices_->owner, "u-demo-0001");
}

TEST_F(UserServiceTest, SessionsSlideAndLapseAfterTheirLifetime) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  clock_.Advance(std::chrono::minutes(20));
  EXPECT_TRUE(svc_->GetUser(a->SessionId));
  clock_.Advance(std::chrono::minutes(20));
  EXPECT_TRUE(svc_->GetUser(a->SessionId));  // 40 minutes in, 20 after its last use
  clock_.Advance(std::chrono::minutes(31));
  auto gone = svc_->GetUser(a->SessionId);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), api::ErrUserNotFound));
  EXPECT_TRUE(Is(svc_->GetDevices(a->SessionId).error(), api::ErrDeviceNotMatched));
}

TEST_F(UserServiceTest, ASessionTheServiceEndedIsNotVerified) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  ts_.service->ExpireSession(a->SessionId);
  auto v = svc_->VerifySessionId(a->SessionId);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");
  EXPECT_TRUE(Is(svc_->VerifySessionId("").error(), api::ErrForbidden));
  EXPECT_EQ(*svc_->VerifySessionId("app-session"), "");
  EXPECT_EQ(*svc_->VerifySessionId("unknown-session"), "");
}

TEST_F(UserServiceTest, DevicesAndTokens) {
  // Without any session this PC still answers for itself.
  auto self = svc_->GetDevice("", kPC);
  ASSERT_TRUE(self);
  EXPECT_EQ((*self)->DeviceName, "我的电脑");
  ASSERT_EQ((*self)->RootPaths.count("abs"), 1u);
  EXPECT_EQ((*self)->RootPaths["abs"]->DisplayName, "根目录");
  EXPECT_TRUE(Is(svc_->GetDevice("", "elsewhere").error(), api::ErrDeviceNotFound));
  EXPECT_TRUE(Is(svc_->GetDeviceToken("nobody", kPC).error(), api::ErrUserNotFound));

  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  auto token = svc_->GetDeviceToken(a->SessionId, kPC);
  ASSERT_TRUE(token) << token.error().message();
  std::string hash = devices_->setups.at(0).DeviceHash;
  std::string value = utils::DeviceVerify(*token, [&](int64_t id) {
    return id == 1001 ? utils::DeviceTokenKey{hash, "u-demo-0001"} : utils::DeviceTokenKey{};
  });
  EXPECT_EQ(value, "u-demo-0001");
  EXPECT_EQ(*svc_->GetDeviceToken(a->SessionId, "not-a-device"), "");

  auto devices = svc_->GetDevices(a->SessionId);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  int64_t id = (*devices)[0]->ID;
  auto renamed = svc_->Rename(a->SessionId, id, "Study");
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*svc_->GetDeviceByBusinessId(a->SessionId, id))->DeviceName, "Study");
  EXPECT_TRUE(Is(svc_->Rename(a->SessionId, id + 100, "x").error(), api::ErrDeviceNotFound));
}

TEST_F(UserServiceTest, OfflineSessionLoginBringsTheStoredSessionBack) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  svc_ = NewService(&app_, Options{&clock_, kSessionLifetime});  // a restart
  online_ = false;
  auto wrong = svc_->SessionLogin("u-demo-0001", "another-session", false);
  EXPECT_TRUE(Is(wrong.error(), api::ErrOffline));
  EXPECT_FALSE(svc_->GetUser(a->SessionId));

  auto r = svc_->SessionLogin("u-demo-0001", a->SessionId, true);
  EXPECT_TRUE(Is(r.error(), api::ErrOffline));
  auto user = svc_->GetUser("app-session");
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)->UUID, "u-demo-0001");
  auto devices = svc_->GetDevices("app-session");
  ASSERT_TRUE(devices);
  ASSERT_FALSE(devices->empty());
  EXPECT_FALSE((*devices)[0]->Online);
  EXPECT_TRUE(Is(svc_->PhoneLogin("a", "b", false).error(), api::ErrOffline));
}

TEST_F(UserServiceTest, AppLoginAndDeviceListReset) {
  EXPECT_TRUE(Is(svc_->DeviceListReset().error(), ErrNotLogin));
  EXPECT_FALSE(svc_->GetUser("app-session"));
  auto r = svc_->ResetAndLogin(service::kDemoPhone, "new-password", "000000", "n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*svc_->GetUser("app-any"))->UUID, "u-demo-0001");
  EXPECT_EQ(*svc_->VerifySessionId(r->get()->SessionId), "u-demo-0001");
  EXPECT_TRUE(svc_->DeviceListReset());
  auto bad = svc_->PhoneLogin(service::kDemoPhone, "wrong", false);
  EXPECT_TRUE(Is(bad.error(), ErrEmptyLoginInfo));
}

TEST(IsLoopbackAddr, ParsesAddressesExactly) {
  struct Case {
    std::string_view addr;
    bool loopback;
  };
  for (const Case& c :
       {Case{"127.0.0.1:8896", true}, Case{"127.9.8.7:1", true}, Case{"[::1]:8896", true},
        Case{"::1", true}, Case{"[::ffff:127.0.0.1]:5", true}, Case{"10.0.0.127:80", false},
        Case{"1127.0.0.1:80", false}, Case{"127.0.0.1.evil:80", false},
        Case{"192.168.1.2:127", false}, Case{"", false}, Case{"[::2]:1", false}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopbackAddr(c.addr), c.loopback);
  }
}

}  // namespace
}  // namespace larimo::user
