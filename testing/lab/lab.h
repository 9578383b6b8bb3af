// The multi-process lab: the stand-in service in the test process and N larimowin
// processes, device i on 127.0.0.(i+1) with its own copy of the program (and so its own
// config.toml and service.toml), home and data folder, machine id, local port and the
// service's client certificate. Each is logged in as the demo user through its local HTTP
// API and waits until the service has its tunnel and its report of root folders; the second demo
// account may be granted a root on every device.
//
// Paths between devices are blocked with nftables rules on the loopback interface
// (BlockTcp), which needs root and the nft program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"
#include "testing/service/fixture.h"

namespace larimo::lab {

struct LabOptions {
  int devices = 2;
  std::string larimowin;  // the program to start
  // The service's message endpoint is named "larimo.test" in the server list, resolved by
  // the devices through the service's HTTP DNS endpoint; `deadDnsFirst` lists an endpoint
  // where nothing answers beside it.
  bool serviceByName = false;
  bool deadDnsFirst = false;
  // Every device logs in as the demo user.
  bool login = true;
  // When set, every device grants the second demo account this folder as root "shared".
  std::string shareRoot;
  // Network namespaces (testing/netlab): with `serviceNs` the service listens on `serviceIp`
  // inside it (its API over plain HTTP, as the throwaway certificate names loopback only),
  // and device i runs inside deviceNs[i] on deviceIps[i].
  std::string serviceNs;
  std::string serviceIp;
  std::vector<std::string> deviceNs;
  std::vector<std::string> deviceIps;
  // The service proves the addresses devices report by dialling them back (sensible only
  // where each device has a network of its own, as in the netlab).
  bool dialCheckAddr = false;
};

struct LabDevice {
  std::string deviceId;
  std::string ip;  // 127.0.0.(i+1), or the address given for its namespace
  std::string ns;  // its network namespace; empty: this process's
  int port = 0;
  std::string url;  // "http://ip:port"
  std::string dir;  // holds bin/, home/ and the machine id
  pid_t pid = -1;
  std::string sessionId;  // of the log-in, empty without one
};

class Lab {
 public:
  static Result<std::unique_ptr<Lab>> Start(LabOptions opts);
  // Ends the programs (SIGTERM, then SIGKILL) and the service; removes the folders.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  service::Service& Service() { return *service_.service; }
  LabDevice& Device(size_t i) { return devices_.at(i); }
  size_t Size() const { return devices_.size(); }
  const std::string& UserToken() const { return token_; }
  // The second demo account's token, granted a root when LabOptions::shareRoot is set.
  const std::string& SharedUserToken() const { return sharedToken_; }

  // Ends device i's program with SIGKILL, leaving its folders as they are.
  Status Kill(size_t i);
  // Starts device i's program again after Kill, with the same identity, address and
  // folders; logs it in again when it was logged in and waits for its new tunnel.
  Status Restart(size_t i);

  // Waits until every device reported its users' root folders to the service, then logs
  // device i in again (a new session id), so that its list of the user's devices carries
  // the other devices' roots.
  Status RefreshDeviceList(size_t i);

  // Logs device i in through its local HTTP API; gives the session id.
  Result<std::string> Login(size_t i, std::string_view phone, std::string_view password);
  // One request to device i's local HTTP API; gives (status, body).
  struct Answer {
    int status = 0;
    std::string body;
  };
  Result<Answer> Request(size_t i, std::string_view method, std::string_view path,
                         std::string_view body = "", std::string_view sessionId = "");
  // A connection to device i's local HTTP API, made as Request makes it, for a test that
  // streams a large answer itself.
  Result<net::ConnPtr> Dial(size_t i);
  // Later requests leave from this loopback address ("" for the kernel's choice, which is
  // 127.0.0.1, the same as the devices' own dials), so that a block can spare them
  // (BlockTcp's `except`).
  void RequestFrom(std::string ip) { requestFrom_ = std::move(ip); }

 private:
  Lab() = default;
  Status StartDevice(size_t i);
  // Starts the program of `d`, whose folders exist; sets its pid.
  Status Launch(LabDevice& d);

  LabOptions opts_;
  service::TestService service_;
  std::vector<LabDevice> devices_;
  std::string base_;
  std::string settings_;  // every device's service.toml
  std::string token_;
  std::string sharedToken_;
  std::string cookie_;  // Set-Cookie of the last answer
  std::string requestFrom_;
};

// Drops TCP packets to ip:port on the loopback interface while it lives.
class Blocked {
 public:
  ~Blocked();
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  friend Result<std::unique_ptr<Blocked>> BlockTcp(const std::string& ip, int port,
                                                   const std::string& except);
  Blocked() = default;
  std::string table_;
};

// Fails when nft is missing or not permitted (tests then skip, outside CI). Packets from
// the source address `except` pass (empty: none do).
Result<std::unique_ptr<Blocked>> BlockTcp(const std::string& ip, int port,
                                          const std::string& except = "");

// A loopback address that no device uses, for a test's own requests past a block.
inline constexpr const char* kTesterIp = "127.0.0.254";

// True when a test may not skip for a missing privilege or program (CI=true).
bool MustNotSkip();

}  // namespace larimo::lab
