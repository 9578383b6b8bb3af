// A live application object on loopback for tests of the local port and its routes: a
// fresh temporary folder (data under "data", the cache under "cache"), a host that answers
// the redirect page, and a client that sends each request on a connection of its own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/appbase.h"
#include "lib/http/header.h"

namespace larimo::apphost {

// The host as the tray program is to the gateway: "/" answers "redirect page", its other
// paths are not found; local folders are shown.
class TestHost final : public api::AppSuper {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  bool ShowLocalDir() override { return true; }
  std::string UpgradeUrl() override { return "https://example.invalid/up"; }
};

struct Reply {
  int status = 0;  // 0 when no answer came; `body` then holds the error
  http::Header header;
  std::string body;
};

class AppHost {
 public:
  AppHost() = default;
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;
  // Closes the application object and removes the folder.
  ~AppHost();

  // Starts an application object for `deviceId` listening on 127.0.0.1 (an ephemeral
  // port), talking to the service at `serverAddr`.
  Status Start(const std::string& deviceId, const std::string& serverAddr,
               app::AppOptions opts = {});

  // One request over a new connection; the answer's body is read whole (up to 1 MiB).
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::map<std::string, std::string>& headers = {}) const;

  std::string root;  // the temporary folder, canonical
  std::string addr;  // "127.0.0.1:port" of the local port
  std::shared_ptr<TestHost> host;
  std::shared_ptr<app::AppBase> app;
};

}  // namespace larimo::apphost
