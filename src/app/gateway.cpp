/*
 * Takes in the local API's requests, settles who is asking and for which device, and sends each to
 * the web host, a local handler or another device. ServeHTTP picks the host or the router;
 * registered handlers run inside wrap, which gives them a cancellable request and lets Answer turn
 * a returned error into a reply. Identity comes from Authenticate, where a session takes
 * precedence over a device token, and callers must test thisDevice and forward before using the
 * user key. The gateway has to be owned by a shared_ptr before its routes are registered, because
 * their closures hold weak pointers to it.
 */
#include "app/gateway.h"

#include "api/errors.h"
#include "api/virtual_path.h"
#include "app/app_log.h"
#include "app/forwardapi.h"
#include "app/task.h"
#include "base/ascii.h"
#include "base/net/addr.h"
#include "fileserve/resp.h"
#include "message/user_records.h"
#include "user/user.h"
#include "utils/files/net_helpers.h"
#include "utils/virtual_path_clean.h"

namespace larimo::app {
namespace {

// The device index asked for without a session.
const Error& ErrNoDeviceIndex = *new Error(NewError("not support"));

// The header DEVICETOKEN when not empty, else the first query value "deviceToken".
std::string findDeviceToken(const http::Request& r) {
  std::string t = r.header.Get("DEVICETOKEN");
  if (!t.empty()) return t;
  return r.QueryFirst("deviceToken");
}

// Turns a handler's outcome into a reply. Success writes nothing, since the handler has already
// answered; a non-zero plain status gives a text reply with that status, and other errors go out
// in the envelope with the route's code and scope.
void Answer(http::ResponseWriter& w, const Outcome& out, int64_t code, const char* scope) {
  if (out.ok()) return;
  if (out.plainStatus() != 0) {
    http::WriteError(w, out.error().message(), out.plainStatus());
    return;
  }
  fileserve::RespError(code, scope, out.error(), w);
}

// A browsable index of the user's devices: this device first, then the user's devices in
// the service's order, as relative links that keep the request's query.
Outcome listAllDevices(Gateway& g, const Identity& who, http::ResponseWriter& w, http::Request& r) {
  // The links are relative, so the page address must end in a slash: from /fileserve/ the link
  // "A/" leads to /fileserve/A/, but from /fileserve it would lead to /A/.
  if (r.path.empty() || r.path.back() != '/') {
    http::Redirect(w, r, "/fileserve/", 301);
    return Ok();
  }
  LARIMO_ASSIGN_OR_RETURN(auto users, g.Users());
  // Both look-ups come before the first header or byte is written, so their failure can still be
  // returned and answered as an error.
  LARIMO_ASSIGN_OR_RETURN(auto devices, users->GetDevices(who.sessionId));
  std::vector<std::string> ids{g.services().deviceId};
  for (const auto& d : devices) ids.push_back(d.DeviceId);
  std::string query = http::EncodeQuery(r.Query());
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const auto& id : ids) {
    std::string url = id + "/";
    if (!query.empty()) url += "?" + query;
    // The link is escaped as a whole, query included: a=1&b=2 becomes a=1&amp;b=2 inside the
    // attribute, which the browser turns back when it follows the link.
    body += "<a href=\"" + http::HTMLEscape(url) + "\">" + http::HTMLEscape(id + "/") + "</a>\n";
  }
  body += "</pre>\n";
  (void)w.Write(body);
  return Ok();
}

}  // namespace

// The status doubles as the mark that Answer tests, so it must not be 0: that would send the error
// out in the envelope.
Outcome Outcome::PlainText(Error e, int status) {
  Outcome o(std::move(e));
  o.plainStatus_ = status;
  return o;
}

bool IsHostPath(std::string_view path) {
  return path == "/favicon.ico" || path == "/" || path == "/web" || path == "/index.html" ||
         path.starts_with("/web/");
}

// Registration is a separate step after construction because weak_from_this is empty until a
// shared_ptr owns the object; closures made in the constructor could never lock their pointer.
std::shared_ptr<Gateway> NewGateway(GatewayServices services) {
  auto g = std::make_shared<Gateway>(std::move(services));
  g->registerRoutes();
  return g;
}

void Gateway::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (IsHostPath(r.path)) {
    // The host is held weakly and may be gone; its paths then fall through to the router like
    // others.
    if (auto host = s_.host.lock()) {
      host->ServeHTTP(w, r);
      return;
    }
  }
  s_.router->ServeHTTP(w, r);
}

// A path that no route matches. From outside the LAN a guess at an index page gets no
// answer at all, so that a scan learns nothing of what listens here.
void Gateway::notFound(http::ResponseWriter& w, http::Request& r) {
  auto hp = net::SplitHostPort(r.remoteAddr);
  // An address that cannot be split counts as outside the LAN.
  if (hp.ok() && utils::IsPrivateIP(hp->host)) {
    http::WriteError(w, "Not Found", 404);
    return;
  }
  std::string lower = AsciiLower(r.path);
  // From outside, /Index.php is lowered, contains "index" and loses its connection, while
  // /robots.txt gets an ordinary 404. From the LAN both get the 404.
  if (lower.find("index") == std::string::npos && r.path != "/") {
    http::WriteError(w, "Not Found", 404);
    return;
  }
  // Hijack takes the connection away from the server, so closing it sends no status line. Where it
  // cannot be taken over, the 404 is the fallback.
  auto c = w.Hijack();
  if (!c.ok()) {
    http::WriteError(w, "Not Found", 404);
    return;
  }
  (void)(*c)->Close();
}

// Turns a missing user service into an offline error, so callers that go through here can use the
// pointer without a null test.
Result<std::shared_ptr<api::UserService>> Gateway::Users() const {
  if (!s_.users) return api::ErrOffline;
  return s_.users;
}

// Returns the user key of a session. An empty id is refused before the user service is asked, and
// an empty key is refused even when the service reports no error, so a successful result is never
// empty.
Result<std::string> Gateway::VerifySession(std::string_view sessionId) const {
  if (sessionId.empty()) return api::ErrForbidden;
  LARIMO_ASSIGN_OR_RETURN(auto users, Users());
  LARIMO_ASSIGN_OR_RETURN(std::string key, users->VerifySessionId(sessionId));
  if (key.empty()) return api::ErrForbidden;
  return key;
}

// The address is first compared without a LAN address, which spares the network look-up when that
// is enough; then again with this PC's own IPv4 address. If the network information cannot be had,
// the request counts as coming from elsewhere.
bool Gateway::FromThisPC(const http::Request& r) const {
  if (user::IsThisPCAddr(r.remoteAddr, "")) return true;
  message::NetInfo info;
  if (!s_.devices->GetLocalNetInfo(&info)) return false;
  return user::IsThisPCAddr(r.remoteAddr, info.LocalIpv4);
}

// Keeps a missing parameter apart from an empty one. Without deviceId the result is nullopt and
// Authenticate assumes this device; "?deviceId=" gives an empty string, which is compared as an id
// like any other.
std::optional<std::string> Gateway::QueryDevice(const http::Request& r) {
  bool present = false;
  std::string id = r.QueryFirst("deviceId", &present);
  if (!present) return std::nullopt;
  return id;
}

// Works out session, device and user of a request. A nullopt device means this device but rules
// out a device token, so such a request needs a session. On success for this device the user key
// is never empty.
Result<Identity> Gateway::Authenticate(const http::Request& r,
                                       std::optional<std::string_view> device) const {
  Identity who;
  who.sessionId = api::FindSessionId(r);
  who.deviceId = device ? std::string(*device) : s_.deviceId;
  who.thisDevice = who.deviceId == s_.deviceId;
  who.thisPC = FromThisPC(r);
  // A session that came decides alone, before any look-up or forwarding.
  if (!who.sessionId.empty()) {
    LARIMO_ASSIGN_OR_RETURN(who.userKey, VerifySession(who.sessionId));
    return who;
  }
  // Another device was asked for without a session, so no user is established here and userKey
  // stays empty. Callers check thisDevice and forward before they use it.
  if (!who.thisDevice) return who;
  // A device token counts only for a request that names this device.
  if (!device) return api::ErrForbidden;
  std::string token = findDeviceToken(r);
  if (token.empty()) return api::ErrForbidden;
  auto user = s_.devices->VerifyDeviceToken(token);
  if (!user.ok()) {
    AppLog().Debugln("verify deviceToken failed, err=", user.error());
    return user.error();
  }
  // A token that verifies without error but yields no user is still a refusal.
  if (user->empty()) return api::ErrForbidden;
  who.userKey = *user;
  return who;
}

// Gathers what a call to the service needs. Failures come in a fixed order: identity first, then a
// missing tunnel as offline, then an unknown user.
Result<ApiInfo> Gateway::apiInfoFromRequest(const http::Request& r) const {
  LARIMO_ASSIGN_OR_RETURN(Identity who, Authenticate(r, std::nullopt));
  ApiInfo info;
  info.sessionId = who.sessionId;
  info.tunnel = s_.tunnel ? s_.tunnel() : nullptr;
  if (!info.tunnel) return api::ErrOffline;
  // Using s_.users directly relies on the call above: with no device named, Authenticate succeeds
  // only through a session, and VerifySession has then already found the user service present.
  LARIMO_ASSIGN_OR_RETURN(auto user, s_.users->GetUser(info.sessionId));
  if (!user) return api::ErrUserNotFound;
  info.userToken = user->UUID;
  return info;
}

// Adapts a handler to the router's signature. The closure holds the gateway weakly so that a route
// does not keep it alive; once the gateway is gone, a request returns without anything being
// written.
http::Handle Gateway::wrap(appFn fn, int64_t code, const char* scope) {
  return [weak = weak_from_this(), fn = std::move(fn), code, scope](
             http::ResponseWriter& w, http::Request& r, const http::Params& ps) {
    auto self = weak.lock();
    if (!self) return;
    auto [ctx, cancel] = WithCancel(r.Context());
    http::Request req = r.WithContext(ctx);
    Outcome out = fn(*self, w, req, ps);
    // Work still tied to the request's context is told to stop as soon as the handler returns,
    // before any error is written. A handler must not leave background work on this context.
    cancel();
    Answer(w, out, code, scope);
  };
}

http::Handle Gateway::fileApiHandle(appFn fn) {
  return wrap(std::move(fn), kFileApiCode, kFileApiScope);
}

http::Handle Gateway::deviceApiHandle(appFn fn) {
  return wrap(std::move(fn), kDeviceApiCode, kDeviceApiScope);
}

// For handlers that need a known user. The identity is settled first and requests for other
// devices are forwarded, so fn runs just for this device and with a non-empty user key.
http::Handle Gateway::sessionApiHandle(appSessionFn fn) {
  return wrap(
      [fn = std::move(fn)](Gateway& g, http::ResponseWriter& w, http::Request& r,
                           const http::Params& ps) -> Outcome {
        // Without deviceId in the query a session is required; with this device's id there, a
        // device token will do.
        LARIMO_ASSIGN_OR_RETURN(Identity who, g.Authenticate(r, QueryDevice(r)));
        if (!who.thisDevice) return g.forwardTo(who.sessionId, who.deviceId, w, r);
        return fn(who, g, w, r, ps);
      },
      kFileApiCode, kFileApiScope);
}

Outcome apiFile(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(Identity who, g.Authenticate(r, Gateway::QueryDevice(r)));
  if (!who.thisDevice) return g.forwardTo(who.sessionId, who.deviceId, w, r);
  // The file router is looked up by user key, so what a path opens depends on who asks. It
  // receives the request itself, not the parameters matched here.
  LARIMO_ASSIGN_OR_RETURN(auto router, g.services().devices->GetFileRouter(who.userKey));
  router->ServeHTTP(w, r);
  return Ok();
}

// Served files answer the access check and forwarding in plain text, since the answers
// are files; the file service's own errors go out in the envelope.
Outcome serveFile(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params& ps) {
  std::string cleaned = utils::CleanVirtualPath(ps.ByName("filepath"));
  auto parts = api::SplitDeviceRoot(cleaned);  // views into `cleaned`
  if (!parts.ok()) return Outcome::PlainText(parts.error(), 404);
  std::string deviceId(parts->deviceId);
  // No device in the path means the root of the tree, which is answered with the device index.
  if (deviceId.empty()) {
    // Tested ahead of Authenticate, which would report a missing session as forbidden; here the
    // answer is to be that the index is not supported.
    if (api::FindSessionId(r).empty()) return Outcome::PlainText(ErrNoDeviceIndex, 500);
    auto who = g.Authenticate(r, std::nullopt);
    if (!who.ok()) return Outcome::PlainText(who.error(), 500);
    return listAllDevices(g, *who, w, r);
  }
  // The device comes from the path, not the query. Passing it on counts as naming the device, so a
  // device token can open a file of this device.
  auto who = g.Authenticate(r, deviceId);
  if (!who.ok()) return Outcome::PlainText(who.error(), 500);
  if (!who->thisDevice) {
    // An error from forwarding is rewrapped, because returned as it is it would go out in the
    // envelope.
    if (auto st = g.forwardTo(who->sessionId, deviceId, w, r); !st) {
      return Outcome::PlainText(st.error(), 500);
    }
    return Ok();
  }
  LARIMO_ASSIGN_OR_RETURN(auto router, g.services().devices->GetFileRouter(who->userKey));
  router->ServeHTTP(w, r);
  return Ok();
}

// The choice of wrapper matters when adding a route: the file and device wrappers differ just in
// error code and scope and check no identity, so their handlers must do it themselves. The session
// wrapper authenticates before the handler runs.
void Gateway::registerRoutes() {
  http::Router& r = *s_.router;
  // Weak for the same reason as in wrap: the router's fallback must not keep the gateway alive.
  r.notFound = [weak = weak_from_this()](http::ResponseWriter& w, http::Request& req) {
    if (auto self = weak.lock()) self->notFound(w, req);
  };
  auto get = [&](const char* path, http::Handle h) { http::RouterGet(r, path, std::move(h)); };
  get("/api/file/*filepath", fileApiHandle(apiFile));
  r.POST("/api/file/*filepath", fileApiHandle(apiFile));
  get("/api/recent/*filepath", fileApiHandle(apiFile));
  r.POST("/api/recent/*filepath", fileApiHandle(apiFile));
  r.DELETE("/api/recent/*filepath", fileApiHandle(apiFile));
  get("/api/star/*filepath", fileApiHandle(apiFile));
  r.POST("/api/star/*filepath", fileApiHandle(apiFile));
  r.DELETE("/api/star/*filepath", fileApiHandle(apiFile));
  get("/fileserve/*filepath", fileApiHandle(serveFile));
  get("/imageonline/:img/*filepath", fileApiHandle(serveFile));
  get("/api/device/list/", deviceApiHandle(deviceList));
  r.POST("/api/device/bind/", deviceApiHandle(deviceBind));
  r.POST("/api/device/rename/", deviceApiHandle(deviceRename));
  r.POST("/api/device/delete/", deviceApiHandle(forwardSessionToServer));
  get("/api/device/cache/size", sessionApiHandle(deviceCacheSize));
  r.POST("/api/device/cache/clear", sessionApiHandle(deviceCacheClear));
  get("/api/device/sharedUsers/list/", deviceApiHandle(forwardSessionToServer));
  r.POST("/api/device/sharedUsers/invite/", deviceApiHandle(forwardSessionToServer));
  r.POST("/api/device/sharedUsers/sharingCode/", deviceApiHandle(deviceSharingCode));
  r.POST("/api/device/scanCode/", deviceApiHandle(deviceScanCode));
  r.POST("/api/device/sharedUsers/ownerApprove/", deviceApiHandle(forwardSessionToServer));
  r.POST("/api/device/sharedUsers/ownerCancel/", deviceApiHandle(forwardSessionToServer));
  r.POST("/api/device/sharedUsers/receiverAccept/", deviceApiHandle(deviceReceiverAccept));
  r.POST("/api/device/sharedUsers/receiverReject/", deviceApiHandle(forwardSessionToServer));
  r.POST("/api/device/sharedUsers/detail/", deviceApiHandle(forwardSessionToServer));
  get("/api/user/message/list/", deviceApiHandle(forwardSessionToServer));
  r.POST("/api/user/message/read/", deviceApiHandle(forwardSessionToServer));
  get("/api/user/avatar/", deviceApiHandle(userAvatar));
  get("/api/user/info/", deviceApiHandle(userInfo));
  get("/api/version/check/", deviceApiHandle(forwardApiToServer));
  get("/api/device/info/", sessionApiHandle(deviceInfo));
  get("/api/device/linkstatus/", sessionApiHandle(deviceLinkStatus));
  get("/api/device/access/directly/", fileApiHandle(deviceAccessDirectly));
  // Task routes use the session wrapper, so with another device's id in the query they are
  // forwarded and act on the tasks there.
  r.POST("/api/task/cancel/", sessionApiHandle(taskCancel));
  r.POST("/api/task/status/", sessionApiHandle(taskStatus));
  get("/api/task/list/:taskType", sessionApiHandle(taskListByType));
  get("/api/banner/home/media/", fileApiHandle(forwardApiToServer));
  // These use a wrapper without an identity check because log-in is asked for before any session
  // exists, and renewal and device tokens name their session in the body, where Authenticate is
  // not given it.
  r.POST("/api/session/login/", fileApiHandle(login));
  r.POST("/api/session/logout/", fileApiHandle(logout));
  r.POST("/api/session/renew/", fileApiHandle(sessionRenew));
  r.POST("/api/session/deviceToken/", fileApiHandle(sessionDeviceToken));
}

}  // namespace larimo::app
