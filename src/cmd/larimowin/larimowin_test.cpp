// The real program as a child process: copied into a temp folder (config.toml lives beside
// the executable), run with a temp HOME and without a browser opener on PATH.
#include "cmd/larimowin/larimowin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "cmd/larimowin/config.h"
#include "device/server_peer.h"
#include "lib/deviceid/deviceid.h"
#include "lib/http/client.h"
#include "message/framing.h"
#include "message/transport.h"
#include "platform/machine_id.h"
#include "platform/secret.h"
#include "platform/settings/settings.h"
#include "testing/service/fixture.h"
#include "user/user.h"

namespace larimo::larimowin {
namespace {

namespace fsys = std::filesystem;

// A file that does not exist reads as an empty string, so callers can poll a log that has not been
// created yet.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding port 0 lets the system pick a port, which is closed again so that the program can bind
// it. Returns 0 when listening failed.
int FreePort() {
  auto l = net::ListenTCP("127.0.0.1:0");
  int port = l.ok() ? (*l)->Port() : 0;
  if (l.ok()) (*l)->Close().IgnoreError();
  return port;
}

// One run of the program, owned by this object: it is forked in the constructor, and killed and
// reaped in the destructor if it still runs, so a failed assertion leaves no process behind.
// Output goes to a file of its own, out1, out2 and so on, which needs no reader to keep the child
// from blocking as a pipe would.
class Child {
 public:
  Child(const std::string& dir, const std::string& home, std::vector<std::string> args,
        std::vector<std::string> env = {})
      : out_(dir + "/out" + std::to_string(++count_)) {
    std::string exe = dir + "/larimowin";
    // Built before the fork: the child of a threaded process may not allocate, another
    // thread may have held the allocator's lock at the fork.
    std::vector<std::string> envs = {"HOME=" + home, "PATH=" + dir + "/nobin",
                                     "ASAN_OPTIONS=detect_leaks=0"};
    for (auto& e : env) envs.push_back(e);
    // argv and envp point into exe, args and envs, so none of these may change from here to the
    // execve.
    std::vector<char*> argv{exe.data()}, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    // Between fork and execve only plain system calls are made, for the reason given above. The
    // _exit(127) is reached only when execve failed; it skips the exit handlers and buffered
    // output copied from the test process.
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  // True once the output holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      // The program may write `text` and end between the read above and this check, so the output
      // is read once more after the exit before the answer is no.
      if (exited_ || Reap(false)) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Output() const { return ReadFile(out_); }
  // The exit status (0..255), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Once the child has been reaped the loop is skipped, so a second call returns the stored
    // status at once.
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      if (Reap(false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_ ? status_ : -1;
  }
  void Term() { kill(pid_, SIGTERM); }
  ~Child() {
    // exited_ matters here: after reaping, the process id may belong to another process, which
    // must not be killed.
    if (!exited_) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
  }

 private:
  bool Reap(bool block) {
    int st = 0;
    // With WNOHANG a child that still runs gives 0, so only a collected exit matches pid_. The
    // status can be collected once, which is why it is stored.
    if (waitpid(pid_, &st, block ? 0 : WNOHANG) == pid_) {
      exited_ = true;
      // Death by a signal is given as 128 plus its number, as shells do: 143 for SIGTERM (15), 137
      // for SIGKILL (9). A test that calls Term and expects 0 therefore checks that the program
      // handles SIGTERM and leaves by itself.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }
  static inline int count_ = 0;
  std::string out_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Gives each test a fresh folder with its own copy of the program, a HOME and an empty folder to
// serve as PATH. The copy is needed because the program keeps config.toml beside its executable;
// run from the build folder, tests would share that file.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a string literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/larimowinXXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    fsys::create_directories(home_);
    fsys::create_directories(dir_ + "/nobin");
    fsys::copy_file(LARIMOWIN_BINARY, dir_ + "/larimowin");
    fsys::permissions(dir_ + "/larimowin", fsys::perms::owner_all);
  }
  // The Child objects are locals of the test bodies, so their processes are gone before the folder
  // is removed.
  void TearDown() override { fsys::remove_all(dir_); }
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/config.toml") << text; }
  std::string Log() { return ReadFile(home_ + "/larimo/larimo.log"); }

  std::string dir_;
  std::string home_;
};

// Which settings the program runs with: the command line wins over config.toml, which wins
// over the defaults; the file's deviceId is never taken.
TEST_F(ProgramTest, ConfigurationMerge) {
  // The file names p1 and the flag names p2, so the port the program serves on tells which source
  // won.
  int p1 = FreePort(), p2 = FreePort();
  std::string l1 = "127.0.0.1:" + std::to_string(p1), l2 = "127.0.0.1:" + std::to_string(p2);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    int port;
    std::string server;
    std::string cacheDir;
  } cases[] = {
      {"file alone",
       "localAddr = \"" + l1 + "\"\nserverAddr = \"https://file.example\"\n",
       {},
       p1,
       "https://file.example",
       ""},
      {"flags win",
       "localAddr = \"" + l1 + "\"\nserverAddr = \"https://file.example\"\n",
       {"-local", l2, "-server=https://flag.example"},
       p2,
       "https://flag.example",
       ""},
      {"file cache and foreign device id",
       "localAddr = \"" + l1 + "\"\ncacheDir = \"" + dir_ + "/c\"\ndeviceId = \"FFFFFFFF\"\n",
       {},
       p1,
       kDefaultServer,
       dir_ + "/c"},
      {"broken file", "localAddr = [\n", {"-local", l2}, p2, kDefaultServer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.file);
    // Stands for what a save cut short leaves behind: the temporary name of config.toml with a
    // process id that is not running. The program has to have removed it by the time it serves.
    std::ofstream(dir_ + "/config.toml.tmp2147483646") << "left by a killed save";
    // The log is under HOME, which the cases share; without this a case could pass on the lines of
    // the one before.
    fsys::remove(home_ + "/larimo/larimo.log");
    Child child(dir_, home_, c.args, {"LARIMO_TRACE=main"});
    ASSERT_TRUE(child.WaitFor("serving http://127.0.0.1:" + std::to_string(c.port) + "/"))
        << child.Output();
    EXPECT_FALSE(fsys::exists(dir_ + "/config.toml.tmp2147483646"));
    std::string log = Log();
    EXPECT_NE(log.find("serverAddr = \"" + c.server + "\""), std::string::npos) << log;
    // An empty cacheDir in the table means the default, a folder under HOME.
    std::string cache = c.cacheDir.empty() ? home_ + "/larimo/cache" : c.cacheDir;
    EXPECT_NE(log.find("cacheDir = \"" + cache + "\""), std::string::npos) << log;
    // The deviceId from the file must not show up anywhere in the log, not just be overridden
    // later.
    EXPECT_EQ(log.find("FFFFFFFF"), std::string::npos) << log;
    EXPECT_TRUE(fsys::exists(cache + "/tmp") || fsys::exists(cache));
    // The data folder is open to its owner only (0700) and the database is 0600. The mask
    // perms::all is 0777, so set-id and sticky bits do not count.
    EXPECT_EQ(fsys::status(home_ + "/larimo").permissions() & fsys::perms::all,
              fsys::perms::owner_all);
    EXPECT_EQ(fsys::status(home_ + "/larimo/devicedata/bolt.db").permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write);
    // Each case ends its program before the next starts, since they share HOME and a second
    // process would wait on the database lock.
    child.Term();
    EXPECT_EQ(child.Wait(), 0) << child.Output();
  }
}

TEST_F(ProgramTest, FatalStartErrors) {
  // Stays open through the loop, so the "port in use" case finds the address taken.
  auto busy = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  // Exit statuses keep the low eight bits, so 255 is what -1 looks like from outside. A command
  // line that cannot be parsed ends with 2 instead.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {"bare port", {"-local", "8896"}, 255, "localAddr err="},
      {"port in use", {"-local", (*busy)->Addr()}, 255, "create app failed, err="},
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(dir_, home_, c.args);
    EXPECT_EQ(child.Wait(), c.status) << child.Output();
    EXPECT_NE(child.Output().find(c.text), std::string::npos) << child.Output();
  }
}

// A second process on another port finds the device database locked, waits (shortened
// here) and ends with -100.
TEST_F(ProgramTest, SecondInstanceWaitsOnTheDatabaseLock) {
  std::string l1 = "127.0.0.1:" + std::to_string(FreePort());
  std::string l2 = "127.0.0.1:" + std::to_string(FreePort());
  Child first(dir_, home_, {"-local", l1});
  // The first process must be serving before the second starts; otherwise it would be open which
  // of them gets the lock.
  ASSERT_TRUE(first.WaitFor("serving")) << first.Output();
  auto t0 = std::chrono::steady_clock::now();
  Child second(dir_, home_, {"-local", l2}, {"LARIMO_BOLT_OPEN_TIMEOUT_MS=300"});
  // -100 seen through the low eight bits: 256 - 100 = 156.
  EXPECT_EQ(second.Wait(), 156) << second.Output();
  // The lower bound shows that the second process did wait for the lock and did not give up at the
  // first try.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  // Both processes have the same HOME and so the same log file; the line comes from the second
  // one.
  EXPECT_NE(Log().find("create boltdb failed, err= timeout"), std::string::npos) << Log();
  first.Term();
  EXPECT_EQ(first.Wait(), 0);
}

// Waits, woken by inotify, until `path` exists (or, with `exists` false, is gone).
bool WaitForFile(const std::string& path, bool exists, std::chrono::milliseconds limit) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  // The folder is watched because the file itself may not exist yet. The watch is set before the
  // first look at the file, so a change in between still wakes the poll. IN_MOVED_TO is needed for
  // saves that end in a rename.
  inotify_add_watch(fd, fsys::path(path).parent_path().c_str(),
                    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE);
  auto end = std::chrono::steady_clock::now() + limit;
  // Events only wake the loop; whether the file is there is asked of the file system each time, so
  // events for other files in the folder do no harm.
  while (fsys::exists(path) != exists) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    // Empties the queue until the non-blocking read fails. With events left over, the next poll
    // would return at once and the loop would spin.
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  return fsys::exists(path) == exists;
}

// The program against the stand-in service: its settings file points at the throwaway CA.
class ServiceProgramTest : public ProgramTest {
 protected:
  // Registration and re-registration must each come within this time.
  static constexpr std::chrono::seconds kRegisterLimit{12};

  void SetUp() override {
    // The base comes first, as it creates the dir_ that service.toml is written to.
    ProgramTest::SetUp();
    auto s = service::StartTestService();
    // A failed ASSERT here skips the test body, but TearDown still runs; that is why TearDown
    // checks ts_.service before closing it.
    ASSERT_TRUE(s.ok()) << s.error().message();
    ts_ = std::move(*s);
    tunnel_ = ts_.service->Tunnel();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any child reads it.
    std::ofstream(dir_ + "/service.toml")
        << "tlsServerName = \"" << platform::GetSettings().tlsServerName << "\"\n"
        << "clientCertFile = \"" << ts_.clientCertFile << "\"\n"
        << "clientKeyFile = \"" << ts_.clientKeyFile << "\"\n"
        << "caCertFile = \"" << ts_.caFile << "\"\n"
        << "apiRootBundle = \"" << ts_.caFile << "\"\n";
    port_ = FreePort();
    local_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (ts_.service) ts_.service->Close();
    ProgramTest::TearDown();
  }

  std::unique_ptr<Child> Start(std::vector<std::string> env = {}) {
    // Held by pointer because a Child must not be copied: both copies would kill and reap the same
    // process.
    auto c = std::make_unique<Child>(
        dir_, home_, std::vector<std::string>{"-server", ts_.service->ApiUrl(), "-local", local_},
        env);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(c->WaitFor("serving")) << c->Output();
    return c;
  }

  // A status of 0 means that no answer came: the connection, the request or the reply failed.
  struct Reply {
    int status = 0;
    std::string cookie;
  };
  Reply Post(const std::string& target, const std::string& body,
             const std::map<std::string, std::string>& headers = {}) {
    // Each call opens a connection of its own, so the requests of a test do not depend on one
    // another.
    auto c = net::DialTCP(local_, std::chrono::seconds(5));
    if (!c.ok()) return {};
    auto req = http::NewRequest("POST", "http://" + local_ + target, http::NewStringBody(body));
    req->contentLength = static_cast<int64_t>(body.size());
    for (auto& [k, v] : headers) req->header.Set(k, v);
    auto resp = http::RoundTrip(*c, *req);
    if (!resp.ok()) return {};
    (void)ReadAll(*resp->body, 1 << 20);
    (void)resp->body->Close();
    return {resp->status, resp->header.Get("Set-Cookie")};
  }
  // The demo user's log-in from this PC; returns the session id.
  std::string Login() {
    auto r = Post("/api/session/login/", R"({"username":")" + std::string(service::kDemoPhone) +
                                             R"(","password":")" +
                                             std::string(service::kDemoPassword) + R"("})");
    EXPECT_EQ(r.status, 200);
    // For "sessionid=abc; Path=/" `at` moves from 0 to 10, the semicolon is found at 13, and
    // substr(10, 3) gives "abc". With no semicolon the length is huge and substr stops at the end
    // of the string. A missing cookie gives "", which the callers assert against.
    auto at = r.cookie.find("sessionid=");
    if (at == std::string::npos) return "";
    at += strlen("sessionid=");
    return r.cookie.substr(at, r.cookie.find(';', at) - at);
  }

  service::TestService ts_;
  std::shared_ptr<service::TunnelServer> tunnel_;
  int port_ = 0;
  std::string local_;
};

// The log-in registers the tunnel; a tunnel the service drops is registered again by the
// monitor; config.toml follows the log-in and the log-out.
TEST_F(ServiceProgramTest, TunnelFollowsTheLogInAndSurvivesADrop) {
  auto child = Start();
  // Works out the id the program gives itself: it runs on the same machine, so it reads the same
  // machine id.
  std::string id = deviceid::GetDeviceId("winclient", true, {platform::MachineId().value_or("")});
  std::string config = dir_ + "/config.toml";
  std::string sid = Login();
  ASSERT_FALSE(sid.empty());
  EXPECT_TRUE(tunnel_->WaitOnline(id, 1, kRegisterLimit));
  ASSERT_TRUE(WaitForFile(config, true, std::chrono::seconds(5)));
  std::string text = ReadFile(config);
  // The session id must not stand in the file as it is; that it can be recovered with the
  // program's data folder is checked next.
  EXPECT_EQ(text.find(sid), std::string::npos) << text;
  auto saved = ReadConfigFile(config);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(platform::Unprotect(home_ + "/larimo", saved->SessionId).value_or(""), sid);

  tunnel_->DropAll();
  // The second argument counts registrations, so 2 cannot be met by the one before the drop.
  EXPECT_TRUE(tunnel_->WaitOnline(id, 2, kRegisterLimit)) << child->Output();

  // The log-out makes the monitor delete config.toml as a whole, so the test waits for the file to
  // be gone and does not look for an empty session.
  EXPECT_EQ(Post("/api/session/logout/", "{}", {{"SESSIONID", sid}}).status, 200);
  EXPECT_TRUE(WaitForFile(config, false, std::chrono::seconds(5)));
  child->Term();
  EXPECT_EQ(child->Wait(), 0) << child->Output();
}

// The web application comes from the service through the disk cache: once loaded, it
// loads again with the service gone. Paths that climb out of it are refused.
TEST_F(ServiceProgramTest, WebApplicationLoadsFromTheCacheWithoutTheService) {
  auto child = Start();
  auto get = [&](const std::string& target) -> std::pair<int, std::string> {
    auto c = net::DialTCP(local_, std::chrono::seconds(5));
    if (!c.ok()) return {0, ""};
    auto req = http::NewRequest("GET", target);
    // The target is a bare path, so the host has to be set by hand.
    req->host = local_;
    auto resp = http::RoundTrip(*c, *req);
    if (!resp.ok()) return {0, ""};
    auto body = ReadAll(*resp->body, 1 << 20);
    (void)resp->body->Close();
    return {resp->status, body.value_or("")};
  };
  auto first = get("/web/index.html?_r=1");
  EXPECT_EQ(first.first, 200);
  EXPECT_NE(first.second.find("<html"), std::string::npos) << first.second;
  // The first path climbs out with plain dots; the other two hide the slash (%2F) and the
  // backslash (%5C) behind escapes, so they are refused only if the check looks at the decoded
  // path.
  for (const char* bad :
       {"/web/../api/device/info/", "/web/a%2F..%2F..%2Fconfig.toml", "/web/a%5Cb.js"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(bad).first, 404);
  }
  ts_.service->Close();
  // Another `_r` than in the first request: the page must be found although the query differs, and
  // with the service closed the body can only come from the cache.
  auto second = get("/web/index.html?_r=2");
  EXPECT_EQ(second.first, 200);
  EXPECT_EQ(second.second, first.second);
  child->Term();
  EXPECT_EQ(child->Wait(), 0) << child->Output();
}

// One device (this process) opens a stream through the service's relay to another (the
// program), whose system router answers with its own network information.
TEST_F(ServiceProgramTest, ServerRelayBetweenTwoProcesses) {
  // The program reads a machine id of its own, so it is a device apart from this machine's.
  std::string machineId = dir_ + "/machine-id";
  std::ofstream(machineId) << "0123456789abcdef0123456789abcdef\n";
  auto child = Start({"LARIMO_LOCAL_IPV4=127.0.0.2", "LARIMO_MACHINE_ID_FILE=" + machineId});
  std::string far =
      deviceid::GetDeviceId("winclient", true, {platform::MachineId(machineId).value_or("")});
  // With equal ids the two devices could not be told apart, and the test would prove nothing about
  // the relay.
  ASSERT_NE(far, deviceid::GetDeviceId("winclient", true, {platform::MachineId().value_or("")}));
  ASSERT_FALSE(Login().empty());
  ASSERT_TRUE(tunnel_->WaitOnline(far, 1, kRegisterLimit));

  // The application object gets its user service and server peer from these factories, so this
  // process has to supply them to log in and to register a tunnel.
  app::AppOptions opts;
  opts.newUserService = [](app::AppBase& a) -> std::shared_ptr<api::UserService> {
    return user::NewService(&a);
  };
  opts.newServerPeer = [](app::AppBase& a, const std::string& addr, const std::string& code,
                          const std::string& devId, const std::string& from,
                          message::DeviceType type) {
    return device::NewServerPeer(a, addr, code, devId, from, type);
  };
  opts.deviceOptions.localIpv4 = "127.0.0.3";
  auto near =
      app::NewAppBase(nullptr, nullptr, dir_ + "/near", "127.0.0.1:0", ts_.service->ApiUrl(),
                      "NEARDEV1", "", message::DeviceTypeUser, message::ProductChannel{}, opts);
  ASSERT_TRUE(near.ok()) << near.error().message();
  (*near)->GetDeviceService()->SetCache(dir_ + "/near-cache");
  // Both devices log in as the same demo user; each then has to be online before the stream is
  // opened.
  ASSERT_TRUE(
      (*near)->GetUserService()->PhoneLogin(service::kDemoPhone, service::kDemoPassword, true));
  ASSERT_TRUE(tunnel_->WaitOnline("NEARDEV1", 1, kRegisterLimit));

  std::string uuid = service::DemoAccounts()[0].uuid;
  // The message meant for the far device. The relay has to carry it unchanged, which the
  // comparison at the end checks.
  message::Message m;
  m.Version = "0.2.57";
  m.RequestId = 77;
  m.Path = "/transport/netinfo";
  m.Action = "POST";
  m.FromUser = uuid;
  auto c = (*near)->P2POverTcpServer(uuid, far, message::DeviceTypeUser, m);
  ASSERT_TRUE(c.ok()) << c.error().message();
  (void)(*c)->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(10)));
  message::NetInfo info;
  ASSERT_TRUE(message::UnpackConnMessage(**c, info).ok()) << child->Output();
  EXPECT_EQ(info.LocalIpv4, "127.0.0.2");
  // The port is the one the program was started with, a second sign that the answer is its own and
  // not this process's.
  EXPECT_EQ(info.LocalPort, port_);
  (void)(*c)->Close();

  // The service saw exactly one relay call. Its header is the outer request, naming the target
  // device; the caller's own message travels behind it as the framed bytes.
  auto calls = tunnel_->Relayed();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header.Path, "/device/p2povertcp");
  EXPECT_EQ(calls[0].header.Action, "PUT");
  EXPECT_EQ(calls[0].header.FromUser, uuid);
  EXPECT_EQ(calls[0].header.Extra.at("targetDeviceId"), far);
  EXPECT_EQ(calls[0].header.Extra.at("targetDeviceType"), "DeviceTypeUser");
  // The caller's message: length 4 + encoding, byte for byte.
  std::string want(4 + m.Size(), '\0');
  ASSERT_TRUE(
      message::PackMessage(MutableBytes(reinterpret_cast<uint8_t*>(want.data()), want.size()), m)
          .ok());
  EXPECT_EQ(calls[0].framed, want);

  ts_.service->Close();
  // The sessions of this process must have ended after the service closed, before the application
  // object they belong to is closed.
  EXPECT_TRUE(WaitTasksGone("device.session", std::chrono::seconds(10)));
  (void)(*near)->Close();
  child->Term();
  EXPECT_EQ(child->Wait(), 0) << child->Output();
}

}  // namespace
}  // namespace larimo::larimowin

namespace larimo::larimowin {
namespace {

// The saved session id never stands in config.toml in the clear, the file is the owner's
// alone, and the program reads its own protected form back.
// Self-update of the running program: the stand-in's download host (plain HTTP on loopback)
// offers a newer version whose program is a script recording that it started and with which
// arguments.
class UpdateProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    service::ServiceOptions so;
    so.https = false;
    auto s = service::StartTestService(so);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ts_ = std::move(*s);
    std::ofstream(dir_ + "/service.toml")
        << "updateHost = \"" << ts_.service->DownloadUrl() << "\"\n";
    // Kept to show later that a refused update left the program file byte for byte as it was.
    original_ = ReadFile(dir_ + "/larimowin");
  }
  // The hash is taken from `hashOf` and not from `program`, so a test can offer a download that
  // does not match its announced hash.
  void Offer(const std::string& program, const std::string& hashOf) {
    uint8_t d[32];
    SHA256(reinterpret_cast<const uint8_t*>(hashOf.data()), hashOf.size(), d);
    std::string hex;
    // Two digits for each byte, zero-padded: 0x0a gives "0a", and 32 bytes give 64 characters.
    for (uint8_t b : d) hex += fmt::format("{:02x}", b);
    ts_.service->OfferUpdate(R"({"version":"0.2.58","hash":")" + hex + "\"}", program);
  }
  std::unique_ptr<Child> Run() {
    // The address is kept in local_ because the restarted program's arguments are compared with
    // it.
    local_ = "127.0.0.1:" + std::to_string(FreePort());
    return std::make_unique<Child>(
        dir_, home_, std::vector<std::string>{"-local", local_, "-server", ts_.service->ApiUrl()},
        std::vector<std::string>{"LARIMO_TRACE=appbase", "LARIMO_UPDATE_WAIT_MS=0"});
  }
  // Waits for the monitor's first tick to have tried (10 s after start).
  bool WaitForLog(const std::string& text) {
    // The limit is well above the 10 s of the first tick, to leave time for the download on a slow
    // machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static constexpr const char* kScript = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/started\"\n";
  service::TestService ts_;
  std::string original_;
  std::string local_;
};

TEST_F(UpdateProgramTest, SwapsInTheNewProgramAndRestartsWithTheSameArguments) {
  Offer(kScript, kScript);
  auto child = Run();
  ASSERT_TRUE(WaitForLog("updated to 0.2.58")) << child->Output() << Log();
  // After the swap the old process has to end by itself, with status 0 and without a signal from
  // the test.
  EXPECT_EQ(child->Wait(std::chrono::seconds(20)), 0) << child->Output();
  std::string started = dir_ + "/started";
  // The new program is a process of its own, so its file may appear only after the old one has
  // ended; 500 rounds of 10 ms allow about 5 s.
  for (int i = 0; i < 500 && !fsys::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The arguments must arrive in the order in which Run passed them, without the program's name.
  EXPECT_EQ(ReadFile(started), "-local\n" + local_ + "\n-server\n" + ts_.service->ApiUrl() + "\n");
  EXPECT_EQ(ReadFile(dir_ + "/larimowin"), kScript);
}

TEST_F(UpdateProgramTest, AMismatchedDownloadLeavesTheProgramAndRunsOn) {
  Offer(kScript, "another program");
  auto child = Run();
  ASSERT_TRUE(WaitForLog("check upgrade err= update checksum mismatch")) << Log();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both program files on a failure.
  EXPECT_TRUE(ReadFile(dir_ + "/larimowin") == original_);
  // -1 means that the time ran out without an exit, which here is the wanted result.
  EXPECT_EQ(child->Wait(std::chrono::milliseconds(300)), -1);  // still running
  EXPECT_FALSE(fsys::exists(dir_ + "/started"));
  child->Term();
  EXPECT_EQ(child->Wait(), 0) << child->Output();
  // Looked at again after the exit, as a restart could also have happened while the program was
  // ending.
  EXPECT_FALSE(fsys::exists(dir_ + "/started"));
}

TEST(SaveSession, WritesTheSessionProtected) {
  char tmpl[] = "/tmp/savesessXXXXXX";
  std::string dir = mkdtemp(tmpl);
  // Neither app nor tray is set: SaveSession needs only cfg, exeDir and dataDir.
  LarimoApp la;
  la.exeDir = dir;
  la.dataDir = dir + "/data";
  la.cfg.ServerAddr = "https://s.example:443";
  la.cfg.LocalAddr = ":8896";
  // Backslashes and quotes have to be escaped in the TOML text; reading the same value back below
  // shows that writer and reader agree.
  la.cfg.CacheDir = "C:\\cache \"x\"";
  la.cfg.DeviceId = "0A0B0C0D";
  la.SaveSession("secret-session-1");
  std::string text = ReadFile(dir + "/config.toml");
  EXPECT_EQ(text.find("secret-session-1"), std::string::npos) << text;
  // 0600, the mode that WriteFileAtomic promises, must still hold for the file after the rename.
  EXPECT_EQ(fsys::status(dir + "/config.toml").permissions() & fsys::perms::all,
            fsys::perms::owner_read | fsys::perms::owner_write);
  auto back = ReadConfigFile(dir + "/config.toml");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->CacheDir, "C:\\cache \"x\"");
  EXPECT_EQ(back->DeviceId, "0A0B0C0D");
  EXPECT_EQ(platform::Unprotect(la.dataDir, back->SessionId).value_or(""), "secret-session-1");
  EXPECT_TRUE(la.cfg.SessionId.empty());  // the effective record is not changed
  fsys::remove_all(dir);
}

// A save that a kill cut short leaves its temporary file; the next start removes it, and
// only it.
TEST(RemoveStaleTemps, RemovesWhatEndedProcessesLeft) {
  char tmpl[] = "/tmp/staletmpXXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string dead = "2147483646";  // above any pid_max: no such process
  // A file with this process's own id counts as left over: an ended process may have had the same
  // id, and no save is under way when the cleanup runs.
  const std::string own = std::to_string(getpid());
  // The parent lives as long as the test waits to be collected by it, so its id names a running
  // process other than this one.
  const std::string alive = std::to_string(getppid());
  // A file goes only if its name is exactly "config.toml.tmp" plus the id of a process that has
  // ended. The other rows each miss one condition: no digits, a letter after them, a number too
  // large for a process id, or a different name in front.
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"config.toml.tmp" + dead, true},      {"config.toml.tmp" + own, true},
      {"config.toml.tmp" + alive, false},    {"config.toml.tmp", false},
      {"config.toml.tmp12x", false},         {"config.toml", false},
      {"other.toml.tmp" + dead, false},      {"xconfig.toml.tmp" + dead, false},
      {"config.toml.tmp99999999999", false},  // no process id of that length
  };
  for (const Case& c : cases) std::ofstream(dir + "/" + c.name) << "x";
  fsys::create_directory(dir + "/config.toml.tmp1");
  RemoveStaleTemps(dir + "/config.toml");
  // Existence must be the opposite of `removed`, so one check covers both the files that go and
  // those that stay.
  for (const Case& c : cases) EXPECT_EQ(fsys::exists(dir + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fsys::is_directory(dir + "/config.toml.tmp1"));
  fsys::remove_all(dir);
}

TEST(ParseArgs, GoStyleFlags) {
  // For rows with an error text the server and local columns are not looked at, as the loop moves
  // on after comparing the message.
  struct Case {
    std::vector<std::string> args;
    std::string server, local, err;
  } cases[] = {
      {{}, kDefaultServer, kDefaultLocal, ""},
      {{"-local", ":1"}, kDefaultServer, ":1", ""},
      {{"--server=https://x"}, "https://x", kDefaultLocal, ""},
      {{"-local"}, "", "", "flag needs an argument: -local"},
      {{"-nope", "1"}, "", "", "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    auto p = ParseArgs(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->cfg.ServerAddr, c.server);
    EXPECT_EQ(p->cfg.LocalAddr, c.local);
  }
}

}  // namespace
}  // namespace larimo::larimowin
