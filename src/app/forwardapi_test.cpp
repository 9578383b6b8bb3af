// The session and device routes of a live application object against the stand-in service
// on loopback: log-in from the browser, file routes by cookie, header and device token,
// renewal, log-out, and a session the service has ended.
#include "app/forwardapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/json/reader.h"
#include "testing/apphost/app_host.h"
#include "testing/service/fixture.h"
#include "user/user.h"

namespace larimo::app {
namespace {

// Device id the application object is started under. ListBody and the deviceId query below name
// it, so those requests are for this device and are answered here instead of being forwarded.
constexpr char kDevice[] = "DEVLOGIN1";

// gtest builds a new fixture object for each test, so sessions and pinned users of one test do not
// reach the next.
class SessionRoutesTest : public ::testing::Test {
 protected:
  // The service has to be up first, because its URL is an argument of the application's start. A
  // failed ASSERT here is fatal, so the test body is skipped.
  void SetUp() override {
    auto s = service::StartTestService();
    ASSERT_TRUE(s) << s.error().message();
    ts_ = std::move(*s);
    AppOptions opts;
    opts.newUserService = [](AppBase& a) -> std::shared_ptr<api::UserService> {
      return user::NewService(&a);
    };
    Status st = h_.Start(kDevice, ts_.service->ApiUrl(), opts);
    ASSERT_TRUE(st.ok()) << st.error().message();
    root_ = h_.root;
    // Listings are judged by whether this name appears in the body, since a refusal is also sent
    // as a JSON body that a status check alone might not tell apart.
    std::ofstream(root_ + "/hello.txt") << "hi";
  }

  apphost::Reply Do(const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers = {}) {
    return h_.Do(method, target, body, headers);
  }
  // Builds the virtual path of the shared root: device id, then "abs", then the absolute
  // directory. With a root of /tmp/x the path is /DEVLOGIN1/abs/tmp/x; no slash is inserted, so
  // root_ must bring its own.
  std::string ListBody() {
    return R"({"path":"/)" + std::string(kDevice) + "/abs" + root_ + R"("})";
  }
  // Logs the demo user in through the local API; returns the session id of the cookie.
  std::string Login() {
    auto r = Do("POST", "/api/session/login/",
                R"({"username":")" + std::string(service::kDemoPhone) + R"(","password":")" +
                    std::string(service::kDemoPassword) + R"("})");
    EXPECT_EQ(r.status, 200);
    std::string cookie = r.header.Get("Set-Cookie");
    // Must agree with kSessionCookieMaxAge; a change of that constant has to be repeated here.
    EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
    EXPECT_NE(r.body.find(R"("success":0)"), std::string::npos) << r.body;
    // The reply goes to the browser, so these two fields of the log-in must not appear in it.
    EXPECT_EQ(r.body.find("transKey"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("deviceHash"), std::string::npos) << r.body;
    auto start = cookie.find("sessionid=");
    // The EXPECT checks above do not stop the helper, so a missing cookie is reported to the
    // caller as an empty id.
    if (start == std::string::npos) return "";
    start += strlen("sessionid=");
    // For "sessionid=abc; Path=/" start is 10 and the semicolon is at 13, so three characters are
    // taken. Without a semicolon the length is huge and substr stops at the end of the string.
    return cookie.substr(start, cookie.find(';', start) - start);
  }

  // Declared before the host because members are destroyed in reverse order: the application goes
  // down while the service it talks to still exists.
  service::TestService ts_;
  apphost::AppHost h_;
  std::string root_;
};

TEST_F(SessionRoutesTest, LoginThenFilesByCookieAndHeaderThenLogout) {
  std::string sid = Login();
  ASSERT_FALSE(sid.empty());
  // The same session id is sent once as a cookie and once as a header; either alone must open the
  // file routes.
  auto byCookie = Do("POST", "/api/file/basic/list/", ListBody(), {{"Cookie", "sessionid=" + sid}});
  EXPECT_NE(byCookie.body.find("hello.txt"), std::string::npos) << byCookie.body;
  auto byHeader = Do("POST", "/api/file/basic/list/", ListBody(), {{"SESSIONID", sid}});
  EXPECT_NE(byHeader.body.find("hello.txt"), std::string::npos) << byHeader.body;

  auto info = Do("GET", "/api/user/info/", "", {{"SESSIONID", sid}});
  // The avatar must point at the local route, not at an address of the service.
  EXPECT_NE(info.body.find(R"("avatar":"/api/user/avatar/")"), std::string::npos) << info.body;
  EXPECT_NE(info.body.find("u-demo-0001"), std::string::npos) << info.body;

  auto devices = Do("GET", "/api/device/list/", "", {{"SESSIONID", sid}});
  EXPECT_NE(devices.body.find("我的电脑"), std::string::npos) << devices.body;
  EXPECT_NE(devices.body.find("全部文件"), std::string::npos) << devices.body;

  auto net = Do("GET", "/api/device/info/", "", {{"SESSIONID", sid}});
  // rfind with position 0 can match only at the start, so this is a prefix test: "result" must be
  // the first key.
  EXPECT_EQ(net.body.rfind(R"({"result":{"connected":false,)", 0), 0u) << net.body;
  EXPECT_EQ(net.body.find("success"), std::string::npos) << net.body;

  auto out = Do("POST", "/api/session/logout/", "{}", {{"SESSIONID", sid}});
  EXPECT_EQ(out.body, "{\"error\":\"\",\"success\":0}\n");
  // The cookie is cleared by sending it back with an empty value.
  EXPECT_EQ(out.header.Get("Set-Cookie").rfind("sessionid=;", 0), 0u)
      << out.header.Get("Set-Cookie");

  // The log-out came from this PC: no user is the PC's own any more, so the old session
  // opens nothing until a log-in here pins the user again.
  auto after = Do("POST", "/api/file/basic/list/", ListBody(), {{"SESSIONID", sid}});
  EXPECT_NE(after.body.find(R"("error":"forbidden")"), std::string::npos) << after.body;
  std::string again = Login();
  auto back = Do("POST", "/api/file/basic/list/", ListBody(), {{"SESSIONID", again}});
  EXPECT_NE(back.body.find("hello.txt"), std::string::npos) << back.body;
}

TEST_F(SessionRoutesTest, RenewalAndDeviceTokens) {
  std::string sid = Login();
  // Renewal takes the session id from the JSON body; no cookie or header is sent, and the answer
  // must not set a cookie either.
  auto renew = Do("POST", "/api/session/renew/", R"({"sessionId":")" + sid + R"("})");
  EXPECT_NE(renew.body.find("u-demo-0001"), std::string::npos) << renew.body;
  EXPECT_FALSE(renew.header.Has("Set-Cookie"));

  auto tok = Do("POST", "/api/session/deviceToken/",
                R"({"sessionId":")" + sid + R"(","deviceId":")" + kDevice + R"("})");
  auto v = json::Parse(tok.body);
  ASSERT_TRUE(v) << tok.body;
  auto result = json::ObjectReader::From(*v)->Find("result");
  ASSERT_NE(result, nullptr) << tok.body;
  std::string token;
  ASSERT_TRUE(json::ObjectReader::From(*result)->Text("deviceToken", &token));
  ASSERT_FALSE(token.empty());
  // The deviceId query is required: Authenticate accepts a device token only when the request
  // names this device. No session is sent, as one would decide the request before the token was
  // read.
  auto listed = Do("POST", "/api/file/basic/list/?deviceId=" + std::string(kDevice), ListBody(),
                   {{"DEVICETOKEN", token}});
  EXPECT_NE(listed.body.find("hello.txt"), std::string::npos) << listed.body;

  auto refused = Do("POST", "/api/session/deviceToken/",
                    R"({"sessionId":"made-up","deviceId":")" + std::string(kDevice) + R"("})");
  EXPECT_NE(refused.body.find(R"("error":"forbidden")"), std::string::npos) << refused.body;
}

TEST_F(SessionRoutesTest, ASessionTheServiceEndedIsRefusedHere) {
  std::string sid = Login();
  // The session is ended at the service alone and the application is not told, so the refusal has
  // to come from checking the session when the request arrives.
  ts_.service->ExpireSession(sid);
  auto r = Do("POST", "/api/file/basic/list/", ListBody(), {{"SESSIONID", sid}});
  EXPECT_NE(r.body.find(R"("error":"forbidden")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("hello.txt"), std::string::npos);
}

TEST_F(SessionRoutesTest, WrongPasswordAndPassThroughRoutes) {
  // A wrong password must leave the browser without a session cookie, not just with an error text.
  auto bad = Do("POST", "/api/session/login/",
                R"({"username":")" + std::string(service::kDemoPhone) + R"(","password":"x"})");
  EXPECT_NE(bad.body.find("empty login info"), std::string::npos) << bad.body;
  EXPECT_FALSE(bad.header.Has("Set-Cookie"));

  std::string sid = Login();
  auto msgs = Do("GET", "/api/user/message/list/", "", {{"SESSIONID", sid}});
  // Compared as a whole, so key order and the absence of a trailing newline count as well.
  EXPECT_EQ(msgs.body, R"({"error":"","result":{"list":[]},"success":0})");
  // Sent without a session: the version check must answer before anyone has logged in.
  auto version = Do("GET", "/api/version/check/", "");
  EXPECT_NE(version.body.find("0.2.57"), std::string::npos) << version.body;
  auto avatar = Do("GET", "/api/user/avatar/", "", {{"SESSIONID", sid}});
  EXPECT_EQ(avatar.status, 200);
  EXPECT_EQ(avatar.header.Get("Content-Type"), "image/png");
}

}  // namespace
}  // namespace larimo::app
