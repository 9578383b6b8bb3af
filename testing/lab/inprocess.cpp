/*
 * Brings up a service and a row of application objects inside the test process, and takes them
 * down again in a fixed order. Start launches the service first, because each application object
 * is given its URL, then creates, logs in and awaits the devices one at a time, so a later device
 * logs in after the earlier ones are registered. The lab owns the service, the devices and one
 * temporary folder, and its destructor also cleans up after a Start that returned early.
 */
#include "testing/lab/inprocess.h"

#include <filesystem>

#include "base/net/addr.h"
#include "base/task.h"
#include "device/server_peer.h"
#include "platform/settings/settings.h"
#include "testing/temp_dir.h"
#include "user/user.h"

namespace larimo::lab {
namespace {
constexpr Duration kOnlineWait = std::chrono::seconds(30);
}

Result<std::unique_ptr<InProcessLab>> InProcessLab::Start(InProcessOptions opts) {
  std::unique_ptr<InProcessLab> lab(new InProcessLab());
  LARIMO_ASSIGN_OR_RETURN(lab->service_, service::StartTestService(opts.serviceOptions));
  // Settings belong to the whole process, so they are read, changed in one field and written back;
  // this precedes the first application object.
  platform::Settings s = platform::GetSettings();
  s.allowLoopbackPeers = true;
  platform::SetSettings(s);
  char tmpl[] = "/tmp/larimo-labXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Errorf("mkdtemp: {}", std::strerror(errno));
  lab->base_ = std::filesystem::canonical(tmpl).string();
  testutil::RemoveFirstAppFolderAtExit(lab->base_);
  lab->token_ = service::DemoAccounts()[0].uuid;
  for (int i = 0; i < opts.devices; ++i) {
    InProcessDevice d;
    d.ip = "127.0.0." + std::to_string(i + 1);
    d.deviceId = "LABDEV" + std::to_string(i + 1);
    d.root = lab->base_ + "/" + d.deviceId;
    app::AppOptions o = opts.appOptions;
    o.newUserService = [](app::AppBase& a) -> std::shared_ptr<api::UserService> {
      return user::NewService(&a);
    };
    o.newServerPeer = [](app::AppBase& a, const std::string& addr, const std::string& code,
                         const std::string& id, const std::string& from, message::DeviceType type) {
      return device::NewServerPeer(a, addr, code, id, from, type);
    };
    o.deviceOptions.localIpv4 = d.ip;
    // Port 0 lets the kernel choose, so the real address is known only from ListenAddr()
    // afterwards.
    LARIMO_ASSIGN_OR_RETURN(d.app,
                            app::NewAppBase(nullptr, nullptr, d.root + "/data", d.ip + ":0",
                                            lab->service_.service->ApiUrl(), d.deviceId, "",
                                            message::DeviceTypeUser, message::ProductChannel{}, o));
    d.listenAddr = d.app->ListenAddr();
    // Stored before the log-in: if a later step returns an error, the destructor still finds this
    // application and closes it.
    lab->devices_.push_back(d);
    d.app->GetDeviceService()->SetCache(d.root + "/cache");
    LARIMO_RETURN_IF_ERROR(
        d.app->GetUserService()->PhoneLogin(service::kDemoPhone, service::kDemoPassword, true));
    if (!lab->service_.service->Tunnel()->WaitOnline(d.deviceId, 1, kOnlineWait)) {
      return Errorf("device {} did not register", d.deviceId);
    }
    // Devices logged in later list this one with the root folders it reports.
    if (opts.serviceOptions.announceUsers &&
        !lab->service_.service->Tunnel()->WaitReported(d.deviceId, 1, kOnlineWait)) {
      return Errorf("device {} did not report its roots", d.deviceId);
    }
  }
  return lab;
}

InProcessLab::~InProcessLab() {
  // The service first, then the application objects, whose links end with them, so that
  // no session task outlives them.
  if (service_.service) service_.service->Close();
  for (auto& d : devices_) (void)d.app->Close();
  WaitTasksGone("device.session", kOnlineWait);
  // Drops the lab's own references to the applications, once the session tasks have been waited
  // for.
  devices_.clear();
  WaitTasksGone("transport.", kOnlineWait);
  if (!base_.empty()) std::filesystem::remove_all(base_);
}

}  // namespace larimo::lab
