// LarimoApp: the tray program, host of the application object. It answers the browser icon,
// the redirect page and the web application (the gateway sends it those paths and no
// others), keeps the tray menu, and its monitor task follows the application object's life.
#pragma once

#include <memory>
#include <string>

#include "api/services.h"
#include "app/appbase.h"
#include "cmd/larimowin/config.h"
#include "platform/tray.h"

namespace larimo::larimowin {

class LarimoApp final : public api::AppSuper {
 public:
  // api::AppSuper
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  bool ShowLocalDir() override { return true; }
  // The update host is a setting; the path is the tray program's.
  std::string UpgradeUrl() override;

  void OnTokenError();
  void OnDeviceChanged(const std::string& deviceId, bool);
  void OnUserMessage(const std::string& msgType);
  // Writes config.toml with the current settings and `sessionId` in protected form.
  void SaveSession(const std::string& sessionId);
  Status Close();
  Status setupNotifyWin();
  Status runWin();
  // The web application: "/web/..." fetched from the service under webBase through the
  // PC-wide HTTP cache (checked by hash), so that it loads without the service once
  // fetched. Paths with dot segments or backslashes answer 404.
  void forwardHandler(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<app::AppBase> app;
  ClientConfig cfg;
  std::string localPort;
  std::string localUrl;
  std::string webBase;  // the server URL followed by "/static/web/0.1.0"
  std::string exePath;
  std::string exeDir;
  std::string dataDir;
  // Shared so that a task finishing after Close can tell that the tray is gone.
  std::shared_ptr<platform::Tray> tray;
};

// The monitor: follows the bus and the server tunnel, keeps config.toml in step with
// log-ins and log-outs, and once the application object closes ends the tray loop.
void appMonitor(LarimoApp& la);

// Opens `url` in the browser. A failure costs only that click, so it is logged.
void OpenPage(const std::string& url);

}  // namespace larimo::larimowin
