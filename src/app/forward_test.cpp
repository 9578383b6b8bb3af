// Forwarding between two devices of one user in this process (A on 127.0.0.1, B on
// 127.0.0.2): what A's local API answers for B's files is what B's own API answers; the
// forwarded request carries A's token rather than the browser's credentials; with B out of
// reach, A answers from its cache where the policy keeps answers and with 503 elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/net/tcp.h"
#include "lib/http/client.h"
#include "testing/httpcache/test_images.h"
#include "testing/lab/inprocess.h"
#include "testing/service/fixture.h"
#include "transport/transport.h"

namespace larimo::app {
namespace {

constexpr Duration kDial = std::chrono::seconds(5);
// How long an answer may take once B is out of reach (the stream's time limits are
// shortened below).
constexpr Duration kOfflineAnswer = std::chrono::seconds(8);

struct Answer {
  int status = 0;
  http::Header header;
  std::string body;
};

Result<Answer> Ask(const std::string& addr, std::string_view method, std::string_view target,
                   std::string body, const std::vector<std::pair<std::string, std::string>>& hs) {
  LARIMO_ASSIGN_OR_RETURN(auto conn, net::DialTCP(addr, kDial));
  LARIMO_ASSIGN_OR_RETURN(http::Request r, http::NewRequest(method, target));
  r.host = addr;
  for (const auto& [k, v] : hs) r.header.Add(k, v);
  if (!body.empty() || method == "POST") {
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = http::NewStringBody(std::move(body));
  }
  LARIMO_ASSIGN_OR_RETURN(http::Response resp, http::RoundTrip(conn, r));
  Answer a;
  a.status = resp.status;
  a.header = resp.header;
  auto b = ReadAll(*resp.body, 64 << 20);
  (void)resp.body->Close();
  if (!b.ok()) return b.error();
  a.body = std::move(*b);
  return a;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

std::string Multipart(const std::string& boundary, const std::string& dest, const std::string& name,
                      const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"destination\"\r\n\r\n" +
         dest + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary +
         "--\r\n";
}

class Forward : public ::testing::Test {
 protected:
  void Start(lab::InProcessOptions o = {}) {
    o.appOptions.transportOptions.connectAllTimeout = std::chrono::seconds(3);
    o.appOptions.transportOptions.shakeWaitSeconds = 2;
    auto l = lab::InProcessLab::Start(o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    lab_ = std::move(*l);
    for (size_t i = 0; i < 2; ++i) {
      auto login = lab_->Device(i).app->GetUserService()->PhoneLogin(service::kDemoPhone,
                                                                     service::kDemoPassword, false);
      ASSERT_TRUE(login.ok()) << login.error().message();
      sessions_[i] = (*login)->SessionId;
    }
    auto explorer = B().app->GetDeviceService()->GetExplorer(lab_->UserToken());
    ASSERT_TRUE(explorer.ok());
    bRoot_ = (*explorer)->RootPaths()->at("cache").AbsPath;
    std::ofstream(bRoot_ + "/hello.txt", std::ios::binary) << hello_;
    std::filesystem::create_directories(bRoot_ + "/sub");
    std::ofstream(bRoot_ + "/sub/inner.txt") << "inner";
    ASSERT_TRUE(httpcache::testing::WritePicture(bRoot_ + "/pic.png", 320, 200, ".png"));
  }
  void TearDown() override { lab_.reset(); }

  lab::InProcessDevice& A() { return lab_->Device(0); }
  lab::InProcessDevice& B() { return lab_->Device(1); }
  std::string BPath(const std::string& rel) { return "/" + B().deviceId + "/cache" + rel; }

  // The same request to A's API (for B) and to B's own, each with its own session.
  Result<Answer> ViaA(std::string_view method, const std::string& target, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> hs = {}) {
    hs.emplace_back("SESSIONID", sessions_[0]);
    return Ask(A().listenAddr, method, target, std::move(body), hs);
  }
  Result<Answer> AtB(std::string_view method, const std::string& target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> hs = {}) {
    hs.emplace_back("SESSIONID", sessions_[1]);
    return Ask(B().listenAddr, method, target, std::move(body), hs);
  }
  std::string ListTarget() { return "/api/file/basic/list/?deviceId=" + B().deviceId; }
  std::string ListBody(const std::string& rel) {
    return "{\"path\":\"" + BPath(rel) + "\",\"order\":\"name\",\"filter\":\"\"}";
  }

  std::unique_ptr<lab::InProcessLab> lab_;
  std::string sessions_[2];
  std::string bRoot_;
  const std::string hello_ = Pattern(300000);
};

void ExpectSame(const Result<Answer>& via, const Result<Answer>& own) {
  ASSERT_TRUE(via.ok()) << via.error().message();
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(via->status, own->status);
  EXPECT_EQ(via->body, own->body);
  for (const char* h : {"Content-Type", "Content-Range", "Content-Length"}) {
    EXPECT_EQ(via->header.Get(h), own->header.Get(h)) << h;
  }
}

TEST_F(Forward, AnswersThroughAAreBsOwn) {
  Start();
  {
    SCOPED_TRACE("list");
    auto via = ViaA("POST", ListTarget(), ListBody("/"));
    ExpectSame(via, AtB("POST", ListTarget(), ListBody("/")));
    EXPECT_NE(via->body.find("hello.txt"), std::string::npos) << via->body;
  }
  {
    SCOPED_TRACE("range download");
    std::vector<std::pair<std::string, std::string>> range{{"Range", "bytes=1000-70999"}};
    std::string target = "/fileserve" + BPath("/hello.txt");
    auto via = ViaA("GET", target, "", range);
    ExpectSame(via, AtB("GET", target, "", range));
    EXPECT_EQ(via->status, 206);
    EXPECT_EQ(via->body, hello_.substr(1000, 70000));
  }
  {
    SCOPED_TRACE("whole download");
    std::string target = "/fileserve" + BPath("/hello.txt");
    auto via = ViaA("GET", target);
    ExpectSame(via, AtB("GET", target));
    EXPECT_EQ(via->body, hello_);
  }
  {
    SCOPED_TRACE("online image");
    std::string target = "/imageonline/small" + BPath("/pic.png");
    auto via = ViaA("GET", target);
    ExpectSame(via, AtB("GET", target));
    EXPECT_EQ(via->header.Get("Content-Type"), "image/jpeg");
    EXPECT_GT(via->body.size(), 100u);
  }
  {
    SCOPED_TRACE("upload");
    const std::string boundary = "larimoBoundary42";
    std::vector<std::pair<std::string, std::string>> type{
        {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    std::string up = Pattern(200000);
    std::string target = "/api/file/basic/upload/?deviceId=" + B().deviceId;
    auto via = ViaA("POST", target, Multipart(boundary, BPath("/"), "up-a.bin", up), type);
    auto own = AtB("POST", target, Multipart(boundary, BPath("/"), "up-b.bin", up), type);
    ExpectSame(via, own);
    EXPECT_EQ(via->body, "{\"error\":\"\",\"success\":0}\n");
    std::ifstream in(bRoot_ + "/up-a.bin", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, up);
  }
}

// The browser's own credentials stay on A: a session in the cookie, a stray cookie or a
// device token of the caller's would make B refuse the request if they went on, or came
// before A's.
TEST_F(Forward, CallersCredentialsDoNotTravel) {
  Start();
  auto own = AtB("POST", ListTarget(), ListBody("/"));
  ASSERT_TRUE(own.ok());
  const std::vector<std::vector<std::pair<std::string, std::string>>> kHeaders = {
      {{"Cookie", "sessionid=" + sessions_[0]}},
      {{"SESSIONID", sessions_[0]}, {"Cookie", "sessionid=not-a-session"}},
      {{"SESSIONID", sessions_[0]}, {"DEVICETOKEN", "bm90LWEtdG9rZW4"}},
      {{"SESSIONID", sessions_[0]}, {"REQUESTDEVICE", "SOMEONE"}, {"Authorization", "Basic eDp5"}},
  };
  for (const auto& hs : kHeaders) {
    SCOPED_TRACE(hs.back().first);
    auto via = Ask(A().listenAddr, "POST", ListTarget(), ListBody("/"), hs);
    ASSERT_TRUE(via.ok());
    EXPECT_EQ(via->status, 200);
    EXPECT_EQ(via->body, own->body);
  }
}

// A caller without a session (a program holding a device token of B's) is forwarded as it
// came, for the user logged in on A, and is never answered from A's cache.
TEST_F(Forward, WithoutSessionGoesOnAsItCame) {
  Start();
  // A's own log-in came before B registered; the tray program refreshes its device list
  // when a device is discovered.
  ASSERT_TRUE(A().app->GetUserService()->DeviceListReset().ok());
  auto token = A().app->GetUserService()->GetDeviceToken(sessions_[0], B().deviceId);
  ASSERT_TRUE(token.ok());
  ASSERT_FALSE(token->empty());
  const std::string file = "/fileserve" + BPath("/hello.txt");
  struct Case {
    const char* name;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> kCases = {
      {"list", "POST", ListTarget(), ListBody("/"), {{"DEVICETOKEN", *token}}, 200},
      {"whole file", "GET", file, "", {{"DEVICETOKEN", *token}}, 200},
      {"range", "GET", file, "", {{"DEVICETOKEN", *token}, {"Range", "bytes=5-9"}}, 206},
      {"no token", "POST", ListTarget(), ListBody("/"), {}, 200},
      {"foreign token", "GET", file, "", {{"DEVICETOKEN", "bm90LWEtdG9rZW4"}}, 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto via = Ask(A().listenAddr, c.method, c.target, c.body, c.headers);
    ExpectSame(via, Ask(B().listenAddr, c.method, c.target, c.body, c.headers));
    EXPECT_EQ(via->status, c.status);
  }
  auto listed = Ask(A().listenAddr, "POST", ListTarget(), ListBody("/"), kCases[0].headers);
  EXPECT_NE(listed->body.find("hello.txt"), std::string::npos) << listed->body;
  auto refused = Ask(A().listenAddr, "POST", ListTarget(), ListBody("/"), {});
  EXPECT_EQ(refused->body.find("hello.txt"), std::string::npos) << refused->body;

  // A's cache holds B's root listing and the file, yet the far device decides on such
  // requests: with B stopped they fail.
  ASSERT_TRUE(ViaA("POST", ListTarget(), ListBody("/")).ok());
  ASSERT_TRUE(ViaA("GET", file).ok());
  (void)B().app->Close();
  for (const Case& c : {kCases[0], kCases[1]}) {
    SCOPED_TRACE(std::string("stopped ") + c.name);
    auto gone = Ask(A().listenAddr, c.method, c.target, c.body, c.headers);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->status, 503);
  }
}

// With every direct path between the two closed, requests that may take the service's relay
// at once are answered through it.
TEST_F(Forward, DirectPathsClosedGoesThroughTheRelay) {
  lab::InProcessOptions o;
  for (int i = 0; i < 6; ++i) o.appOptions.transportOptions.paths[i] = [](auto&&...) {};
  Start(o);
  size_t before = lab_->Service().service->Tunnel()->Relayed().size();
  auto via = ViaA("POST", ListTarget(), ListBody("/sub/"));
  ExpectSame(via, AtB("POST", ListTarget(), ListBody("/sub/")));
  EXPECT_NE(via->body.find("inner.txt"), std::string::npos);
  auto relayed = lab_->Service().service->Tunnel()->Relayed();
  ASSERT_GT(relayed.size(), before);
  EXPECT_EQ(relayed.back().header.Extra.at("targetDeviceId"), B().deviceId);
  EXPECT_EQ(A().app->DeviceTransport()->AccessDirectly(B().deviceId), nullptr);
}

// B stopped: root listings and served files come from A's cache, other requests get 503,
// all within the stream's time limits.
TEST_F(Forward, FarDeviceStoppedAnswersFromTheCache) {
  Start();
  auto root = ViaA("POST", ListTarget(), ListBody("/"));
  ASSERT_TRUE(root.ok());
  std::string file = "/fileserve" + BPath("/hello.txt");
  auto served = ViaA("GET", file);
  ASSERT_TRUE(served.ok());
  auto sub = ViaA("POST", ListTarget(), ListBody("/sub/"));
  ASSERT_TRUE(sub.ok());
  EXPECT_NE(sub->body.find("inner.txt"), std::string::npos);

  (void)B().app->Close();

  auto timed = [&](auto fn) {
    auto start = std::chrono::steady_clock::now();
    auto r = fn();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kOfflineAnswer);
    return r;
  };
  auto cached = timed([&] { return ViaA("POST", ListTarget(), ListBody("/")); });
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(cached->body, root->body);

  auto stale = timed([&] { return ViaA("GET", file); });
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, hello_);

  auto gone = timed([&] { return ViaA("POST", ListTarget(), ListBody("/sub/")); });
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 503);

  auto ranged = timed([&] { return ViaA("GET", file, "", {{"Range", "bytes=0-9"}}); });
  ASSERT_TRUE(ranged.ok());
  EXPECT_EQ(ranged->status, 503);
}

}  // namespace
}  // namespace larimo::app
