#include "user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/errors.h"
#include "api/mocks.h"
#include "app/tunnelapi/http_client.h"
#include "app/tunnelapi/tunnel_api.h"
#include "base/io.h"
#include "base/task.h"
#include "device/device_service.h"
#include "platform/secret.h"
#include "testing/service/fixture.h"
#include "utils/token.h"

namespace larimo::user {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::ReturnRef;

constexpr std::string_view kPC = "dev-pc-1";

// The user service of a PC against the stand-in service and a real device service over a
// temp data folder, with a clock moved by hand.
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
    ON_CALL(app_, GetDeviceService()).WillByDefault([this] { return devices_; });
    ON_CALL(app_, GetTunnelApi()).WillByDefault([this] { return online_ ? tunnel_ : nullptr; });
    ON_CALL(app_, GetRootDir()).WillByDefault(Return(root_));
    ON_CALL(app_, GetServerPeer(_)).WillByDefault(Return(NewError("not ready")));
    StartDevices();
    svc_ = NewService(&app_, Options{&clock_, kSessionLifetime});
  }
  void TearDown() override {
    StopDevices();
    std::filesystem::remove_all(root_);
  }

  void StartDevices() {
    die_ = std::make_unique<Signal>();
    ON_CALL(app_, DieChannel()).WillByDefault(ReturnRef(*die_));
    devices_ = device::NewService(app_);
    devices_->SetCache(root_ + "/cache");
  }
  void StopDevices() {
    if (!die_) return;
    die_->Set();
    (void)devices_->Close();
    devices_.reset();
    EXPECT_TRUE(WaitTasksGone("device.", std::chrono::seconds(5)));
  }
  // The process ends and starts again over the same data folder.
  void Restart() {
    svc_.reset();
    StopDevices();
    StartDevices();
    svc_ = NewService(&app_, Options{&clock_, kSessionLifetime});
  }

  api::LoginResultPtr LoginHere(std::string_view phone, std::string_view password) {
    auto r = svc_->PhoneLoginFrom(phone, password, Origin::kThisPC);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  // The bytes of a cache entry as they lie on disk; empty when there is none.
  std::string Stored(std::string_view key) {
    auto f = devices_->GetCache("")->Get(key);
    if (!f) return "";
    auto text = ReadAll(**f, 1 << 20);
    (void)(*f)->Close();
    return text ? *text : "";
  }
  void Lapse() { clock_.Advance(kSessionLifetime + std::chrono::seconds(1)); }

  service::TestService ts_;
  std::shared_ptr<api::TunnelApi> tunnel_;
  bool online_ = true;
  std::string root_;
  FakeClock clock_;
  std::unique_ptr<Signal> die_;
  NiceMock<api::MockApp> app_;
  std::shared_ptr<api::DeviceService> devices_;
  std::shared_ptr<userService> svc_;
};

TEST_F(UserServiceTest, FirstLoginOnThisPCBindsItsUserAndMoreSessionsOfItVerify) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  auto b = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->SessionId, b->SessionId);
  EXPECT_EQ(svc_->OwnerUser(), "u-demo-0001");
  auto setUp = devices_->GetDeviceUser("u-demo-0001");
  ASSERT_TRUE(setUp) << setUp.error().message();
  EXPECT_FALSE(setUp->DeviceHash.empty());
  EXPECT_EQ(setUp->UserId, 1001);
  EXPECT_TRUE(devices_->GetExplorer("u-demo-0001"));
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
  EXPECT_EQ(*svc_->VerifySessionId(b->SessionId), "u-demo-0001");
  // The stored answer and the owner hold credentials or name them: both kept protected.
  for (std::string_view key : {kLoginAnswerKey, kOwnerKey}) {
    SCOPED_TRACE(key);
    std::string stored = Stored(key);
    EXPECT_TRUE(platform::IsProtected(stored));
    EXPECT_EQ(stored.find(a->SessionId), std::string::npos);
    EXPECT_EQ(stored.find("u-demo-0001"), std::string::npos);
  }
}

TEST_F(UserServiceTest, AnotherUserConflictsWhileASessionLivesThenMayBindHere) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  auto other = svc_->PhoneLoginFrom(service::kOtherPhone, service::kOtherPassword, Origin::kThisPC);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrUserConflict));
  EXPECT_EQ(other.error().message(), "user conflict, already bind to other user");
  EXPECT_EQ(svc_->OwnerUser(), "u-demo-0001");
  // The answer was stored before the check.
  auto plain = platform::Unprotect(root_, Stored(kLoginAnswerKey));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("u-other-0002"), std::string::npos);

  Lapse();
  auto later = LoginHere(service::kOtherPhone, service::kOtherPassword);
  ASSERT_TRUE(later);
  EXPECT_EQ(svc_->OwnerUser(), "u-other-0002");
  EXPECT_TRUE(devices_->GetExplorer("u-other-0002"));
}

// Every check logs in again: an unchanged answer leaves the stored entry as it is (each
// write seals with a fresh nonce, so equal bytes mean no write), a lost entry is written
// again, and a changed answer replaces it at once.
TEST_F(UserServiceTest, ChecksStoreTheAnswerOnlyWhenItIsMissingOrChanged) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a);
  std::string first = Stored(kLoginAnswerKey);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
  EXPECT_EQ(Stored(kLoginAnswerKey), first);

  // A lost entry is noticed once the last look at it is older than the recheck time.
  devices_->GetCache("")->Delete(kLoginAnswerKey);
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
  EXPECT_EQ(Stored(kLoginAnswerKey), "");
  clock_.Advance(kStoredAnswerRecheck);
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
  std::string again = Stored(kLoginAnswerKey);
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, first);

  // Another session of the same user: the answer differs in its session id.
  auto b = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(b);
  auto plain = platform::Unprotect(root_, Stored(kLoginAnswerKey));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(b->SessionId), std::string::npos);
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
  plain = platform::Unprotect(root_, Stored(kLoginAnswerKey));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find(a->SessionId), std::string::npos);
}

// The owner is pinned by a log-in on this PC, outlives its sessions and a restart, and only
// a log-out from this PC lets it go. Each step: who logs in from the network, and whether
// it passes.
TEST_F(UserServiceTest, NetworkLogInsNeedThePinnedOwner) {
  auto fromNetwork = [&](std::string_view phone, std::string_view password) {
    auto r = svc_->PhoneLoginFrom(phone, password, Origin::kNetwork);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrUserConflict)) << r.error().message();
    }
    return r.ok();
  };
  const auto demo = [&] { return fromNetwork(service::kDemoPhone, service::kDemoPassword); };
  const auto other = [&] { return fromNetwork(service::kOtherPhone, service::kOtherPassword); };

  // Nothing pinned: the network gets nothing, not even the real owner.
  EXPECT_FALSE(demo());
  EXPECT_FALSE(other());
  EXPECT_TRUE(Is(devices_->GetExplorer("u-demo-0001").error(), device::ErrUserNotInDevice));

  ASSERT_TRUE(LoginHere(service::kDemoPhone, service::kDemoPassword));
  EXPECT_TRUE(demo());
  EXPECT_FALSE(other());
  Lapse();  // every session gone; the pin stays
  EXPECT_FALSE(other());
  EXPECT_TRUE(demo());

  Restart();
  Lapse();
  EXPECT_EQ(svc_->OwnerUser(), "u-demo-0001");
  EXPECT_FALSE(other());
  EXPECT_TRUE(demo());
  // The owner's first log-in after the restart sets it up again in the device service.
  EXPECT_TRUE(devices_->GetExplorer("u-demo-0001"));

  svc_->ReleaseOwner();
  Lapse();
  EXPECT_FALSE(demo());
  Restart();
  EXPECT_EQ(svc_->OwnerUser(), "");
  EXPECT_FALSE(demo());
  EXPECT_FALSE(other());

  // A restored session id from the start-up log-in is this PC's own.
  auto here = LoginHere(service::kOtherPhone, service::kOtherPassword);
  ASSERT_TRUE(here);
  Restart();
  ASSERT_TRUE(svc_->SessionLogin("u-other-0002", here->SessionId, true));
  EXPECT_EQ(svc_->OwnerUser(), "u-other-0002");
  Lapse();
  EXPECT_TRUE(other());
  EXPECT_FALSE(demo());
}

// A pin entry that this service did not write (plain text) pins nothing.
TEST_F(UserServiceTest, AnUnprotectedOwnerEntryIsNotBelieved) {
  auto w = devices_->GetCache("")->Set(kOwnerKey);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(AsBytes(std::string_view("u-other-0002"))));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(svc_->OwnerUser(), "");
  auto r = svc_->PhoneLoginFrom(service::kOtherPhone, service::kOtherPassword, Origin::kNetwork);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUserConflict));
}

// A cache whose deletes wait until the test lets them go: a disk that stalls.
class StallingCache final : public api::Cache {
 public:
  Result<int64_t> CacheSize() override { return 0; }
  bool Clear() override { return true; }
  void Delete(std::string_view) override {
    entered.Set();
    release.Wait();
  }
  Result<api::HttpFilePtr> Get(std::string_view) override { return api::ErrFileNotExist; }
  bool Refresh() override { return true; }
  Result<api::WritableFilePtr> Set(std::string_view) override { return api::ErrNotSupported; }
  Signal entered;
  Signal release;
};

// A release whose write to disk stalls does not hold up readers of the owner: the lock of
// the owner is not held across the cache's file calls.
TEST(UserOwner, ReadingTheOwnerDoesNotWaitForAStalledWrite) {
  NiceMock<api::MockApp> app;
  auto devices = std::make_shared<NiceMock<api::MockDeviceService>>();
  auto cache = std::make_shared<StallingCache>();
  ON_CALL(app, GetDeviceService()).WillByDefault(Return(devices));
  ON_CALL(*devices, GetCache(_)).WillByDefault(Return(cache));
  auto svc = NewService(&app);
  EXPECT_EQ(svc->OwnerUser(), "");

  Signal released, read;
  std::string owner = "unread";
  Go("test.release", [&] {
    svc->ReleaseOwner();
    released.Set();
  });
  ASSERT_TRUE(cache->entered.WaitFor(std::chrono::seconds(5)));
  Go("test.read", [&] {
    owner = svc->OwnerUser();
    read.Set();
  });
  const bool readInTime = read.WaitFor(std::chrono::seconds(5));
  cache->release.Set();
  ASSERT_TRUE(released.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(read.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(readInTime);
  EXPECT_EQ(owner, "");
}

// Log-ins of two users at once, with no live session: one binds this PC, the other is
// refused, whichever comes first.
TEST_F(UserServiceTest, OfTwoUsersLoggingInAtOnceOnlyOneBinds) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Lapse();
    std::atomic<int> ready{0};
    Result<api::LoginResultPtr> demo = api::ErrOffline, other = api::ErrOffline;
    auto login = [&](std::string_view phone, std::string_view password,
                     Result<api::LoginResultPtr>* out) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      *out = svc_->PhoneLoginFrom(phone, password, Origin::kThisPC);
    };
    std::thread a(login, service::kDemoPhone, service::kDemoPassword, &demo);
    std::thread b(login, service::kOtherPhone, service::kOtherPassword, &other);
    a.join();
    b.join();
    ASSERT_NE(demo.ok(), other.ok());
    const auto& refused = demo.ok() ? other : demo;
    EXPECT_TRUE(Is(refused.error(), ErrUserConflict)) << refused.error().message();
    const auto& bound = demo.ok() ? demo : other;
    EXPECT_EQ(*svc_->VerifySessionId((*bound)->SessionId), (*bound)->UserToken);
  }
}

// Checks of sessions run at once, each asking the service: every one of them verifies, and
// a session the service ended meanwhile is refused by the next check.
TEST_F(UserServiceTest, ChecksAtOnceAllVerify) {
  auto a = LoginHere(service::kDemoPhone, service::kDemoPassword);
  auto b = LoginHere(service::kDemoPhone, service::kDemoPassword);
  ASSERT_TRUE(a && b);
  constexpr int kThreads = 8;
  constexpr int kChecks = 25;
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string& sid = i % 2 == 0 ? a->SessionId : b->SessionId;
      for (int n = 0; n < kChecks; ++n) {
        auto v = svc_->VerifySessionId(sid);
        if (v && *v == "u-demo-0001") verified.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), kThreads * kChecks);
  ts_.service->ExpireSession(b->SessionId);
  EXPECT_EQ(*svc_->VerifySessionId(b->SessionId), "");
  EXPECT_EQ(*svc_->VerifySessionId(a->SessionId), "u-demo-0001");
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
  std::string hash = devices_->GetDeviceUser("u-demo-0001")->DeviceHash;
  std::string value = utils::DeviceVerify(*token, [&](int64_t id) {
    return id == 1001 ? utils::DeviceTokenKey{hash, "u-demo-0001"} : utils::DeviceTokenKey{};
  });
  EXPECT_EQ(value, "u-demo-0001");
  EXPECT_EQ(*svc_->GetDeviceToken(a->SessionId, "not-a-device"), "");

  auto devices = svc_->GetDevices(a->SessionId);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  int64_t id = (*devices)[0].ID;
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
  EXPECT_FALSE((*devices)[0].Online);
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

TEST(IsThisPCAddr, ParsesAddressesExactly) {
  struct Case {
    std::string_view addr;
    std::string_view localIpv4;
    bool thisPC;
  };
  for (const Case& c : {
           Case{"127.0.0.1:8896", "", true},
           Case{"[::1]:8896", "", true},
           Case{"::1", "", true},
           Case{"127.0.0.1", "", true},
           Case{"[::ffff:127.0.0.1]:5", "", true},
           Case{"192.168.1.20:5000", "192.168.1.20", true},
           Case{"[::ffff:192.168.1.20]:5000", "192.168.1.20", true},
           // Another loopback address may be another process's own address.
           Case{"127.0.0.2:8896", "", false},
           Case{"127.9.8.7:1", "", false},
           Case{"[::ffff:127.0.0.2]:5", "", false},
           Case{"192.168.1.21:5000", "192.168.1.20", false},
           Case{"192.168.1.200:5000", "192.168.1.20", false},
           Case{"10.0.0.127:80", "", false},
           Case{"1127.0.0.1:80", "", false},
           Case{"127.0.0.1.evil:80", "", false},
           Case{"192.168.1.2:127", "", false},
           Case{"", "", false},
           Case{"", "192.168.1.20", false},
           Case{"[::2]:1", "", false},
           Case{"0.0.0.0:1", "", false},
       }) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsThisPCAddr(c.addr, c.localIpv4), c.thisPC);
  }
}

}  // namespace
}  // namespace larimo::user
