// The two-way sync service joined to the application object: the sync routes of the HTTP
// API, the device-stream route "/bisync/request", and the device streams that carry a
// session's far side.
#include "api/errors.h"
#include "api/virtual_path.h"
#include "app/app_log.h"
#include "app/appbase.h"
#include "app/forwardapi.h"
#include "bisync/service.h"
#include "fileserve/resp.h"
#include "message/framing.h"
#include "message/user_records.h"
#include "models/record.h"
#include "utils/real_path.h"

namespace larimo::app {

namespace {

// Opening a stream to another device and announcing it there.
class bisyncApp final : public api::BisyncApp {
 public:
  // The application is held weakly because AppBase itself stores the service built over this
  // object; a strong pointer here could close an ownership cycle and keep both alive.
  bisyncApp(std::weak_ptr<AppBase> app, std::string deviceId, message::DeviceType type)
      : app_(std::move(app)), deviceId_(std::move(deviceId)), type_(type) {}
  std::string DeviceId() override { return deviceId_; }
  message::DeviceType GetDeviceType() override { return type_; }

  // Returns a connected stream on which the announcement has already been written, so the caller
  // can start session traffic at once and from then on owns the stream. A destroyed application
  // gives api::ErrDie, and a missing device transport gives "offline".
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx,
                                  const message::BisyncHostEncoder& host) override {
    // The locked pointer keeps the application alive until the call returns, even if its other
    // owners let go meanwhile.
    auto app = app_.lock();
    if (!app) return api::ErrDie;
    auto transport = app->DeviceTransport();
    if (!transport) return NewError("offline");
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr stream,
                            transport->OpenStream(ctx ? ctx : Context::Background(), host.UserToken,
                                                  host.ToDevice, host.DeviceType, 255));
    // Path and action must match the route that bisyncInit registers on the message router, since
    // the announcement is what brings the stream to HandleStream on the far device.
    message::Message msg;
    msg.Version = kVersion;
    msg.RequestId = message::ProcessRequestId();
    msg.Path = "/bisync/request";
    msg.Action = "POST";
    msg.FromUser = host.UserToken;
    std::string record;
    // The writer fills `record` through the pointer, so the copy into Extra has to follow
    // WriteJSON; taken earlier, it would carry an empty string.
    json::Writer w(&record);
    host.WriteJSON(w);
    msg.Extra["bisynchost"] = record;
    (void)stream->SetWriteDeadline(net::DeadlineIn(kBisyncAnnounceTimeout));
    // The write deadline bounds only this announcement, so a stalled peer cannot hold the caller
    // indefinitely. On failure the stream is closed here, because the caller receives just the
    // error and would have nothing to close. On success the deadline is reset, or later session
    // writes would inherit it.
    if (auto st = message::PackConnMessage(*stream, msg); !st) {
      (void)stream->Close();
      AppLog().Warnln("bisync pack message failed, err=", st.error());
      return st.error();
    }
    (void)stream->SetWriteDeadline(MonoTime{});
    return stream;
  }

 private:
  std::weak_ptr<AppBase> app_;
  std::string deviceId_;
  message::DeviceType type_;
};

// The body as a record; the decoder's own error when it is not one.
template <typename T>
Result<T> ReadBody(http::Request& r) {
  // A failed read returns its own error before any decoding is tried, so callers can tell a broken
  // body from a malformed record.
  auto body = ReadAll(*r.body, kMaxRouteBody);
  if (!body) return body.error();
  return models::ReadRecord<T>(*body);
}

using ServicePtr = std::shared_ptr<api::BisyncService>;

// Serves both GET and POST. A GET never touches the body and leaves the request record at its
// defaults, which leads to an empty id list below.
Outcome sessionInfo(const ServicePtr& svc, const Identity& who, http::ResponseWriter& w,
                    http::Request& r) {
  models::BisyncSessionInfoRequest req;
  if (r.method == "POST") {
    LARIMO_ASSIGN_OR_RETURN(req, ReadBody<models::BisyncSessionInfoRequest>(r));
  }
  // An absent SessionIds field and an empty one become the same empty list, so the service cannot
  // distinguish them.
  const std::vector<std::string> ids =
      req.SessionIds ? *req.SessionIds : std::vector<std::string>{};
  LARIMO_ASSIGN_OR_RETURN(auto listed, svc->LocalSessions(who.userKey, 0, ids));
  models::BisyncSessionInfoResponse resp;
  resp.result = std::make_shared<models::BisyncSessionInfoResponseResult>();
  // The list is created before the loop so that a user without sessions gets a present but empty
  // list instead of an unset field.
  resp.result->Sessions.emplace();
  for (auto& s : listed.sessions) {
    resp.result->Sessions->push_back(std::make_shared<models::BisyncSession>(std::move(s)));
  }
  fileserve::RespJson(200, resp, w);
  return Ok();
}

// The folder of this PC that a virtual path names inside one of the user's roots.
Result<std::string> LocalFolder(Gateway& g, const Identity& who, const std::string& virtualPath) {
  // The path must name this device before its root is looked up, and the lookup uses the root
  // table of the calling user, so the same path may resolve for one user and fail for another.
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts parts, api::SplitDeviceRoot(virtualPath));
  if (parts.deviceId != g.services().deviceId) return NewError("device not match");
  LARIMO_ASSIGN_OR_RETURN(auto explorer, g.services().devices->GetExplorer(who.userKey));
  // Holding the table pointer in a local keeps the `root` iterator valid through the last check.
  api::RootTablePtr roots = explorer->RootPaths();
  const Error notFound = NewError("root path not found");
  if (!roots) return notFound;
  auto root = roots->find(std::string(parts.root));
  if (root == roots->end() || root->second.AbsPath.empty()) return notFound;
  std::string folder = utils::RealPathNormalize(root->second.AbsPath, parts.relative);
  // Containment is tested on the normalised folder rather than on the request's text, because
  // `relative` comes from the caller and the normalised result is what the service will work on.
  if (!bisync::FolderInRoot(folder, root->second.AbsPath)) return notFound;
  return folder;
}

// Resolves the local folder first, then the target path, then the target device's record; the
// first failure ends the request before the service is called.
Outcome sessionCreate(const ServicePtr& svc, const Identity& who, Gateway& g,
                      http::ResponseWriter& w, http::Request& r) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::BisyncSessionCreateRequest>(r));
  LARIMO_ASSIGN_OR_RETURN(std::string local, LocalFolder(g, who, req.LocalPath));
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts target, api::SplitDeviceRoot(req.TargetPath));
  const std::string sessionId = api::FindSessionId(r);
  if (sessionId.empty()) return NewError("sessionId not found");
  api::UserDevicePtr device;
  auto known = g.Users();
  // A failed Users() call, a failed lookup and a null record are treated alike: `device` stays
  // null and the record is taken from the request header instead.
  if (known) {
    auto got = (*known)->GetDevice(sessionId, target.deviceId);
    if (got && *got) device = *got;
  }
  if (!device) {
    const std::string header = r.header.Get("TARGETDEVICE");
    if (header.empty()) return NewError("target device not found");
    LARIMO_ASSIGN_OR_RETURN(auto decoded, message::DecodeTargetDevice(header));
    device = std::make_shared<message::UserDevice>(std::move(decoded));
  }
  api::BisyncService::CreateRequest create;
  create.localAbsPath = local;
  create.targetDeviceId = std::string(target.deviceId);
  create.targetRoot = std::string(target.root);
  create.targetPath = std::string(target.relative);
  create.userToken = who.userKey;
  create.targetDevice = device;
  create.syncMode = static_cast<int>(req.SyncMode);
  ContextPtr ctx = r.Context() ? r.Context() : Context::Background();
  // The id returned here is the one clients send back as SessionID to the terminate, flush, pause
  // and resume routes.
  LARIMO_ASSIGN_OR_RETURN(std::string id, svc->CreateSession(ctx, create));
  models::BisyncSessionCreateResponse resp;
  resp.result = std::make_shared<models::BisyncSessionIDRequest>();
  resp.result->SessionID = id;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

using LifecycleFn = Status (api::BisyncService::*)(std::string_view, std::string_view);

// One handler serves four routes, with `op` choosing the service method. The user key comes from
// the gateway's session check and the session id from the body, in that argument order; both are
// strings, so swapping them would still compile.
Outcome sessionLifecycle(const ServicePtr& svc, LifecycleFn op, const Identity& who,
                         http::ResponseWriter& w, http::Request& r) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadBody<models::BisyncSessionIDRequest>(r));
  LARIMO_RETURN_IF_ERROR(((*svc).*op)(who.userKey, req.SessionID));
  fileserve::RespSuccess(w);
  return Ok();
}

}  // namespace

// Must run once the object is owned by a shared_ptr, not from the constructor: weak_from_this
// would otherwise be empty and OpenStream would answer ErrDie each time. The routers, the gateway
// and deviceService_ have to be set up beforehand as well.
void AppBase::bisyncInit() {
  auto api = std::make_shared<bisyncApp>(weak_from_this(), deviceId_, deviceType_);
  bisync::ServiceInit(rootDir_, api);
  auto made = bisync::NewBisyncService(api, deviceService_);
  // After the branch below, either `svc` is set or `unavailable` holds the reason. The handlers
  // copy both, so the outcome of this one attempt stays fixed for as long as the routes exist.
  ServicePtr svc;
  Error unavailable;
  if (made) {
    svc = *made;
    bisyncService_ = svc;
  } else {
    // The routes stay and answer why; streams from other devices are closed unserved.
    unavailable = Wrap(made.error(), "sync service unavailable");
    AppLog().Warnln("bisync init failed, err=", made.error());
  }

  p2pRouter_->Handle(
      "POST", "/bisync/request",
      msgrouter::MuxHandle([svc, unavailable](const ContextPtr& ctx, const message::Message& msg,
                                              const net::ConnPtr& conn,
                                              const msgrouter::Params& params) {
        // The connection is closed as soon as HandleStream returns, whatever its status, so the
        // service has to finish its work on the stream inside that call.
        Status st = svc ? svc->HandleStream(ctx, msg, conn, params) : unavailable;
        (void)conn->Close();
        return st;
      }));

  // Each route: the session check of the gateway, then the service or its absence.
  auto route = [&](auto fn) {
    // The stored handler captures by value, since it outlives this function; the outer reference
    // capture is used only while registering.
    return gateway_->sessionApiHandle(
        [svc, unavailable, fn](const Identity& who, Gateway& g, http::ResponseWriter& w,
                               http::Request& r, const http::Params&) -> Outcome {
          // This check lets the route functions dereference the service without testing it
          // themselves.
          if (!svc) return unavailable;
          return fn(who, g, w, r);
        });
  };
  auto lifecycle = [&](LifecycleFn op) {
    return route([svc, op](const Identity& who, Gateway&, http::ResponseWriter& w,
                           http::Request& r) { return sessionLifecycle(svc, op, who, w, r); });
  };
  auto info = route([svc](const Identity& who, Gateway&, http::ResponseWriter& w,
                          http::Request& r) { return sessionInfo(svc, who, w, r); });
  http::Router& router = *httpRouter_;
  // Both methods share one handler, which looks at the method itself to decide whether there is a
  // body to read.
  http::RouterGet(router, "/api/bisync/sessionInfo/", info);
  router.POST("/api/bisync/sessionInfo/", info);
  router.POST("/api/bisync/sessionCreate/",
              route([svc](const Identity& who, Gateway& g, http::ResponseWriter& w,
                          http::Request& r) { return sessionCreate(svc, who, g, w, r); }));
  router.POST("/api/bisync/sessionTerminal/", lifecycle(&api::BisyncService::SessionTerminate));
  router.POST("/api/bisync/sessionFlush/", lifecycle(&api::BisyncService::SessionFlush));
  router.POST("/api/bisync/sessionPause/", lifecycle(&api::BisyncService::SessionPause));
  router.POST("/api/bisync/sessionResume/", lifecycle(&api::BisyncService::SessionResume));
}

}  // namespace larimo::app
