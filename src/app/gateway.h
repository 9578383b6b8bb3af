// The local HTTP API gateway: the entry of every HTTP request, the route table, the one
// access check and the one mapping from a handler's error to the answer.
//
// How a request travels from the local port to a handler:
//   1. AppBase's accept loop reads the first bytes of each connection of the local port and
//      puts HTTP connections on the public HTTP server's listener; a device-to-device
//      stream whose first bytes are HTTP goes to the second HTTP server (ServeNatStream).
//   2. Both servers hand every request to Gateway::ServeHTTP. The paths the host answers
//      itself (IsHostPath: the browser icon, the redirect page, the web application) go to
//      the host and end there; every other request goes to the router, whose unknown paths
//      go to the not-found answer.
//   3. The route's wrapper (fileApiHandle, deviceApiHandle, sessionApiHandle) calls its
//      handler with a copy of the request under a context of its own. The handler
//      authenticates (Authenticate), calls the service and answers, or returns an error
//      that the wrapper answers: in the route family's JSON envelope, or as plain text
//      where the route's answers are files (Outcome::PlainText).
//
// The gateway keeps no state between requests: who asks and which device is meant are
// decided anew for each one. Every operation is safe from any number of request tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/services.h"
#include "lib/http/router.h"

namespace larimo::quarnexrsync {
class RsyncTaskManager;
}  // namespace larimo::quarnexrsync

namespace larimo::app {

// Codes and scopes of the route families' error envelopes.
inline constexpr int64_t kFileApiCode = -20001;
inline constexpr const char* kFileApiScope = "filebasic";
inline constexpr int64_t kDeviceApiCode = -30001;
inline constexpr const char* kDeviceApiScope = "device";

// What the gateway needs of the application; AppBase fills it once. The functions are
// called on request tasks and must be safe from several at once.
struct GatewayServices {
  std::string deviceId;  // this device's id
  message::DeviceType deviceType = message::DeviceTypeUser;
  bool showLocalDir = false;                    // the host's local-directory switch
  std::string serverAddr;                       // the service's URL, "scheme://host:port"
  std::shared_ptr<api::DeviceService> devices;  // never null
  std::shared_ptr<api::UserService> users;      // null: the routes that need it fail "offline"
  std::shared_ptr<http::CurlClient> httpClient;
  std::shared_ptr<quarnexrsync::RsyncTaskManager> tasks;  // the transfer jobs
  // Streams to the user's other devices; null: the routes that need it are not supported
  // and forwarding fails "offline".
  std::shared_ptr<api::Transport> transport;
  // The service's client; null while the service's addresses are unknown.
  std::function<std::shared_ptr<api::TunnelApi>()> tunnel;
  // Whether the tunnel to the service's server is up.
  std::function<bool()> serverConnected;
  std::function<bool()> wifi;
  // The host answers its own paths (IsHostPath); may be gone, and then those paths go to
  // the router too.
  std::weak_ptr<api::AppSuper> host;
  // The router the gateway fills and serves; other services add their routes to it before
  // serving starts.
  std::shared_ptr<http::Router> router;
};

// The paths the host answers itself: "/favicon.ico", "/", "/web", "/index.html" and every
// path under "/web/".
bool IsHostPath(std::string_view path);

// Who asks, as Authenticate found it.
struct Identity {
  std::string sessionId;  // as the request carried it; "" when none came
  // The user's token (uuid). Empty only for a request to another device without a session.
  std::string userKey;
  // The device the request is meant for: this device, or another one to forward to.
  std::string deviceId;
  bool thisDevice = true;
  // The request comes from this PC itself: loopback, or this PC's own LAN address.
  bool thisPC = false;
};

// What a handler hands back: nothing when it has answered, else the error for its wrapper
// to answer. A plain error goes out in the route family's JSON envelope.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  Outcome(Error e) : error_(std::move(e)) {}         // NOLINT: implicit by design
  Outcome(const Status& st) : error_(st.error()) {}  // NOLINT: implicit by design
  // An error answered as plain text with the HTTP `status`, for routes whose answers are
  // files.
  static Outcome PlainText(Error e, int status);

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  // The plain-text status; 0 for the envelope.
  int plainStatus() const { return plainStatus_; }

 private:
  Error error_;
  int plainStatus_ = 0;
};

class Gateway;

// Handler shapes: `appFn` under fileApiHandle and deviceApiHandle; `appSessionFn` under
// sessionApiHandle, which has authenticated the request before (a request for another
// device has been forwarded instead).
using appFn =
    std::function<Outcome(Gateway&, http::ResponseWriter&, http::Request&, const http::Params&)>;
using appSessionFn = std::function<Outcome(const Identity&, Gateway&, http::ResponseWriter&,
                                           http::Request&, const http::Params&)>;

// The first step of every handler that acts for a logged-in user towards the service.
struct ApiInfo {
  std::shared_ptr<api::TunnelApi> tunnel;
  std::string userToken;
  std::string sessionId;
};

class Gateway final : public std::enable_shared_from_this<Gateway> {
 public:
  explicit Gateway(GatewayServices services) : s_(std::move(services)) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The handler of both HTTP servers.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Who asks, and for which device. A session id that came (header SESSIONID, else cookie
  // sessionid) must be confirmed by the user service, whatever else the request carries:
  // "forbidden" otherwise. `device` is the device the request names (nullopt: none).
  // Naming another device (an empty id counts as another) leaves the rest to forwarding;
  // naming this device lets a device token (header DEVICETOKEN, else query deviceToken)
  // stand in for a missing session; naming none needs a session.
  Result<Identity> Authenticate(const http::Request& r,
                                std::optional<std::string_view> device) const;
  // The device named by the query's first "deviceId", nullopt when the query has none.
  static std::optional<std::string> QueryDevice(const http::Request& r);
  // The user's token of a session the user service confirms; "forbidden" for an empty or
  // unconfirmed one.
  Result<std::string> VerifySession(std::string_view sessionId) const;
  bool FromThisPC(const http::Request& r) const;
  // A confirmed session of the request, the service's client ("offline" while none) and
  // the session's user.
  Result<ApiInfo> apiInfoFromRequest(const http::Request& r) const;
  // The user service, or "offline" while none is attached.
  Result<std::shared_ptr<api::UserService>> Users() const;

  // Sends the request on to another device of the user (forward.cpp) and answers the
  // caller, with 503 and the error's text when the far device cannot be reached and the
  // user's HTTP cache has nothing to offer. Fails, with nothing written, when the user or
  // the far device is unknown or a transfer request's body is invalid. A request that came
  // with a session goes with a device token minted here instead, and never carries the
  // browser's Cookie or Authorization; one without a session goes with its own headers and
  // is never answered from this PC's cache.
  Status forwardTo(const std::string& sessionId, const std::string& deviceId,
                   http::ResponseWriter& w, http::Request& r);

  // The wrappers that make router handles of handlers. The handles hold the gateway
  // weakly; once it is gone they answer nothing.
  http::Handle fileApiHandle(appFn fn);
  http::Handle deviceApiHandle(appFn fn);
  http::Handle sessionApiHandle(appSessionFn fn);

  const GatewayServices& services() const { return s_; }

 private:
  friend std::shared_ptr<Gateway> NewGateway(GatewayServices services);
  void registerRoutes();
  http::Handle wrap(appFn fn, int64_t code, const char* scope);
  void notFound(http::ResponseWriter& w, http::Request& r);
  Result<http::Request> newRsyncRequest(const std::string& sessionId, const std::string& userToken,
                                        const http::Request& r);

  const GatewayServices s_;
};

// Builds the gateway and registers its routes on `services.router`.
std::shared_ptr<Gateway> NewGateway(GatewayServices services);

// The file routes: a user's file router on this device, the served files and the index
// of the user's devices.
Outcome apiFile(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params& ps);
Outcome serveFile(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params& ps);

}  // namespace larimo::app
