// The real program as a child process: copied into a temp folder (config.toml lives beside
// the executable), run with a temp HOME and without a browser opener on PATH.
#include "cmd/larimowin/larimowin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/net/tcp.h"
#include "cmd/larimowin/config.h"
#include "platform/secret.h"

namespace larimo::larimowin {
namespace {

namespace fsys = std::filesystem;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int FreePort() {
  auto l = net::ListenTCP("127.0.0.1:0");
  int port = l.ok() ? (*l)->Port() : 0;
  if (l.ok()) (*l)->Close();
  return port;
}

class Child {
 public:
  Child(const std::string& dir, const std::string& home, std::vector<std::string> args,
        std::vector<std::string> env = {})
      : out_(dir + "/out" + std::to_string(++count_)) {
    std::string exe = dir + "/larimowin";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> envs = {"HOME=" + home, "PATH=" + dir + "/nobin",
                                       "ASAN_OPTIONS=detect_leaks=0"};
      for (auto& e : env) envs.push_back(e);
      std::vector<char*> argv{exe.data()}, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  // True once the output holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      if (exited_ || Reap(false)) return Output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Output() const { return ReadFile(out_); }
  // The exit status (0..255), or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      if (Reap(false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_ ? status_ : -1;
  }
  void Term() { kill(pid_, SIGTERM); }
  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
  }

 private:
  bool Reap(bool block) {
    int st = 0;
    if (waitpid(pid_, &st, block ? 0 : WNOHANG) == pid_) {
      exited_ = true;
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

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/larimowinXXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    fsys::create_directories(home_);
    fsys::create_directories(dir_ + "/nobin");
    fsys::copy_file(LARIMOWIN_BINARY, dir_ + "/larimowin");
    fsys::permissions(dir_ + "/larimowin", fsys::perms::owner_all);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/config.toml") << text; }
  std::string Log() { return ReadFile(home_ + "/larimo/larimo.log"); }

  std::string dir_;
  std::string home_;
};

// Which settings the program runs with: the command line wins over config.toml, which wins
// over the defaults; the file's deviceId is never taken.
TEST_F(ProgramTest, ConfigurationMerge) {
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
    fsys::remove(home_ + "/larimo/larimo.log");
    Child child(dir_, home_, c.args, {"STTRACE=main"});
    ASSERT_TRUE(child.WaitFor("serving http://127.0.0.1:" + std::to_string(c.port) + "/"))
        << child.Output();
    std::string log = Log();
    EXPECT_NE(log.find("serverAddr = \"" + c.server + "\""), std::string::npos) << log;
    std::string cache = c.cacheDir.empty() ? home_ + "/larimo/cache" : c.cacheDir;
    EXPECT_NE(log.find("cacheDir = \"" + cache + "\""), std::string::npos) << log;
    EXPECT_EQ(log.find("FFFFFFFF"), std::string::npos) << log;
    EXPECT_TRUE(fsys::exists(cache + "/tmp") || fsys::exists(cache));
    EXPECT_EQ(fsys::status(home_ + "/larimo").permissions() & fsys::perms::all,
              fsys::perms::owner_all);
    EXPECT_EQ(fsys::status(home_ + "/larimo/devicedata/bolt.db").permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write);
    child.Term();
    EXPECT_EQ(child.Wait(), 0) << child.Output();
  }
}

TEST_F(ProgramTest, FatalStartErrors) {
  auto busy = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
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
  ASSERT_TRUE(first.WaitFor("serving")) << first.Output();
  auto t0 = std::chrono::steady_clock::now();
  Child second(dir_, home_, {"-local", l2}, {"LARIMO_BOLT_OPEN_TIMEOUT_MS=300"});
  EXPECT_EQ(second.Wait(), 156) << second.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_NE(Log().find("create boltdb failed, err= timeout"), std::string::npos) << Log();
  first.Term();
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace larimo::larimowin

namespace larimo::larimowin {
namespace {

// The saved session id never stands in config.toml in the clear, the file is the owner's
// alone, and the program reads its own protected form back.
TEST(SaveSession, WritesTheSessionProtected) {
  char tmpl[] = "/tmp/savesessXXXXXX";
  std::string dir = mkdtemp(tmpl);
  LarimoApp la;
  la.exeDir = dir;
  la.dataDir = dir + "/data";
  la.cfg.ServerAddr = "https://s.example:443";
  la.cfg.LocalAddr = ":8896";
  la.cfg.CacheDir = "C:\\cache \"x\"";
  la.cfg.DeviceId = "0A0B0C0D";
  la.SaveSession("secret-session-1");
  std::string text = ReadFile(dir + "/config.toml");
  EXPECT_EQ(text.find("secret-session-1"), std::string::npos) << text;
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

TEST(ParseArgs, GoStyleFlags) {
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
