// AppBase: the application core. One per process, built by NewAppBase and alive until the
// process ends. It owns every service, the four message routers and the HTTP router they
// fill, the local port (one TCP listener split between HTTP and the message protocol by
// sniffing), the two HTTP servers, the gateway that answers their requests (gateway.h says
// how a request gets there) and the server-tunnel creator.
//
// Services that arrive with later modules (user service, tunnel, transport, port mapping,
// transfers, sync) are attached through AppOptions; while one is missing, the operations
// that need it fail with the error of an unavailable service.
//
// Every operation is safe from any task. Fields set by NewAppBase are read without a lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/services.h"
#include "app/gateway.h"
#include "app/upgrade.h"
#include "base/context.h"
#include "base/task.h"
#include "conn/listeners.h"
#include "device/device_service.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/nat/nat.h"
#include "lib/sync/sync.h"
#include "message/job_records.h"
#include "message/user_records.h"
#include "msgrouter/router.h"
#include "transport/transport.h"
#include "utils/creator.h"
#include "utils/nat_mapping.h"

namespace larimo::quarnexrsync {
class RsyncTaskManager;
}  // namespace larimo::quarnexrsync

namespace larimo::app {

inline constexpr const char* kVersion = "0.2.57";
// First bytes of a connection or stream must arrive within this time.
inline constexpr Duration kSniffDeadline = std::chrono::seconds(10);
// How long a message connection of the local port waits for the server tunnel.
inline constexpr int kLocalNatPeerWait = 10;  // seconds
// Connections of the local port whose first bytes are awaited at once; further ones are
// closed at once.
inline constexpr size_t kMaxSniffingConns = 4096;
// Tasks of the local port that wait for connections at most; a task that has served its
// connection exits rather than wait as one more.
inline constexpr int kWaitingAcceptors = 4;
// Between the tries of a file transfer whose streams failed.
inline constexpr Duration kRsyncRetryPause = std::chrono::seconds(5);
// How long Close waits for the serving tasks and the requests in flight to end.
inline constexpr Duration kCloseWait = std::chrono::seconds(10);
// How long the announcing message of a sync stream to another device may take to write.
inline constexpr Duration kBisyncAnnounceTimeout = std::chrono::seconds(10);

class AppBase;

// Makes the server tunnel (the tunnel module's NewServerPeer).
using NewServerPeerFn = std::function<Result<std::shared_ptr<api::ServerPeer>>(
    AppBase& app, const std::string& peerAddr, const std::string& authCode,
    const std::string& deviceId, const std::string& fromUser, message::DeviceType type)>;

// Streams of one device-to-device multiplexer session served at once; the peer's further
// streams are refused (closed) until some end, and the session goes on.
inline constexpr int kMaxNatStreams = 256;

struct AppOptions {
  Duration sniffDeadline = kSniffDeadline;
  Duration rsyncRetryPause = kRsyncRetryPause;
  // Between the transfer task manager's speed samples; zero keeps the manager's own.
  Duration rsyncSpeedTick{};
  int maxNatStreams = kMaxNatStreams;
  int localNatPeerWait = kLocalNatPeerWait;
  size_t maxSniffingConns = kMaxSniffingConns;
  // Of both HTTP servers (the local port's and that of other devices' streams).
  http::Limits httpLimits;
  std::function<std::shared_ptr<api::UserService>(AppBase&)> newUserService;
  NewServerPeerFn newServerPeer;
  device::ServiceOptions deviceOptions;
  // The port mapping's limits, and gateway providers in place of UPnP and NAT-PMP (tests).
  nat::Timing natTiming;
  std::optional<std::vector<nat::DiscoverFunc>> natProviders;
  transport::TransportOptions transportOptions;
  UpgradeOptions upgrade;
};

class AppBase final : public api::App,
                      public transport::TransportApp,
                      public std::enable_shared_from_this<AppBase> {
 public:
  AppBase() = default;
  AppBase(const AppBase&) = delete;
  AppBase& operator=(const AppBase&) = delete;

  // api::App
  std::string ApiAddr() override { return apiAddr_; }
  message::ProductChannel Channel() override { return channel_; }
  Status Close() override;
  std::string DeviceId() override { return deviceId_; }
  message::DeviceType GetDeviceType() override { return deviceType_; }
  const Signal& DieChannel() override { return *dieCh_; }
  std::shared_ptr<api::DeviceService> GetDeviceService() override { return deviceService_; }
  std::shared_ptr<http::CurlClient> GetHttpClient() override { return httpClient_; }
  std::shared_ptr<http::Router> GetHttpRouter() override { return httpRouter_; }
  Status GetLocalNetInfo(message::NetInfo* info) override;
  std::shared_ptr<msgrouter::MsgRouter> GetMsgRouter() override { return msgRouter_; }
  std::shared_ptr<msgrouter::MuxRouter> GetPeerRouter() override { return peerRouter_; }
  std::string GetRootDir() override { return rootDir_; }
  Result<std::shared_ptr<api::ServerPeer>> GetServerPeer(int seconds) override;
  std::shared_ptr<msgrouter::MuxRouter> GetSystemRouter() override { return systemRouter_; }
  std::shared_ptr<api::Transport> GetTransport() override { return transport_; }
  Result<UserKey> GetUserKey(std::string_view userToken) override;
  std::shared_ptr<api::UserService> GetUserService() override { return userService_; }
  std::string GetVersion() override { return kVersion; }
  bool IsClosed() override { return dieCh_->IsSet(); }
  void OnMapping(const std::string& protocol, const std::string& ip, int port,
                 api::MappingChangeSubscriber subscriber) override;
  Result<net::ConnPtr> P2POverTcpServer(std::string_view userToken, std::string_view deviceId,
                                        message::DeviceType type,
                                        const message::Message& msg) override;
  std::string PeerAddr() override;
  peer::Config PeerConfig() override;
  Status ResetServerPeer() override;
  Result<std::vector<models::FileJobKey>> Rsync(const ContextPtr& ctx,
                                                const api::RsyncRequest& req) override;
  Status ServeNatConn(const ContextPtr& ctx, net::ConnPtr conn,
                      std::shared_ptr<const plexon::Config> config, bool flag) override;
  Status TlsRequest(const message::Message& header, const message::MessageBody& request,
                    message::MessageBody* response) override;
  std::shared_ptr<api::TunnelApi> GetTunnelApi() override;
  // The transfer task manager, made with the object and stopped by Close.
  std::shared_ptr<quarnexrsync::RsyncTaskManager> GetRsyncTaskManager() {
    return rsyncTaskManager_;
  }

  // TransportApp, beyond App.
  Result<message::FetchForwarderResponse> FetchForwarders(
      std::string_view userToken, const message::FetchForwarderRequest& request) override;
  std::shared_ptr<msgrouter::MuxRouter> GetP2PRouter() override { return p2pRouter_; }
  // Sniffs one device-to-device stream and hands it to the HTTP server for remote requests
  // or, as a length-prefixed message, to the device-to-device router. Takes `conn` over.
  void ServeNatStream(const ContextPtr& ctx, net::ConnPtr conn, bool flag) override;
  bool Wifi() override;

  // Beyond App.
  // The transport this object made.
  std::shared_ptr<transport::Transport> DeviceTransport() { return transport_; }
  // The two-way sync service; null when it could not be made at start.
  std::shared_ptr<api::BisyncService> GetBisyncService() { return bisyncService_; }
  std::shared_ptr<utils::Creator> PeerCreator() { return peerCreator_; }
  const std::string& ServerAddr() const { return serverAddr_; }
  // The tray program's local-directory switch, read once at start.
  bool ShowLocalDir() const { return showLocalDir_; }
  Status RestartListener();
  void CloseListener();
  void markRestart();
  bool ShouldRestart();
  // Self-update (upgrade.cpp). TryUpgrade runs at most one doUpdate per kUpgradeInterval,
  // on the calling task, and always answers ErrIgnoreUpgrade.
  Status TryUpgrade();
  struct NewVersion {
    std::string version;        // as the manifest writes it
    std::vector<uint8_t> hash;  // SHA-256 of the program
  };
  // The offered version when it is newer than this one; else ErrNoNeedUpdate or the failure.
  Result<NewVersion> CheckVersion();
  // Fetches, verifies and swaps in the newer program, then (after the random wait, unless
  // the application was closed meanwhile) asks for a restart and closes the application.
  Status doUpdate();
  void SetWifi(bool on);
  // The address the local port listens on ("[::]:8896").
  std::string ListenAddr();

  friend Result<std::shared_ptr<AppBase>> NewAppBase(
      ContextPtr ctx, std::shared_ptr<api::AppSuper> host, std::string rootDir, std::string apiAddr,
      std::string serverAddr, std::string deviceId, std::string serial, message::DeviceType type,
      message::ProductChannel channel, AppOptions opts);

 private:
  // Accepts on `l` until it closes, each connection served by the task that accepted it.
  void startServeMain(net::ListenerPtr l);
  // `waiting`: the listener's tasks that are accepting rather than serving.
  void serveMain(const net::ListenerPtr& l, const std::shared_ptr<std::atomic<int>>& waiting);
  void serveMainConn(net::ConnPtr c);
  // Serves `l` until it closes; an end before the application closes is logged.
  void serveHttp(http::Server& server, net::ListenerPtr l);

  void serveLocalNatConn(ContextPtr ctx, std::shared_ptr<api::ServerPeer> peer, net::ConnPtr c);
  void servePeer(ContextPtr ctx, std::shared_ptr<api::ServerPeer> peer);
  Result<std::shared_ptr<utils::CreatorObject>> createPeer();
  // Transfer starts (task.cpp).
  Result<models::FileJobKey> rsyncAny(const ContextPtr& ctx, const std::string& source,
                                      const std::string& destDevice, const std::string& destRoot,
                                      const std::string& target, const std::string& action,
                                      const std::string& userToken,
                                      const message::UserDevice& device, bool wait);
  Status runFileJob(const std::string& source, const std::string& dest, const std::string& action,
                    const message::JobInfo& info);
  // Makes the sync service and registers its routes (bisync.cpp).
  void bisyncInit();
  // Starts a task that Close waits for; it lets go of what it captured before it counts as
  // ended.
  void spawn(std::string name, std::function<void()> fn);

  std::shared_ptr<sync::RWMutex> mu_;
  std::shared_ptr<utils::NatMapping> natMapping_;  // set once at creation
  std::string rootDir_;
  std::string apiAddr_;
  std::string serverAddr_;
  std::string peerAddr_;  // guarded by mu_
  std::string deviceId_;
  std::string serial_;
  message::DeviceType deviceType_ = message::DeviceTypeUser;
  message::ProductChannel channel_;
  bool wifi_ = true;          // guarded by mu_
  bool restartFlag_ = false;  // guarded by mu_
  bool showLocalDir_ = false;
  std::string upgradeUrl_;
  std::string exePath_;  // the running executable as resolved at start-up
  std::mutex upgradeMu_;
  bool upgradeTried_ = false;    // guarded by upgradeMu_
  MonoTime checkUpgradeTime_{};  // guarded by upgradeMu_: when the last attempt began
  AppOptions opts_;
  std::shared_ptr<http::CurlClient> httpClient_;
  std::unique_ptr<http::Server> pubHttpServer_;
  std::unique_ptr<http::Server> natHttpServer_;
  std::shared_ptr<utils::Creator> peerCreator_;
  std::shared_ptr<utils::CreatorOwner> owner_;
  std::shared_ptr<msgrouter::MuxRouter> peerRouter_;
  std::shared_ptr<msgrouter::MuxRouter> systemRouter_;
  std::shared_ptr<http::Router> httpRouter_;
  std::shared_ptr<Gateway> gateway_;
  std::shared_ptr<msgrouter::MsgRouter> msgRouter_;
  std::shared_ptr<quarnexrsync::RsyncTaskManager> rsyncTaskManager_;
  std::shared_ptr<msgrouter::MuxRouter> p2pRouter_;
  std::shared_ptr<conn::ClosedListener> apiListener_;  // guarded by mu_
  std::shared_ptr<conn::MuxListener> pubHttpListener_;
  std::shared_ptr<conn::MuxListener> natHttpListener_;
  std::shared_ptr<api::UserService> userService_;
  std::shared_ptr<api::TunnelApi> tunnelApi_;  // guarded by mu_
  std::shared_ptr<api::DeviceService> deviceService_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<api::BisyncService> bisyncService_;
  ContextPtr ctx_;
  CancelFunc cancelFn_;
  std::shared_ptr<Signal> dieCh_ = std::make_shared<Signal>();
  std::shared_ptr<WaitGroup> tasks_ = std::make_shared<WaitGroup>();
  std::mutex sniffMu_;
  std::set<net::ConnPtr> sniffing_;  // guarded by sniffMu_: awaiting their first bytes
};

// Builds the application object and starts its serving tasks. `host` answers every HTTP
// request first (it must outlive the object's use); `ctx` may be null. Fails only when the
// local port cannot be opened, with the listener's error.
Result<std::shared_ptr<AppBase>> NewAppBase(ContextPtr ctx, std::shared_ptr<api::AppSuper> host,
                                            std::string rootDir, std::string apiAddr,
                                            std::string serverAddr, std::string deviceId,
                                            std::string serial, message::DeviceType type,
                                            message::ProductChannel channel, AppOptions opts = {});

}  // namespace larimo::app
