/*
 * Tests the version rules and AppBase's update path against a local service. The Version tests
 * call the free functions directly. The Upgrade tests each get a temp folder holding a small
 * program file and a running service from SetUp, then call Start to build the application. They
 * set what the service hands out and look at the returned error, the program file, and the restart
 * and closed flags. The throttle runs on a fake clock, while the restart wait is either zero or
 * ended by Close.
 */
#include "app/upgrade.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/appbase.h"
#include "base/task.h"
#include "testing/service/fixture.h"
#include "testing/temp_dir.h"

namespace larimo::app {
namespace {

using namespace std::chrono_literals;

std::string Hex(std::string_view data) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  std::string out;
  // Two digits per byte with a leading zero, so 5 becomes "05" and the text has the 64 characters
  // that decode to 32 bytes.
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Version, ParseAndCompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.2.57", "0.2.57", 0},      {"v0.2.58", "0.2.57", 1},        {"0.2.57.1", "0.2.57", 1},
      {"0.2.57-rc1", "0.2.57", -1}, {"0.2.57+b7", "0.2.57", 0},      {"0.2", "0.2.0.0", 0},
      {"0.10.0", "0.9.9", 1},       {"0.2.57-rc2", "0.2.57-rc1", 1}, {"1", "0.99.99", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = ParseVersion(c.a);
    auto b = ParseVersion(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(CompareVersions(*a, *b), c.want);
    // Swapping the sides must flip the sign; the test expects exactly -1, 0 or 1, which is more
    // than the header promises.
    EXPECT_EQ(CompareVersions(*b, *a), -c.want);
  }
  // Among these, "-1.2" fails because no number stands before the dash, and " 1.2" because
  // from_chars skips no space.
  for (const char* bad : {"", "v", "abc", "1..2", "1.2-", "1.2+", "1.x", "-1.2", " 1.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseVersion(bad).ok());
  }
}

TEST(Version, OnlyHttpsOrLoopbackLocations) {
  EXPECT_TRUE(UpdateUrlAllowed("https://download.larimo.cloud/binary/x"));
  EXPECT_TRUE(UpdateUrlAllowed("http://127.0.0.1:8080/binary/x"));
  EXPECT_TRUE(UpdateUrlAllowed("http://localhost/x"));
  EXPECT_TRUE(UpdateUrlAllowed("http://[::1]:80/x"));
  EXPECT_FALSE(UpdateUrlAllowed("http://download.larimo.cloud/binary/x"));
  EXPECT_FALSE(UpdateUrlAllowed("http://127.0.0.1.evil.example/x"));
  EXPECT_FALSE(UpdateUrlAllowed("http://localhost.evil.example/x"));
  EXPECT_FALSE(UpdateUrlAllowed("ftp://127.0.0.1/x"));
  EXPECT_FALSE(UpdateUrlAllowed("file:///tmp/x"));
}

// Supplies the update location, to which AppBase adds ".386.json" and ".386".
class Host final : public api::AppSuper {
 public:
  explicit Host(std::string url) : url_(std::move(url)) {}
  void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
  bool ShowLocalDir() override { return true; }
  std::string UpgradeUrl() override { return url_; }

 private:
  std::string url_;
};

// An application object whose update location is a plain-HTTP stand-in service on
// loopback and whose "running executable" is a file in a temp folder.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/upgradeXXXXXX";
    root_ = mkdtemp(tmpl);
    testutil::RemoveFirstAppFolderAtExit(root_);
    exe_ = root_ + "/larimowin";
    std::ofstream(exe_) << "old program";
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    service::ServiceOptions so;
    // Plain http, which UpdateUrlAllowed accepts because the service is on loopback.
    so.https = false;
    auto s = service::StartTestService(so);
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc_ = std::move(*s);
  }
  void Start(Duration waitBase = 0s) {
    AppOptions opts;
    opts.upgrade.clock = &clock_;
    opts.upgrade.waitBase = waitBase;
    opts.upgrade.waitSpreadS = 0;
    opts.upgrade.exePath = exe_;
    host_ = std::make_shared<Host>(svc_.service->ApiUrl() + service::kUpdatePath);
    message::ProductChannel ch;
    auto a = NewAppBase(nullptr, host_, root_ + "/data", "127.0.0.1:0", "127.0.0.1:1", "1A2B3C4D",
                        "", message::DeviceTypeUser, ch, opts);
    ASSERT_TRUE(a.ok()) << a.error().message();
    app_ = *a;
  }
  // The application is closed before the service goes away; app_ is null when a test never got
  // through Start.
  void TearDown() override {
    if (app_) app_->Close().IgnoreError();
    app_.reset();
    svc_.service.reset();
    std::filesystem::remove_all(root_);
  }
  // The extra member "notes" is a string, so CheckVersion passes over it. The texts go in
  // unescaped; doubled braces are fmt's way to write one.
  void Offer(const std::string& version, const std::string& program, const std::string& hash) {
    svc_.service->OfferUpdate(
        fmt::format(R"({{"version":"{}","hash":"{}","notes":"x"}})", version, hash), program);
  }
  // An attempt that passes the throttle asks for the manifest once, so this counts attempts.
  int ManifestFetches() {
    int n = 0;
    for (auto& r : svc_.service->Requests()) {
      if (r.path == std::string(service::kUpdatePath) + ".386.json") ++n;
    }
    return n;
  }

  std::string root_;
  std::string exe_;
  FakeClock clock_;
  service::TestService svc_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<AppBase> app_;
};

TEST_F(Upgrade, CheckVersionTable) {
  Start();
  std::string h = Hex("new program");
  struct Case {
    const char* name;
    std::string manifest;
    std::string want;  // the version, or the error's beginning
  } cases[] = {
      {"same version", R"({"version":"0.2.57","hash":")" + h + "\"}", "no need update"},
      {"leading v, newer", R"({"version":"v0.2.58","hash":")" + h + "\"}", "v0.2.58"},
      {"fourth segment", R"({"version":"0.2.57.1","hash":")" + h + "\"}", "0.2.57.1"},
      {"pre-release is older", R"({"version":"0.2.57-rc1","hash":")" + h + "\"}", "no need update"},
      {"missing hash", R"({"version":"0.3.0"})", "no need update"},
      {"hash not hexadecimal", R"({"version":"0.3.0","hash":"zz"})", "no need update"},
      {"version does not parse", R"({"version":"new","hash":")" + h + "\"}", "invalid version"},
      {"member not a string", R"({"version":"0.3.0","hash":")" + h + R"(","size":5})", "json"},
      {"an error page", "<html><body>502 Bad Gateway</body></html>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.service->OfferUpdate(c.manifest, "new program");
    auto r = app_->CheckVersion();
    // A `want` starting with "0." or "v" is a version, so an expected error must not begin that
    // way.
    if (c.want.rfind("0.", 0) == 0 || c.want.rfind("v", 0) == 0) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->version, c.want);
      EXPECT_EQ(r->hash.size(), 32u);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.want == "no need update") {
        EXPECT_TRUE(Is(r.error(), ErrNoNeedUpdate));
      } else {
        EXPECT_FALSE(Is(r.error(), ErrNoNeedUpdate)) << r.error().message();
        // Compares only the beginning, so the empty `want` of the error page accepts any message.
        EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
      }
    }
  }
  // Nothing offered: the location answers 404, which is a failure, not a manifest.
  svc_.service->OfferUpdate("", "");
  auto none = app_->CheckVersion();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("404"), std::string::npos);
}

TEST_F(Upgrade, ThrottleTriesAtOnceThenOnceInFifteenMinutes) {
  Start();
  // The offer equals the running version, so an attempt ends after the manifest and nothing
  // restarts.
  Offer("0.2.57", "", Hex(""));
  EXPECT_TRUE(Is(app_->TryUpgrade().error(), ErrIgnoreUpgrade));  // the first tick
  EXPECT_EQ(ManifestFetches(), 1);
  clock_.Advance(10min);  // the tray entry ten minutes later
  EXPECT_TRUE(Is(app_->TryUpgrade().error(), ErrIgnoreUpgrade));
  EXPECT_EQ(ManifestFetches(), 1);
  // Now 15 min 1 s after the first attempt but only 5 min 1 s after the refused one: a refused
  // call must not start the interval anew.
  clock_.Advance(5min + 1s);
  EXPECT_TRUE(Is(app_->TryUpgrade().error(), ErrIgnoreUpgrade));

  EXPECT_EQ(ManifestFetches(), 2);
}

// doUpdate is called directly, past the throttle, and with a wait of zero it returns with the
// application already closed.
TEST_F(Upgrade, VerifiedProgramIsSwappedInAndARestartAsked) {
  Start();
  Offer("0.2.58", "new program", Hex("new program"));
  ASSERT_TRUE(app_->doUpdate().ok());
  EXPECT_EQ(ReadFile(exe_), "new program");
  EXPECT_TRUE(app_->ShouldRestart());
  EXPECT_TRUE(app_->IsClosed());
}

TEST_F(Upgrade, MismatchLeavesTheProgramAndNoRestart) {
  Start();
  // The hash is that of another program, so the download must be refused before the swap.
  Offer("0.2.58", "tampered program", Hex("new program"));
  EXPECT_FALSE(app_->doUpdate().ok());
  EXPECT_EQ(ReadFile(exe_), "old program");
  EXPECT_FALSE(app_->ShouldRestart());
  EXPECT_FALSE(app_->IsClosed());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_),
                          std::filesystem::directory_iterator()),
            2);  // the program and the data folder: no partial download left
}

TEST_F(Upgrade, QuittingDuringTheWaitKeepsTheUpdateWithoutRestart) {
  // An hour is far beyond the limits below, so the test passes only if Close cuts the wait short.
  Start(1h);
  Offer("0.2.58", "new program", Hex("new program"));
  auto done = std::make_shared<Signal>();
  // The task holds its own reference, so the application outlives doUpdate even if the fixture
  // drops app_ first.
  Go("test.update", [a = app_, done] {
    (void)a->doUpdate();
    done->Set();
  });
  // The swap happens before the wait; then "退出" closes the application.
  for (int i = 0; i < 500 && ReadFile(exe_) != "new program"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ReadFile(exe_), "new program");
  app_->Close().IgnoreError();
  EXPECT_TRUE(done->WaitFor(5s));
  // doUpdate found the application closed and left the mark unset.
  EXPECT_FALSE(app_->ShouldRestart());
}

}  // namespace
}  // namespace larimo::app
