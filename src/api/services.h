// The application-level interfaces through which the services meet: each service holds
// the App it was given and reaches the others through it. Every operation may be called
// from several tasks at once; each implementation guards its own state.
//
// Records of other modules are named by forward declarations and handed around by shared
// pointer; the settings records App itself makes are defined beside it (mux_config.h,
// peer_config.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/files.h"
#include "api/mux_config.h"
#include "api/peer_config.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "lib/http/client.h"
#include "lib/http/curl_client.h"
#include "lib/http/router.h"
#include "message/message_body.h"
#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"
#include "models/bisync_records.h"
#include "models/device_records.h"

namespace larimo::message {
class UserDevice;
class User;
class LoginResult;
class UserPhoneLoginResponse;
class TransportPeerInfo;
class TransportClientInfo;
}  // namespace larimo::message
namespace larimo::msgrouter {
class MsgRouter;
class MuxRouter;
class Params;
}  // namespace larimo::msgrouter
namespace larimo::nat {
class Mapping;
struct Address;
}  // namespace larimo::nat

namespace larimo::api {

using UserDevicePtr = std::shared_ptr<message::UserDevice>;
using LoginResultPtr = std::shared_ptr<message::LoginResult>;
using PhoneLoginPtr = std::shared_ptr<message::UserPhoneLoginResponse>;

// Called with the mapping, the external addresses added and those removed.
using MappingChangeSubscriber =
    std::function<void(const std::shared_ptr<nat::Mapping>&, const std::vector<nat::Address>&,
                       const std::vector<nat::Address>&)>;

class DeviceService;
class UserService;
class ServerPeer;
class Transport;
class TunnelApi;

// One file transfer request of App::Rsync.
struct RsyncRequest {
  std::vector<std::string> sources;  // virtual paths
  std::string destination;           // virtual folder path
  std::string singleFileName;
  std::string action;  // "copy" or "move"
  std::string userToken;
  bool wait = false;
};

// The application object as the services see it.
class App {
 public:
  virtual ~App() = default;
  virtual std::string ApiAddr() = 0;
  virtual message::ProductChannel Channel() = 0;
  // A second call returns ErrDie and does nothing.
  virtual Status Close() = 0;
  virtual std::string DeviceId() = 0;
  virtual message::DeviceType GetDeviceType() = 0;
  // Set by Close.
  virtual const Signal& DieChannel() = 0;
  virtual std::shared_ptr<DeviceService> GetDeviceService() = 0;
  virtual std::shared_ptr<http::CurlClient> GetHttpClient() = 0;
  virtual std::shared_ptr<http::Router> GetHttpRouter() = 0;
  virtual Status GetLocalNetInfo(message::NetInfo* info) = 0;
  virtual std::shared_ptr<msgrouter::MsgRouter> GetMsgRouter() = 0;
  virtual std::shared_ptr<msgrouter::MuxRouter> GetPeerRouter() = 0;
  virtual std::string GetRootDir() = 0;
  // Waits up to `seconds` for a live tunnel; 0 fails at once with "not ready".
  virtual Result<std::shared_ptr<ServerPeer>> GetServerPeer(int seconds) = 0;
  virtual std::shared_ptr<msgrouter::MuxRouter> GetSystemRouter() = 0;
  virtual std::shared_ptr<Transport> GetTransport() = 0;
  struct UserKey {
    std::string serverKey;
    std::string transKey;
  };
  virtual Result<UserKey> GetUserKey(std::string_view userToken) = 0;
  virtual std::shared_ptr<UserService> GetUserService() = 0;
  virtual std::string GetVersion() = 0;
  virtual bool IsClosed() = 0;
  virtual void OnMapping(const std::string& protocol, const std::string& ip, int port,
                         MappingChangeSubscriber subscriber) = 0;
  virtual Result<net::ConnPtr> P2POverTcpServer(std::string_view userToken,
                                                std::string_view deviceId, message::DeviceType type,
                                                const message::Message& msg) = 0;
  virtual std::string PeerAddr() = 0;
  virtual peer::Config PeerConfig() = 0;
  virtual Status ResetServerPeer() = 0;
  // Starts (or with `wait`, runs) one transfer per source to the destination's device.
  virtual Result<std::vector<models::FileJobKey>> Rsync(const ContextPtr& ctx,
                                                        const RsyncRequest& req) = 0;
  // `config` may be null: the multiplexer's defaults.
  virtual Status ServeNatConn(const ContextPtr& ctx, net::ConnPtr conn,
                              std::shared_ptr<const plexon::Config> config, bool flag) = 0;
  virtual Status TlsRequest(const message::Message& header, const message::MessageBody& request,
                            message::MessageBody* response) = 0;
  // Null when the service's addresses cannot be learned ("offline").
  virtual std::shared_ptr<TunnelApi> GetTunnelApi() = 0;
};

// The tray program as the application object sees it.
class AppSuper {
 public:
  virtual ~AppSuper() = default;
  // Answers the host's own paths: the browser icon, the redirect page and the web
  // application. The application object sends it no others.
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
  virtual bool ShowLocalDir() = 0;
  virtual std::string UpgradeUrl() = 0;
};

// What the two-way sync sessions need of the application object.
class BisyncApp {
 public:
  virtual ~BisyncApp() = default;
  virtual std::string DeviceId() = 0;
  virtual message::DeviceType GetDeviceType() = 0;
  virtual Result<net::ConnPtr> OpenStream(const ContextPtr& ctx,
                                          const message::BisyncHostEncoder& host) = 0;
};

// This device's two-way sync sessions.
class BisyncService {
 public:
  virtual ~BisyncService() = default;
  virtual std::vector<message::BisyncHostEncoder> AllRequests() = 0;
  struct CreateRequest {
    std::string localAbsPath;
    std::string targetDeviceId;
    std::string targetRoot;
    std::string targetPath;
    std::string targetOs;
    std::string userToken;
    UserDevicePtr targetDevice;
    int syncMode = 0;  // 1 one-way, 2 two-way
  };
  virtual Result<std::string> CreateSession(const ContextPtr& ctx, const CreateRequest& req) = 0;
  virtual Status HandleStream(const ContextPtr& ctx, const message::Message& msg, net::ConnPtr conn,
                              const msgrouter::Params& params) = 0;
  struct SessionList {
    uint64_t stateIndex = 0;
    std::vector<models::BisyncSession> sessions;
  };
  // The listing and the operations by id see only the sessions that `userKey`'s user made
  // (and those that record no creator).
  virtual Result<SessionList> LocalSessions(std::string_view userKey, uint64_t previous,
                                            const std::vector<std::string>& ids) = 0;
  virtual Status SessionFlush(std::string_view userKey, std::string_view id) = 0;
  virtual Status SessionPause(std::string_view userKey, std::string_view id) = 0;
  virtual Status SessionResume(std::string_view userKey, std::string_view id) = 0;
  virtual Status SessionTerminate(std::string_view userKey, std::string_view id) = 0;
};

// This PC as a device of the service.
class DeviceService {
 public:
  virtual ~DeviceService() = default;
  virtual Status AppUserSetup(const message::DeviceUser& user) = 0;
  virtual Status Close() = 0;
  virtual std::string DeviceId() = 0;
  virtual Status DeviceUserSetup(const message::DeviceUser& user) = 0;
  virtual std::shared_ptr<Cache> GetCache(std::string_view userToken) = 0;
  virtual Result<message::DeviceUser> GetDeviceUser(std::string_view userToken) = 0;
  virtual Result<std::shared_ptr<FileExplorer>> GetExplorer(std::string_view userToken) = 0;
  virtual Result<std::shared_ptr<http::Router>> GetFileRouter(std::string_view userToken) = 0;
  virtual std::shared_ptr<HttpCache> GetHttpCache(std::string_view userToken) = 0;
  virtual Status GetLocalNetInfo(message::NetInfo* info) = 0;
  virtual std::string GetOwnerUser() = 0;
  virtual void IndexAll() = 0;
  virtual Status NetworkDiscovery() = 0;
  virtual Result<net::ConnPtr> P2POverTcpServer(std::string_view userToken,
                                                std::string_view deviceId, message::DeviceType type,
                                                const message::Message& msg) = 0;
  virtual void RefreshNetInfo() = 0;
  virtual void SetCache(std::string_view dir) = 0;
  virtual void SetExternalIpv4(std::string_view ip) = 0;
  virtual Status UpdateDevice(std::shared_ptr<ServerPeer> peer) = 0;
  virtual Result<std::string> VerifyDeviceToken(std::string_view deviceToken) = 0;
};

// Log-ins at the service, user sessions and the users' device lists.
class UserService {
 public:
  virtual ~UserService() = default;
  virtual Status Close() = 0;
  virtual Result<net::ConnPtr> ConnectDeviceOverTcp(std::string_view sessionId,
                                                    std::string_view deviceId,
                                                    const message::Message& msg) = 0;
  virtual Status DeviceListReset() = 0;
  virtual Result<UserDevicePtr> GetDevice(std::string_view sessionId,
                                          std::string_view deviceId) = 0;
  virtual Result<UserDevicePtr> GetDeviceByBusinessId(std::string_view sessionId, int64_t id) = 0;
  virtual Result<std::string> GetDeviceToken(std::string_view sessionId,
                                             std::string_view deviceId) = 0;
  // A copy of the session user's device list.
  virtual Result<std::vector<message::UserDevice>> GetDevices(std::string_view sessionId) = 0;
  virtual Result<std::shared_ptr<message::User>> GetUser(std::string_view sessionId) = 0;
  virtual Result<LoginResultPtr> PhoneLogin(std::string_view phone, std::string_view password,
                                            bool ownSession) = 0;
  virtual Result<LoginResultPtr> RegistAndLogin(std::string_view phone, std::string_view password,
                                                std::string_view code,
                                                std::string_view codeNonce) = 0;
  virtual Result<UserDevicePtr> Rename(std::string_view sessionId, int64_t id,
                                       std::string_view name) = 0;
  virtual Result<LoginResultPtr> ResetAndLogin(std::string_view phone, std::string_view password,
                                               std::string_view code,
                                               std::string_view codeNonce) = 0;
  virtual Result<LoginResultPtr> SessionLogin(std::string_view uuid, std::string_view sessionId,
                                              bool ownSession) = 0;
  struct ThirdPartResult {
    LoginResultPtr result;  // null while pending
    std::string pending;
  };
  virtual Result<ThirdPartResult> ThirdPartLogin(std::string_view code, bool wechat) = 0;
  virtual Result<LoginResultPtr> ThirdPartRegist(std::string_view phone, std::string_view smsCode,
                                                 std::string_view smsNonce, std::string_view code,
                                                 std::string_view state, bool wechat) = 0;
  // An empty token without error when the service rejects the id.
  virtual Result<std::string> VerifySessionId(std::string_view sessionId) = 0;
};

// The registered control connection to the service's server.
class ServerPeer {
 public:
  virtual ~ServerPeer() = default;
  virtual Result<net::ConnPtr> Accept() = 0;
  virtual std::string Addr() = 0;
  virtual Status Close() = 0;
  virtual const Signal& DieChannel() = 0;
  virtual Result<message::DeviceUser> GetDeviceUser(std::string_view userToken) = 0;
  virtual std::vector<message::DeviceUser> GetDeviceUsers() = 0;
  virtual uint32_t ID() = 0;
  virtual bool IsClosed() = 0;
  virtual std::string ServerKey() = 0;
  virtual void UpdateUserDevices(const std::map<std::string, message::DeviceUser>& users) = 0;
};

// Streams to other devices.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::shared_ptr<message::TransportPeerInfo> AccessDirectly(std::string_view deviceId) = 0;
  virtual std::vector<std::shared_ptr<message::TransportClientInfo>> LinkStatus() = 0;
  virtual void NetworkReset() = 0;
  virtual Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, std::string_view userToken,
                                          std::string_view deviceId, message::DeviceType type,
                                          uint32_t access) = 0;
};

// The client of the service's HTTP API.
class TunnelApi {
 public:
  virtual ~TunnelApi() = default;
  virtual std::string BaseUrl() = 0;
  virtual Status DeviceBind(std::string_view uuid, std::string_view sessionId,
                            std::string_view serial) = 0;
  virtual void Forward(http::ResponseWriter& w, http::Request& r) = 0;
  virtual void ForwardWithSession(std::string_view uuid, std::string_view sessionId,
                                  http::ResponseWriter& w, http::Request& r) = 0;
  // `body` and `goAhead` may be null.
  virtual void ForwardWithSessionBody(std::string_view uuid, std::string_view sessionId,
                                      http::BodyPtr body, http::ResponseWriter& w, http::Request& r,
                                      std::shared_ptr<Signal> goAhead) = 0;
  virtual Result<models::DeviceSharedUsersResponse> ListInvitations(std::string_view uuid,
                                                                    std::string_view sessionId,
                                                                    std::string_view deviceId) = 0;
  virtual Result<PhoneLoginPtr> PhoneLogin(std::string_view deviceId, std::string_view phone,
                                           std::string_view password) = 0;
  virtual Result<PhoneLoginPtr> PhoneRegistAndLogin(std::string_view deviceId,
                                                    std::string_view phone,
                                                    std::string_view password,
                                                    std::string_view code,
                                                    std::string_view codeNonce) = 0;
  virtual Result<PhoneLoginPtr> PhoneResetAndLogin(std::string_view deviceId,
                                                   std::string_view phone,
                                                   std::string_view password, std::string_view code,
                                                   std::string_view codeNonce) = 0;
  // The reply is decoded as JSON by `decode`.
  virtual Status RequestObject(std::string_view method, std::string_view route,
                               std::string_view uuid, std::string_view sessionId,
                               std::string_view body,
                               const std::function<Status(std::string_view json)>& decode) = 0;
  virtual Result<PhoneLoginPtr> SessionLogin(std::string_view deviceId, std::string_view uuid,
                                             std::string_view sessionId) = 0;
  struct ThirdPartReply {
    PhoneLoginPtr response;  // null while pending
    std::string pending;
  };
  virtual Result<ThirdPartReply> ThirdPartLogin(std::string_view deviceId, std::string_view code,
                                                bool wechat) = 0;
  virtual Result<PhoneLoginPtr> ThirdPartRegist(std::string_view deviceId, std::string_view phone,
                                                std::string_view smsCode, std::string_view smsNonce,
                                                std::string_view code, std::string_view state,
                                                bool wechat) = 0;
};

}  // namespace larimo::api
