// The tray program: start-up, the user-interface loop, shut-down and restart.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/appbase.h"
#include "app/rotating_log.h"
#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "cmd/larimowin/config.h"
#include "cmd/larimowin/larimowin.h"
#include "device/server_peer.h"
#include "lib/deviceid/deviceid.h"
#include "lib/httpdns/httpdns.h"
#include "lib/logger/logger.h"
#include "ostrel/pkg/session/controller.h"
#include "platform/hosts.h"
#include "platform/machine_id.h"
#include "platform/secret.h"
#include "platform/settings/settings.h"
#include "platform/tray.h"
#include "user/user.h"

namespace larimo::larimowin {
namespace {

const logger::Logger& MainLog() {
  static const logger::Logger l = logger::Facility("main", "device logging");
  return l;
}

// Ends the process at once with status -1 after showing the text.
[[noreturn]] void fatal(const std::string& text) {
  platform::MessageBox("Larimo云", text);
  std::_Exit(-1);
}

// Tests shorten the wait for the device database's lock (milliseconds).
// The pause between a self-update's swap and the restart; LARIMO_UPDATE_WAIT_MS fixes it
// (tests of the whole program), else the random wait applies.
void UpdateWait(app::UpgradeOptions* o) {
  const char* v = std::getenv("LARIMO_UPDATE_WAIT_MS");
  if (v == nullptr || *v == '\0') return;
  o->waitBase = std::chrono::milliseconds(std::atoll(v));
  o->waitSpreadS = 0;
}

Duration BoltOpenTimeout() {
  const char* v = std::getenv("LARIMO_BOLT_OPEN_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return device::kBoltOpenTimeout;
  return std::chrono::milliseconds(std::atoll(v));
}

// The wait of the sync sessions before they dial a lost side again; LARIMO_SYNC_RECONNECT_MS
// shortens it for tests of the whole program.
void SyncReconnectWait() {
  const char* v = std::getenv("LARIMO_SYNC_RECONNECT_MS");
  if (v == nullptr || *v == '\0') return;
  ostrel::session::ControllerTimes().reconnectWait = std::chrono::milliseconds(std::atoll(v));
}

// The transfer task manager's speed samples; LARIMO_TASK_TICK_MS lets tests of the whole
// program see speeds of copies shorter than the usual interval.
Duration RsyncSpeedTick() {
  const char* v = std::getenv("LARIMO_TASK_TICK_MS");
  if (v == nullptr || *v == '\0') return Duration::zero();
  return std::chrono::milliseconds(std::atoll(v));
}

struct Start {
  ClientConfig cfg;
  std::string exePath;
  std::string exeDir;
};

Start flagParse(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "larimowin";
  auto parsed = ParseArgs(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message().c_str(), Usage(program).c_str());
    std::exit(2);
  }
  if (parsed->help) {
    std::fprintf(stderr, "%s", Usage(program).c_str());
    std::exit(0);
  }
  // Several devices on one machine (tests, the lab) each read their own machine id.
  const char* idFile = std::getenv("LARIMO_MACHINE_ID_FILE");
  deviceid::Sources sources{
      platform::MachineId(idFile ? idFile : platform::kMachineIdPath).value_or("")};
  parsed->cfg.DeviceId = deviceid::GetDeviceId("winclient", true, sources);
  Start s;
  auto exe = ExecutablePath();
  if (!exe.ok()) fatal("get binary path failed");
  s.exePath = *exe;
  s.exeDir = std::filesystem::path(*exe).parent_path().string();
  RemoveStaleTemps(s.exeDir + "/" + kConfigFile);
  auto file = ReadConfigFile(s.exeDir + "/" + kConfigFile);
  if (!file.ok()) {
    s.cfg = parsed->cfg;
    return s;
  }
  s.cfg = MergeConfig(*parsed, *file);
  s.cfg.DeviceId = parsed->cfg.DeviceId;
  return s;
}

bool mainInner(int argc, char** argv) {
  Start start = flagParse(argc, argv);
  auto home = HomeDir();
  if (!home.ok()) fatal("获取程序目录失败:" + home.error().message());
  std::string dataDir = *home + "/larimo";
  auto hp = net::SplitHostPort(start.cfg.LocalAddr);
  if (!hp.ok()) fatal("localAddr err=" + hp.error().message());
  std::string port = std::to_string(hp->port);

  {
    // The data folder holds credentials and the device database: owner only.
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    std::filesystem::permissions(dataDir, std::filesystem::perms::owner_all, ec);
  }
  auto log = std::make_shared<app::RotatingLog>(app::RotatingLogOptions{dataDir + "/larimo.log"});
  logger::Switch(log);

  // A saved session that does not open here (another user, another PC) counts as none.
  if (!start.cfg.SessionId.empty()) {
    auto plain = platform::Unprotect(dataDir, start.cfg.SessionId);
    start.cfg.SessionId = plain.ok() ? *plain : "";
  }

  message::ProductChannel channel;
  channel.Channel = "official";
  channel.Platform = "windows";
  channel.VersionName = app::kVersion;
  channel.SdkVersion = app::kVersion;
  channel.DeviceLocale = "zh_CN";

  auto la = std::make_shared<LarimoApp>();
  la->cfg = start.cfg;
  la->localPort = port;
  la->localUrl = "http://127.0.0.1:" + port;
  la->exePath = start.exePath;
  la->exeDir = start.exeDir;
  la->dataDir = dataDir;
  if (la->cfg.CacheDir.empty()) la->cfg.CacheDir = dataDir + "/cache";
  std::string web = la->cfg.ServerAddr + "/static/web/0.1.0";
  if (web.find("://") == std::string::npos && web.rfind("/", 0) != 0) {
    // A bare host:port is taken as plain HTTP, as the application object does.
    web = "http://" + web;
  }
  la->webBase = web;

  {
    // The service's host names: the hosts file first, then the deployment's HTTP DNS.
    httpdns::Config dns;
    dns.endpoints = platform::GetSettings().httpDnsEndpoints;
    dns.hosts = platform::ReadHostsFile();
    httpdns::Init(std::move(dns));
  }

  app::AppOptions opts;
  opts.deviceOptions.boltOpenTimeout = BoltOpenTimeout();
  opts.rsyncSpeedTick = RsyncSpeedTick();
  opts.upgrade.exePath = start.exePath;
  UpdateWait(&opts.upgrade);
  SyncReconnectWait();
  // Several devices on one machine (tests, the lab) each report their own loopback address.
  if (const char* ip = std::getenv("LARIMO_LOCAL_IPV4")) opts.deviceOptions.localIpv4 = ip;
  opts.newUserService = [](app::AppBase& a) -> std::shared_ptr<api::UserService> {
    return user::NewService(&a);
  };
  opts.newServerPeer = [](app::AppBase& a, const std::string& addr, const std::string& authCode,
                          const std::string& deviceId, const std::string& fromUser,
                          message::DeviceType type) {
    return device::NewServerPeer(a, addr, authCode, deviceId, fromUser, type);
  };
  auto a = app::NewAppBase(nullptr, la, dataDir, la->cfg.LocalAddr, la->cfg.ServerAddr,
                           la->cfg.DeviceId, "", message::DeviceTypeUser, channel, opts);
  if (!a.ok()) fatal("create app failed, err=" + a.error().message());
  la->app = *a;
  // The port actually bound: the one asked for, or the kernel's pick for port 0.
  if (auto bound = net::SplitHostPort(la->app->ListenAddr()); bound.ok() && bound->port != 0) {
    la->localPort = std::to_string(bound->port);
    la->localUrl = "http://127.0.0.1:" + la->localPort;
  }
  la->app->GetDeviceService()->SetCache(la->cfg.CacheDir);
  {
    ClientConfig shown = la->cfg;
    shown.SessionId.clear();
    MainLog().Debugf("cfg=\n{}", EncodeConfig(shown));
  }
  std::printf("larimowin %s serving %s/ (data in %s)\n", app::kVersion, la->localUrl.c_str(),
              dataDir.c_str());
  std::fflush(stdout);
  if (!la->cfg.SessionId.empty()) {
    // The saved session is this PC's own: only this program writes config.toml.
    if (auto us = std::dynamic_pointer_cast<user::userService>(la->app->GetUserService())) {
      Go("main.sessionLogin", [us, id = la->cfg.SessionId] {
        (void)us->SessionLoginFrom("", id, false, user::Origin::kThisPC);
      });
    }
  } else {
    Go("main.openurl", [url = la->localUrl] { OpenPage(url); });
  }
  Go("main.monitor", [la] { appMonitor(*la); });
  if (la->setupNotifyWin().ok()) {
    if (auto st = la->runWin(); !st) MainLog().Warnln("tray failed, err=", st.error());
  }
  bool restart = la->app->ShouldRestart();
  // Closed already when the application ended itself.
  la->Close().IgnoreError();
  WaitTasksGone("main.monitor", std::chrono::seconds(5));
  log->Close().IgnoreError();  // never fails
  return restart;
}

void startMain(int argc, char** argv) {
  // Resolved now: after a self-update swapped the program, /proc/self/exe names the
  // deleted old file.
  auto exe = ExecutablePath();
  bool restart = mainInner(argc, argv);
  if (!restart) return;
  if (!exe.ok()) return;
  if (::fork() == 0) {
    ::execv(exe->c_str(), argv);
    std::_Exit(0);
  }
}

}  // namespace
}  // namespace larimo::larimowin

int main(int argc, char** argv) {
  larimo::platform::CatchQuitSignals();
  // Many connections at once are what fails without it, each with its own error.
  if (auto st = larimo::net::RaiseOpenFileLimit(); !st) {
    larimo::logger::Default().Warnln("raise open file limit failed, err=", st.error());
  }

  larimo::larimowin::startMain(argc, argv);
  std::fflush(stdout);
  std::_Exit(0);
}
