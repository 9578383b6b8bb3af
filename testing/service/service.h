// A stand-in for the service's servers, on loopback: the HTTP API routes the client calls
// (server list, every log-in kind, device binding and renaming, the pass-through routes,
// avatars, banner and version check), the TLS message endpoint with mutual TLS (which also
// takes the tunnel registrations), the relay at the users' address, and a small web
// application under "/static/web/0.1.0", and the update location (kUpdatePath followed by
// ".386.json" for the manifest and ".386" for the program). Accounts come from the options (or a
// JSON file). Runs in-process for tests, or as the program larimo-service.
//
// Every operation is safe from any task; the servers run on their own tasks until Close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "lib/http/header.h"
#include "message/transport.h"
#include "testing/service/tunnel.h"

namespace larimo::service {

// Path of the update files below the update host.
inline constexpr const char* kUpdatePath = "/binary/QuarnexLatest/larimowin";

struct Account {
  std::string phone;
  std::string password;
  int32_t uid = 0;
  std::string uuid;
  std::string nickName;
  // The code a WeChat or Apple log-in presents for this account; empty: none.
  std::string wechatCode;
};

// Reads accounts from a JSON array of objects with the keys of Account.
Result<std::vector<Account>> LoadAccounts(const std::string& path);

struct ServiceOptions {
  // "host:port" of the HTTP API and of the TLS message endpoint; port 0 picks one.
  std::string apiListen = "127.0.0.1:0";
  std::string tlsListen = "127.0.0.1:0";
  // "host:port" of the relay that the users' `userAddr` names.
  std::string relayListen = "127.0.0.1:0";
  // The API over TLS (certFile/keyFile) when set, plain HTTP otherwise.
  bool https = true;
  // The servers' certificate and key, and the CA that client certificates of the message
  // endpoint must chain to.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  // Host the API's base URL names; the address's IP when empty.
  std::string apiHost;
  // Host the server list's message endpoint address names (clients resolve it through
  // HTTP DNS); the address's IP when empty.
  std::string peerHost;
  std::vector<Account> accounts;
  // The SMS code that registration and password reset accept.
  std::string smsCode = "000000";
  // The status the forwarder list answers with, and its forwarders ("host:port").
  std::string forwardersStatus = "OK";
  std::vector<std::string> forwarders;
  // "host:port" of the HTTP DNS endpoint (plain HTTP, "GET /d?dn=<name>"), and the answer
  // body for each name; other names get an empty body.
  std::string dnsListen = "127.0.0.1:0";
  std::map<std::string, std::string> dnsNames = {{"larimo.test", "127.0.0.1"}};
  // "host:port" of the download host (plain HTTP on loopback): the update location, as
  // the operator serves it apart from the API.
  std::string downloadListen = "127.0.0.1:0";
  // Whether "/device/checkAddr" dials the reported address back. Off, every check fails:
  // devices sharing one machine would otherwise prove an "external" port that is their
  // LAN address again, and race a public path beside the LAN one.
  bool dialCheckAddr = false;
  // Whether a user device is told its granted users on its tunnel right after registering
  // (it then reports its users' root folders, which the device list carries from then on).
  bool announceUsers = true;
  // How many of the latest requests Requests() keeps: a load of many requests must not
  // grow the service's memory without end.
  size_t maxSeenRequests = 10000;
};

// One request the API received, for tests.
struct SeenRequest {
  std::string method;
  std::string path;
  http::Header header;
  std::string body;
};

class Service {
 public:
  virtual ~Service() = default;
  // Base address of the HTTP API ("https://127.0.0.1:port"), also the server list's
  // tunnelAddr.
  virtual std::string ApiUrl() const = 0;
  // "host:port" of the TLS message endpoint, the server list's peerAddr.
  virtual std::string PeerAddr() const = 0;
  // Ends a session at the service: later requests with it are refused.
  virtual void ExpireSession(const std::string& sessionId) = 0;
  // Sessions the service accepts now.
  virtual std::vector<std::string> LiveSessions() const = 0;
  // The requests the API received, the latest maxSeenRequests of them, oldest first.
  virtual std::vector<SeenRequest> Requests() const = 0;
  // Messages (path) the TLS endpoint served.
  virtual std::vector<std::string> TlsPaths() const = 0;
  // Waits until the TLS endpoint has served `count` messages with this path in all.
  virtual bool WaitTlsPath(const std::string& path, size_t count, Duration limit) const = 0;
  // Each address check ("/device/checkAddr") so far, in order: the address a device
  // reported and the status the service answered.
  struct AddrCheck {
    std::string deviceId;
    std::string addr;
    std::string status;
  };
  virtual std::vector<AddrCheck> AddrChecks() const = 0;
  // Grants the account `uuid` the folder `absPath` of the device as root `rootName`, from
  // the device's next registration on.
  virtual void ShareDevice(const std::string& deviceId, const std::string& uuid,
                           const std::string& rootName, const std::string& absPath) = 0;
  // "ip:port" of the HTTP DNS endpoint, and the names it was asked for.
  virtual std::string DnsAddr() const = 0;
  virtual std::vector<std::string> DnsQuestions() const = 0;
  // The tunnel server and relay; registrations arrive on the TLS endpoint.
  virtual std::shared_ptr<TunnelServer> Tunnel() const = 0;
  // Base URL of the download host ("http://ip:port"); the API serves the same paths too.
  virtual std::string DownloadUrl() const = 0;
  // What the forwarder list answers from now on, in place of the options' list.
  virtual void SetForwarders(std::string status, std::vector<message::ForwarderInfo> list) = 0;
  // What the update location serves from now on; an empty manifest answers 404 for both.
  virtual void OfferUpdate(std::string manifest, std::string program) = 0;
  virtual void Close() = 0;
};

Result<std::unique_ptr<Service>> StartService(ServiceOptions options);

}  // namespace larimo::service
