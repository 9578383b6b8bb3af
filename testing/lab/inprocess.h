// Devices of one user in the test process: the stand-in service and N application objects,
// device i listening on 127.0.0.(i+1) and reporting that address as its local IPv4, each
// with its own data folder, logged in as the demo user and registered with the service, its
// root folders reported (so a device lists those logged in before it with their roots).
// For tests of what devices do to each other without starting programs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/appbase.h"
#include "testing/service/fixture.h"

namespace larimo::lab {

struct InProcessDevice {
  std::string deviceId;
  std::string ip;          // 127.0.0.(i+1)
  std::string listenAddr;  // ip:port of its local port
  std::string root;        // its data folder
  std::shared_ptr<app::AppBase> app;
};

struct InProcessOptions {
  int devices = 2;
  app::AppOptions appOptions;  // the log-in and tunnel functions are filled in
  service::ServiceOptions serviceOptions;
};

class InProcessLab {
 public:
  // Also lets peers name loopback addresses to each other (the process's settings).
  static Result<std::unique_ptr<InProcessLab>> Start(InProcessOptions opts = {});
  ~InProcessLab();
  InProcessLab(const InProcessLab&) = delete;
  InProcessLab& operator=(const InProcessLab&) = delete;

  service::TestService& Service() { return service_; }
  InProcessDevice& Device(size_t i) { return devices_.at(i); }
  size_t Size() const { return devices_.size(); }
  // The demo user's token (its UUID).
  const std::string& UserToken() const { return token_; }

 private:
  InProcessLab() = default;
  service::TestService service_;
  std::vector<InProcessDevice> devices_;
  std::string base_;
  std::string token_;
};

}  // namespace larimo::lab
