// A live application object on loopback: the local port split between HTTP and the message
// protocol, device-to-device streams, the gateway's access table and shut-down.
#include "app/appbase.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/errors.h"
#include "api/files.h"
#include "app/task.h"
#include "base/io.h"
#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/header.h"
#include "lib/http/client.h"
#include "message/framing.h"
#include "message/user_records.h"
#include "platform/settings/settings.h"
#include "plexon/session.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/task_manager.h"
#include "testing/apphost/app_host.h"
#include "transport/udp_path.h"
#include "utils/timetext.h"
#include "utils/token.h"

namespace larimo::app {
namespace {

constexpr char kDevice[] = "DEV00001";
constexpr char kGoodSession[] = "good-session";
constexpr char kUser[] = "user-1";
constexpr char kDeviceHash[] = "hash-of-this-device";
// Streams one device-to-device session may have served at once in these tests.
constexpr int kTestNatStreams = 3;
constexpr char kOtherDevice[] = "DEV00002";  // another device of the user

// The user service as the gateway and the tunnel creator see it: one confirmed session.
class FakeUserService final : public api::UserService {
 public:
  Status Close() override { return Ok(); }
  Result<net::ConnPtr> ConnectDeviceOverTcp(std::string_view, std::string_view,
                                            const message::Message&) override {
    return api::ErrNotSupported;
  }
  Status DeviceListReset() override { return Ok(); }
  Result<api::UserDevicePtr> GetDevice(std::string_view, std::string_view) override {
    return api::ErrNotSupported;
  }
  Result<api::UserDevicePtr> GetDeviceByBusinessId(std::string_view, int64_t) override {
    return api::ErrNotSupported;
  }
  Result<std::string> GetDeviceToken(std::string_view, std::string_view) override {
    return api::ErrNotSupported;
  }
  Result<std::vector<message::UserDevice>> GetDevices(std::string_view key) override {
    if (key != kGoodSession) return api::ErrDeviceNotMatched;
    message::UserDevice d;
    d.DeviceId = kOtherDevice;
    return std::vector<message::UserDevice>{d};
  }
  Result<std::shared_ptr<message::User>> GetUser(std::string_view) override {
    auto u = std::make_shared<message::User>();
    u->UUID = kUser;
    u->SessionId = kGoodSession;
    return u;
  }
  Result<api::LoginResultPtr> PhoneLogin(std::string_view, std::string_view, bool) override {
    return api::ErrNotSupported;
  }
  Result<api::LoginResultPtr> RegistAndLogin(std::string_view, std::string_view, std::string_view,
                                             std::string_view) override {
    return api::ErrNotSupported;
  }
  Result<api::UserDevicePtr> Rename(std::string_view, int64_t, std::string_view) override {
    return api::ErrNotSupported;
  }
  Result<api::LoginResultPtr> ResetAndLogin(std::string_view, std::string_view, std::string_view,
                                            std::string_view) override {
    return api::ErrNotSupported;
  }
  Result<api::LoginResultPtr> SessionLogin(std::string_view, std::string_view, bool) override {
    return api::ErrNotSupported;
  }
  Result<ThirdPartResult> ThirdPartLogin(std::string_view, bool) override {
    return api::ErrNotSupported;
  }
  Result<api::LoginResultPtr> ThirdPartRegist(std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::string_view, bool) override {
    return api::ErrNotSupported;
  }
  Result<std::string> VerifySessionId(std::string_view id) override {
    return id == kGoodSession ? std::string(kUser) : std::string();
  }
};

// A tunnel that carries nothing but its server key.
class FakePeer final : public api::ServerPeer {
 public:
  Result<net::ConnPtr> Accept() override {
    die_.Wait();
    return ErrClosed;
  }
  std::string Addr() override { return "fake"; }
  Status Close() override {
    die_.Set();
    return Ok();
  }
  const Signal& DieChannel() override { return die_; }
  Result<message::DeviceUser> GetDeviceUser(std::string_view) override {
    return api::ErrUserNotFound;
  }
  std::vector<message::DeviceUser> GetDeviceUsers() override { return {}; }
  uint32_t ID() override { return 1; }
  bool IsClosed() override { return die_.IsSet(); }
  std::string ServerKey() override { return std::string(56, '\x5a'); }
  void UpdateUserDevices(const std::map<std::string, message::DeviceUser>&) override {}

 private:
  Signal die_;
};

class AppBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions opts;
    opts.sniffDeadline = std::chrono::milliseconds(500);
    opts.rsyncRetryPause = std::chrono::milliseconds(10);
    opts.localNatPeerWait = 2;
    opts.maxNatStreams = kTestNatStreams;
    opts.newUserService = [](AppBase&) { return std::make_shared<FakeUserService>(); };
    opts.newServerPeer = [](AppBase&, const std::string&, const std::string& auth,
                            const std::string&, const std::string& from,
                            message::DeviceType) -> Result<std::shared_ptr<api::ServerPeer>> {
      if (auth != kGoodSession || from != kUser) return api::ErrForbidden;
      return std::shared_ptr<api::ServerPeer>(std::make_shared<FakePeer>());
    };
    Status st = h_.Start(kDevice, "127.0.0.1:1", opts);
    ASSERT_TRUE(st.ok()) << st.error().message();
    app_ = h_.app;
    addr_ = h_.addr;
    root_ = h_.root;
  }

  // `n` connections to the port, each having sent `req`; fewer after a failure, which is
  // reported.
  std::vector<net::ConnPtr> DialAndSend(int n, std::string_view req) {
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < n; i++) {
      auto c = net::DialTCP(addr_, std::chrono::seconds(5));
      if (!c.ok()) {
        ADD_FAILURE() << i << ": " << c.error().message();
        break;
      }
      if (auto st = (*c)->Write(req); !st.ok()) {
        ADD_FAILURE() << i << ": " << st.error().message();
        break;
      }
      conns.push_back(*c);
    }
    return conns;
  }

  apphost::Reply Do(const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers = {}) {
    return h_.Do(method, target, body, headers);
  }
  std::string ListBody() {
    return R"({"path":"/)" + std::string(kDevice) + "/abs" + root_ + R"("})";
  }

  void SetUpUser() {
    message::DeviceUser u;
    u.UserId = 7;
    u.UserToken = kUser;
    u.DeviceHash = kDeviceHash;
    ASSERT_TRUE(app_->GetDeviceService()->AppUserSetup(u).ok());
    std::ofstream(root_ + "/hello.txt") << "hi";
  }
  std::string Token(std::string_view key) {
    return utils::HashSession("abcdefgh", utils::TimeTick(), key, kUser, "7");
  }

  apphost::AppHost h_;
  std::string root_;
  std::string addr_;
  std::shared_ptr<AppBase> app_;
};

// A user set up through the device service lists a folder of this PC over the local port,
// with a session the user service confirms and with a device token minted for it.
TEST_F(AppBaseTest, ListsAFolderWithSessionAndDeviceToken) {
  SetUpUser();
  auto r = Do("POST", "/api/file/basic/list/", ListBody(), {{"SESSIONID", kGoodSession}});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("hello.txt"), std::string::npos) << r.body;
  r = Do("POST",
         "/api/file/basic/list/?deviceId=" + std::string(kDevice) +
             "&deviceToken=" + Token(kDeviceHash),
         ListBody());
  EXPECT_NE(r.body.find("hello.txt"), std::string::npos) << r.body;
}

// Who may reach what: the file API (JSON refusals), served files and the device index
// (plain-text refusals). A session counts only when the user service confirms it; a device
// token only for this device and only when no session came.
TEST_F(AppBaseTest, GatewayAccessTable) {
  SetUpUser();
  const std::string good = Token(kDeviceHash);
  const std::string forged = Token("another-hash");
  const std::string self = std::string("?deviceId=") + kDevice;
  const std::string list = "/api/file/basic/list/";
  const std::string file = "/fileserve/" + std::string(kDevice) + "/abs" + root_ + "/hello.txt";
  auto refused = [](std::string_view error) {
    return R"({"error":")" + std::string(error) + R"(","scope":"filebasic","success":-20001})" +
           "\n";
  };
  const std::string listing = "hello.txt";  // a body holding this is a listing
  const std::string index = R"(<a href="DEV00001/">DEV00001/</a>)";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string session;
    std::string token;  // DEVICETOKEN header
    int status;
    std::string body;  // exact, or a part of it for the 200 answers
    std::string location = "";
  } cases[] = {
      {"nothing", "POST", list, "", "", 200, refused("forbidden")},
      {"unconfirmed session", "POST", list, "bad", "", 200, refused("forbidden")},
      {"unconfirmed session to another device", "POST", list + "?deviceId=OTHER", "bad", "", 200,
       refused("forbidden")},
      {"session", "POST", list, kGoodSession, "", 200, listing},
      {"session wins over a forged token", "POST", list + self, kGoodSession, forged, 200, listing},
      {"token without deviceId", "POST", list, "", good, 200, refused("forbidden")},
      {"token for this device", "POST", list + self, "", good, 200, listing},
      {"forged token", "POST", list + self, "", forged, 200, refused("deviceToken not found")},
      {"this device without token", "POST", list + self, "", "", 200, refused("forbidden")},
      // Forwarded: the host's user service knows no other device.
      {"session to another device", "POST", list + "?deviceId=OTHER", kGoodSession, "", 200,
       refused("not supported")},
      {"token to another device", "POST", list + "?deviceId=OTHER", "", good, 200,
       refused("not supported")},
      {"empty deviceId", "POST", list + "?deviceId=", kGoodSession, "", 200,
       refused("not supported")},

      {"file with a session", "GET", file, kGoodSession, "", 200, "hi"},
      {"file with a token", "GET", file, "", good, 200, "hi"},
      {"file with a token in the query", "GET", file + "?deviceToken=" + good, "", "", 200, "hi"},
      {"file without anything", "GET", file, "", "", 500, "forbidden\n"},
      {"file with an unconfirmed session", "GET", file, "bad", "", 500, "forbidden\n"},
      {"file with an unconfirmed session and a good token", "GET", file, "bad", good, 500,
       "forbidden\n"},
      {"file with a forged token", "GET", file, "", forged, 500, "deviceToken not found\n"},
      {"file with a forged token in the query", "GET", file + "?deviceToken=" + forged, "", "", 500,
       "deviceToken not found\n"},
      {"file of another device", "GET", "/fileserve/OTHER/abs/x", kGoodSession, "", 500,
       "not supported\n"},

      {"device index with a session", "GET", "/fileserve/", kGoodSession, "", 200, index},
      {"device index keeps the query", "GET", "/fileserve/?a=1", kGoodSession, "", 200,
       R"(<a href="DEV00002/?a=1">DEV00002/</a>)"},
      {"device index without a session", "GET", "/fileserve/", "", "", 500, "not support\n"},
      {"device index with a token only", "GET", "/fileserve/", "", good, 500, "not support\n"},
      {"device index with an unconfirmed session", "GET", "/fileserve/", "bad", "", 500,
       "forbidden\n"},
      {"device index without its slash", "GET", "/fileserve", kGoodSession, "", 301, "",
       "/fileserve/"},
      {"device index without its slash nor a session", "GET", "/fileserve", "", "", 301, "",
       "/fileserve/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> h;
    if (!c.session.empty()) h["SESSIONID"] = c.session;
    if (!c.token.empty()) h["DEVICETOKEN"] = c.token;
    auto r = Do(c.method, c.target, c.method == "POST" ? ListBody() : "", h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200 && c.body.find("success") == std::string::npos) {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    } else if (c.status != 301) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header.Get("Location"), c.location);
  }
}

// One port: HTTP to the host, an enciphered message to the message router, and a TLS
// client hello closed without an answer.
TEST_F(AppBaseTest, OnePortCarriesHttpAndMessages) {
  EXPECT_EQ(Do("GET", "/", "").body, "redirect page");
  Signal reached;
  app_->GetMsgRouter()->Handle(
      "POST", "/test/echo",
      [&](const ContextPtr&, const message::Message& m, conn::MessageHeaderReader& rd,
          const msgrouter::Params&) -> Status {
        EXPECT_EQ(m.Path, "/test/echo");
        reached.Set();
        LARIMO_RETURN_IF_ERROR(rd.OrigConn()->Write(std::string_view("pong")));
        return rd.OrigConn()->Close();
      });
  auto c = net::DialTCP(addr_, std::chrono::seconds(5));
  ASSERT_TRUE(c.ok());
  auto w = conn::NewMessageHeaderWriterFromBlock(std::string(56, '\x5a'),
                                                 platform::GetSettings().cipherSalt, *c);
  ASSERT_TRUE(w.ok());
  message::Message m;
  m.Path = "/test/echo";
  m.Action = "POST";
  ASSERT_TRUE((*w)->WriteMessage(m, 0).ok());
  auto got = ReadAll(**c, 100);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "pong");
  EXPECT_TRUE(reached.WaitFor(std::chrono::seconds(5)));

  auto tls = net::DialTCP(addr_, std::chrono::seconds(5));
  ASSERT_TRUE(tls.ok());
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x2b, 0x03, 0x03};
  ASSERT_TRUE((*tls)->Write(Bytes(hello, sizeof hello)).ok());
  (*tls)->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
  uint8_t buf[16];
  auto n = (*tls)->Read(MutableBytes(buf, sizeof buf));
  EXPECT_FALSE(n.ok());
  EXPECT_FALSE(Is(n.error(), ErrTimeout)) << "a TLS hello must be closed, not left open";
}

// A device-to-device stream without a multiplexer: a length-prefixed message reaches the
// device-to-device router; an HTTP request gets one answer and the stream ends.
TEST_F(AppBaseTest, NatStreamReachesTheDeviceRouter) {
  app_->GetP2PRouter()->Handle("POST", "/test/p2p",
                               [](const ContextPtr&, const message::Message&, const net::ConnPtr& c,
                                  const msgrouter::Params&) -> Status {
                                 LARIMO_RETURN_IF_ERROR(c->Write(std::string_view("ok")));
                                 return c->Close();
                               });
  for (bool http : {false, true}) {
    SCOPED_TRACE(http ? "http" : "message");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto ours = net::NewConnFromFd(fds[0]);
    auto theirs = net::NewConnFromFd(fds[1]);
    ASSERT_TRUE(ours.ok() && theirs.ok());
    Go("test.natStream",
       [a = app_, c = *theirs] { a->ServeNatStream(Context::Background(), c, false); });
    if (http) {
      ASSERT_TRUE((*ours)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).ok());
      auto got = ReadAll(**ours, 4096);
      ASSERT_TRUE(got.ok());
      EXPECT_NE(got->find("Connection: close"), std::string::npos) << *got;
      EXPECT_NE(got->find("redirect page"), std::string::npos) << *got;
    } else {
      message::Message m;
      m.Path = "/test/p2p";
      m.Action = "POST";
      ASSERT_TRUE(message::PackConnMessage(**ours, m).ok());
      auto got = ReadAll(**ours, 100);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, "ok");
    }
    (*ours)->Close().IgnoreError();
  }
  EXPECT_TRUE(WaitTasksGone("test.natStream", std::chrono::seconds(5)));
}

// A multiplexer session from another device: each stream is served like a single one,
// and the session's end ends ServeNatConn.
TEST_F(AppBaseTest, ServeNatConnServesEachStream) {
  app_->GetP2PRouter()->Handle(
      "POST", "/test/mux",
      [](const ContextPtr&, const message::Message& m, const net::ConnPtr& c,
         const msgrouter::Params&) -> Status {
        LARIMO_RETURN_IF_ERROR(c->Write(std::string_view(m.Extra.at("n"))));
        return c->Close();
      });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto ours = net::NewConnFromFd(fds[0]);
  auto theirs = net::NewConnFromFd(fds[1]);
  ASSERT_TRUE(ours.ok() && theirs.ok());
  Signal ended;
  Go("test.natConn", [a = app_, c = *theirs, &ended] {
    // Its error is the session's end, which the test brings about.
    a->ServeNatConn(Context::Background(), c, nullptr, false).IgnoreError();
    ended.Set();
  });
  auto client = plexon::Client(*ours);
  ASSERT_TRUE(client.ok());
  for (std::string n : {"1", "2"}) {
    auto s = (*client)->Open();
    ASSERT_TRUE(s.ok());
    message::Message m;
    m.Path = "/test/mux";
    m.Action = "POST";
    m.Extra["n"] = n;
    ASSERT_TRUE(message::PackConnMessage(**s, m).ok());
    EXPECT_EQ(ReadAll(**s, 100).value_or("?"), n);
  }
  (*client)->Close().IgnoreError();
  EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("test.natConn", std::chrono::seconds(5)));
}

// A peer that opens more streams than the cap: the streams beyond it are refused while the
// others are served, and the session goes on serving once they end.
TEST_F(AppBaseTest, ServeNatConnRefusesStreamsBeyondTheCap) {
  Signal release;
  std::atomic<int> holding{0};
  Signal all_holding;
  app_->GetP2PRouter()->Handle("POST", "/test/hold",
                               [&](const ContextPtr&, const message::Message&,
                                   const net::ConnPtr& c, const msgrouter::Params&) -> Status {
                                 if (++holding == kTestNatStreams) all_holding.Set();
                                 release.Wait();
                                 LARIMO_RETURN_IF_ERROR(c->Write(std::string_view("held")));
                                 return c->Close();
                               });
  app_->GetP2PRouter()->Handle("POST", "/test/mux",
                               [](const ContextPtr&, const message::Message&, const net::ConnPtr& c,
                                  const msgrouter::Params&) -> Status {
                                 LARIMO_RETURN_IF_ERROR(c->Write(std::string_view("served")));
                                 return c->Close();
                               });
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto ours = net::NewConnFromFd(fds[0]);
  auto theirs = net::NewConnFromFd(fds[1]);
  ASSERT_TRUE(ours.ok() && theirs.ok());
  Signal ended;
  Go("test.natConn", [a = app_, c = *theirs, &ended] {
    // Its error is the session's end, which the test brings about.
    a->ServeNatConn(Context::Background(), c, nullptr, false).IgnoreError();
    ended.Set();
  });
  auto client = plexon::Client(*ours);
  ASSERT_TRUE(client.ok());
  auto open = [&](const char* path) {
    auto s = (*client)->Open();
    EXPECT_TRUE(s.ok());
    message::Message m;
    m.Path = path;
    m.Action = "POST";
    EXPECT_TRUE(message::PackConnMessage(**s, m).ok());
    (void)(*s)->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
    return *s;
  };
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < kTestNatStreams; i++) held.push_back(open("/test/hold"));
  ASSERT_TRUE(all_holding.WaitFor(std::chrono::seconds(5)));
  // One more: closed at once, not served.
  auto refused = ReadAll(*open("/test/mux"), 100);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(*refused, "");
  release.Set();
  for (auto& h : held) EXPECT_EQ(ReadAll(*h, 100).value_or("?"), "held");
  ASSERT_TRUE(WaitTasksGone("app.natStream", std::chrono::seconds(5)));
  EXPECT_EQ(ReadAll(*open("/test/mux"), 100).value_or("?"), "served");
  EXPECT_FALSE(ended.IsSet());
  (*client)->Close().IgnoreError();
  EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("test.natConn", std::chrono::seconds(5)));
}

// A burst of connections on the local port reaches the HTTP server without queueing behind
// one another: every one is answered within seconds, and a request made during the burst
// within a second. Under the sanitizers every new task costs milliseconds of the runtime's
// own (serialised) bookkeeping, so the burst is smaller there and only its answers count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBurst = 300;
constexpr bool kTimed = false;
#else
constexpr int kBurst = 2000;
constexpr bool kTimed = true;
#endif

TEST_F(AppBaseTest, BurstOfConnectionsIsAnsweredPromptly) {
  const std::string_view req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  MonoTime start = std::chrono::steady_clock::now();
  std::vector<net::ConnPtr> conns = DialAndSend(kBurst, req);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kBurst));
  MonoTime fresh_start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do("GET", "/", "").body, "redirect page");
  Duration fresh = std::chrono::steady_clock::now() - fresh_start;
  int answered = 0;
  for (auto& c : conns) {
    c->SetReadDeadline(start + std::chrono::seconds(60)).IgnoreError();
    auto got = ReadAll(*c, 1 << 16);
    if (got.ok() && got->ends_with("\r\n\r\nredirect page")) answered++;
    c->Close().IgnoreError();
  }
  Duration all = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered, kBurst);
  if (kTimed) {
    EXPECT_LT(fresh, std::chrono::seconds(1));
    EXPECT_LT(all, std::chrono::seconds(5));
  }
  std::printf("burst of %d: all answered in %.2f s, a request during it in %.3f s\n", kBurst,
              std::chrono::duration<double>(all).count(),
              std::chrono::duration<double>(fresh).count());
}

// Reads one answer of the redirect page from a connection kept open.
bool ReadsRedirectPage(net::Conn& c) {
  c.SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10))).IgnoreError();
  std::string got;
  uint8_t buf[4096];
  while (!got.ends_with("\r\n\r\nredirect page")) {
    auto n = c.Read(buf);
    if (!n.ok()) return false;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return got.starts_with("HTTP/1.1 ");
}

// Waits (up to `limit`) until at most `n` tasks named `prefix` run.
bool TasksDropTo(std::string_view prefix, size_t n, Duration limit) {
  MonoTime end = std::chrono::steady_clock::now() + limit;
  while (CountTasks(prefix) > n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each connection of the local port is served by the task that accepted it, with another
// accepting meanwhile however many are open; once they end, the tasks left waiting are
// few but never none, the same again for a second wave, and Close ends every one.
TEST_F(AppBaseTest, AcceptingTasksServeTheirConnectionsAndThinOut) {
  constexpr int kConns = 32;
  constexpr std::string_view kServeMain = "app.serveMain";
  const std::string_view req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";  // kept alive
  for (int wave = 0; wave < 2; wave++) {
    SCOPED_TRACE(wave);
    std::vector<net::ConnPtr> conns = DialAndSend(kConns, req);
    ASSERT_EQ(conns.size(), static_cast<size_t>(kConns));
    for (auto& c : conns) EXPECT_TRUE(ReadsRedirectPage(*c));
    // Every open connection holds its task, and one more waits for the next.
    EXPECT_GE(CountTasks(kServeMain), static_cast<size_t>(kConns) + 1);
    EXPECT_EQ(Do("GET", "/", "").body, "redirect page");
    // A second request on each is served by the same task, still there.
    for (auto& c : conns) ASSERT_TRUE(c->Write(req).ok());
    for (auto& c : conns) EXPECT_TRUE(ReadsRedirectPage(*c));
    for (auto& c : conns) c->Close().IgnoreError();
    EXPECT_TRUE(TasksDropTo(kServeMain, kWaitingAcceptors, std::chrono::seconds(10)))
        << CountTasks(kServeMain) << " tasks";
    EXPECT_GE(CountTasks(kServeMain), 1u);
    EXPECT_EQ(Do("GET", "/", "").body, "redirect page");
  }
  ASSERT_TRUE(app_->Close().ok());
  EXPECT_TRUE(WaitTasksGone(kServeMain, std::chrono::seconds(5)));
}

// A restarted listener gets tasks of its own; those of the old one end, the ones serving a
// connection once it is done.
TEST_F(AppBaseTest, RestartedListenerLeavesNoAcceptingTasksBehind) {
  constexpr int kHeld = 6;
  constexpr std::string_view kServeMain = "app.serveMain";
  const std::string_view req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<net::ConnPtr> held = DialAndSend(kHeld, req);
  ASSERT_EQ(held.size(), static_cast<size_t>(kHeld));
  for (auto& c : held) EXPECT_TRUE(ReadsRedirectPage(*c));
  // The old socket is let go only once its accepting tasks have woken from Close, so the
  // port may still be taken for a moment.
  Status restarted = app_->RestartListener();
  for (MonoTime end = net::DeadlineIn(std::chrono::seconds(10));
       !restarted.ok() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
    restarted = app_->RestartListener();
  }
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  auto fresh = net::DialTCP(app_->ListenAddr(), std::chrono::seconds(5));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  ASSERT_TRUE((*fresh)->Write(req).ok());
  EXPECT_TRUE(ReadsRedirectPage(**fresh));
  // The old connections are still served, by the tasks that hold them.
  for (auto& c : held) ASSERT_TRUE(c->Write(req).ok());
  for (auto& c : held) EXPECT_TRUE(ReadsRedirectPage(*c));
  for (auto& c : held) c->Close().IgnoreError();
  (*fresh)->Close().IgnoreError();
  // Left: the new listener's first task and the one it started for its connection.
  EXPECT_TRUE(TasksDropTo(kServeMain, 2, std::chrono::seconds(10)))
      << CountTasks(kServeMain) << " tasks";
  EXPECT_GE(CountTasks(kServeMain), 1u);
  ASSERT_TRUE(app_->Close().ok());
  EXPECT_TRUE(WaitTasksGone(kServeMain, std::chrono::seconds(5)));
}

TEST_F(AppBaseTest, CloseTwiceAndEveryLoopEnds) {
  ASSERT_TRUE(app_->GetServerPeer(5).ok());  // a live tunnel and its accept loop
  EXPECT_EQ(Do("GET", "/", "").body, "redirect page");
  EXPECT_TRUE(app_->Close().ok());
  EXPECT_TRUE(app_->IsClosed());
  Status again = app_->Close();
  EXPECT_TRUE(Is(again.error(), api::ErrDie));
  EXPECT_TRUE(WaitTasksGone("app.", std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("device.", std::chrono::seconds(5)));
  for (auto& t : RunningTasks()) EXPECT_NE(t.rfind("app.", 0), 0u) << t;
  EXPECT_FALSE(net::DialTCP(addr_, std::chrono::seconds(1)).ok());
  EXPECT_TRUE(Is(app_->RestartListener().error(), conn::ErrAlreadyDie));
}

TEST_F(AppBaseTest, ServerAddressNormalisation) {
  EXPECT_EQ(app_->ServerAddr(), "http://127.0.0.1:1");
  EXPECT_EQ(app_->PeerAddr(), "127.0.0.1:1");
  EXPECT_EQ(app_->GetRootDir(), root_ + "/data");
  EXPECT_EQ(app_->PeerConfig().StunServer, "127.0.0.1:3478");
}

// The task routes act for the session's user only: another user's job is neither listed,
// nor reported, nor cancelled, and no answer carries a user token.
TEST_F(AppBaseTest, TaskRoutesShowOnlyTheSessionUsersJobs) {
  SetUpUser();
  auto mgr = app_->GetRsyncTaskManager();
  ASSERT_TRUE(mgr);
  auto job = [&](const std::string& user, const std::string& name) {
    message::JobInfo info;
    info.Key = "rsync:/fardev/private/" + name;
    info.FromRelPath = "/private/" + name;
    info.BasicInfo = std::make_shared<message::JobBasicInfo>();
    info.BasicInfo->UserToken = user;
    info.BasicInfo->FromDevice = kDevice;
    info.BasicInfo->ToDevice = "fardev";
    // No stream reaches another device here: the job ends as a network error.
    auto j = quarnexrsync::NewRsyncFileJob(root_ + "/hello.txt", "/far/" + name, "copy", info);
    EXPECT_TRUE(mgr->AddJob(j).ok());
    EXPECT_TRUE(j->Closed().WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(j->Err().message(), "network error");
  };
  job(kUser, "mine.txt");
  job("user-2", "theirs.txt");
  const std::map<std::string, std::string> session = {{"SESSIONID", kGoodSession}};
  const std::string self = std::string("?deviceId=") + kDevice;

  auto r = Do("GET", "/api/task/list/upload" + self, "", session);
  EXPECT_NE(r.body.find("mine.txt"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("theirs.txt"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(kUser), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"err\":\"network error\""), std::string::npos) << r.body;
  r = Do("GET", "/api/task/list/download" + self, "", session);
  EXPECT_EQ(r.body, "{\"result\":{\"entries\":null}}\n");
  r = Do("GET", "/api/task/list/sideways" + self, "", session);
  EXPECT_NE(r.body.find("task type error"), std::string::npos) << r.body;

  r = Do("POST", "/api/task/status/", R"({"jobs":["rsync:/fardev/private/mine.txt"]})", session);
  EXPECT_NE(r.body.find("\"title\":\"mine.txt\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"err\":\"network error\""), std::string::npos) << r.body;
  r = Do("POST", "/api/task/status/", R"({"jobs":["rsync:/fardev/private/theirs.txt"]})", session);
  EXPECT_NE(r.body.find("not found job"), std::string::npos) << r.body;
  r = Do("POST", "/api/task/status/", R"({"jobs":[]})", session);
  EXPECT_NE(r.body.find("empty jobs"), std::string::npos) << r.body;
  r = Do("POST", "/api/task/cancel/", R"({"jobKey":"rsync:/fardev/private/theirs.txt"})", session);
  EXPECT_NE(r.body.find("job not found"), std::string::npos) << r.body;
  r = Do("POST", "/api/task/cancel/", "{", session);
  EXPECT_NE(r.body.find("param invalid"), std::string::npos) << r.body;
  // Without a session nothing is answered.
  r = Do("GET", "/api/task/list/upload" + self, "");
  EXPECT_EQ(r.body.find("mine.txt"), std::string::npos) << r.body;
}

// A transfer pushed here is served only for the user whose key the link was made with, and
// only when the request speaks for that same user; a refused stream is closed unanswered.
TEST_F(AppBaseTest, RsyncRequestRefusesAUserOtherThanTheLinks) {
  SetUpUser();
  struct Case {
    const char* name;
    std::optional<std::string> linkUser;
    std::string fromUser;
    bool refused;
  };
  const Case cases[] = {
      {"no link user", std::nullopt, kUser, true},  {"empty link user", "", "", true},
      {"another from-user", kUser, "user-2", true}, {"link of another user", "user-2", kUser, true},
      {"empty from-user", kUser, "", true},         {"the link's own user", kUser, kUser, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [near, far] = net::Pipe();
    ContextPtr ctx = Context::Background();
    if (c.linkUser) ctx = transport::WithLinkUser(ctx, *c.linkUser);
    message::Message msg;
    msg.Path = "/rsync/request";
    msg.Action = "POST";
    msg.FromUser = c.fromUser;
    // The accepted stream waits for the transfer protocol: the caller hangs up.
    if (!c.refused) (void)far->Close();
    Status st = rsyncRequestHandler(*app_, ctx, msg, near);
    if (c.refused) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(Is(st.error(), api::ErrForbidden)) << st.error().message();
      uint8_t b[8];
      (void)far->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5)));
      auto n = far->Read(MutableBytes(b, sizeof b));
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().message();
    } else {
      EXPECT_FALSE(!st.ok() && Is(st.error(), api::ErrForbidden));
    }
  }
}

// A copy to another device: the destination device comes from the request's TARGETDEVICE
// when the user service does not know it, each source becomes one job whose key names the
// target device, root and source path, and a file job is tried three times when its streams
// fail.
TEST_F(AppBaseTest, RsyncStartsJobsAndRefusesWhatItCannotPlace) {
  SetUpUser();
  message::UserDevice far;
  far.DeviceId = "fardev";
  far.DeviceType = 1;
  message::DeviceRoot root;
  root.Name = "private";
  root.AbsPath = root_ + "/far";
  far.RootPaths["private"] = root;
  auto ctx = WithValue(Context::Background(), api::kContextTargetDevice,
                       std::string(message::EncodeTargetDevice(far)));
  const std::string source = "/" + std::string(kDevice) + "/abs" + root_ + "/hello.txt";
  api::RsyncRequest req;
  req.sources = {source};
  req.destination = "/fardev/private/sub";
  req.action = "copy";
  req.userToken = kUser;
  // The waiting copy first: a job still running under the same key would make the next
  // copy "task already exist".
  req.wait = true;
  EXPECT_EQ(app_->Rsync(ctx, req).error().message(), "network error");

  req.wait = false;
  auto keys = app_->Rsync(ctx, req);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].DeviceID, kDevice);
  EXPECT_EQ((*keys)[0].JobKey, "rsync:/fardev/private" + root_ + "/hello.txt");

  struct Case {
    std::string destination;
    std::string name;
    bool described;
    std::string err;
  };
  const Case cases[] = {
      {"/fardev/private", "", false, "target device not found"},
      {"/otherdev/private", "", true, "target device not match"},
      {"/fardev/nope", "", true, "root path not found"},
      {"/fardev/private", "a/b", true, "illegal name"},
      {"/fardev/private", "..", true, "illegal name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " " + c.name);
    api::RsyncRequest bad = req;
    bad.destination = c.destination;
    bad.singleFileName = c.name;
    auto r = app_->Rsync(c.described ? ctx : Context::Background(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace larimo::app
