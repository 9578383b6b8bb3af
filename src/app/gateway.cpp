#include "app/gateway.h"

#include "api/virtual_path.h"
#include "app/forwardapi.h"
#include "app/task.h"
#include "device/device_service.h"
#include "fileserve/resp.h"
#include "message/user_records.h"
#include "utils/virtual_path_clean.h"

namespace larimo::app {
namespace {

http::Handle wrap(AppBase& app, appFn fn, int64_t code, const char* scope) {
  auto weak = app.weak_from_this();
  return [weak, fn = std::move(fn), code, scope](http::ResponseWriter& w, http::Request& r,
                                                 const http::Params& ps) {
    auto self = weak.lock();
    if (!self) return;
    auto [ctx, cancel] = WithCancel(r.Context());
    http::Request req = r.WithContext(ctx);
    Status st = fn(w, req, ps, *self);
    cancel();
    if (!st.ok()) fileserve::RespError(code, scope, st.error(), w);
  };
}

void listAllDevices(const std::string& sessionId, http::ResponseWriter& w, http::Request& r,
                    AppBase& app, Status* result) {
  if (r.path.empty() || r.path.back() != '/') {
    http::Redirect(w, r, "/fileserve/", 301);
    return;
  }
  auto us = app.GetUserService();
  if (!us) {
    *result = api::ErrOffline;
    return;
  }
  auto devices = us->GetDevices(sessionId);
  if (!devices.ok()) {
    *result = devices.error();
    return;
  }
  std::vector<std::string> ids{app.DeviceId()};
  for (auto& d : *devices) {
    if (d) ids.push_back(d->DeviceId);
  }
  std::string query = http::EncodeQuery(r.Query());
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (auto& id : ids) {
    std::string url = id + "/";
    if (!query.empty()) url += "?" + query;
    body += "<a href=\"" + http::HTMLEscape(url) + "\">" + http::HTMLEscape(id + "/") + "</a>\n";
  }
  body += "</pre>\n";
  w.Write(body);
}

}  // namespace

http::Handle fileApiHandle(AppBase& app, appFn fn) {
  return wrap(app, std::move(fn), kFileApiCode, kFileApiScope);
}
http::Handle deviceApiHandle(AppBase& app, appFn fn) {
  return wrap(app, std::move(fn), kDeviceApiCode, kDeviceApiScope);
}
http::Handle sessionApiHandle(AppBase& app, appSessionFn fn) {
  return wrap(
      app,
      [fn = std::move(fn)](http::ResponseWriter& w, http::Request& r, const http::Params& ps,
                           AppBase& a) -> Status {
        LARIMO_ASSIGN_OR_RETURN(auto v, a.verifySession(w, r, ps));
        if (v.answered) return Ok();
        return fn(v.userKey, w, r, ps, a);
      },
      kFileApiCode, kFileApiScope);
}

std::string findDeviceToken(const http::Request& r) {
  std::string t = r.header.Get("DEVICETOKEN");
  if (!t.empty()) return t;
  return r.QueryFirst("deviceToken");
}

Status forwardTo(AppBase&, const std::string&, const std::string&, http::ResponseWriter&,
                 http::Request&) {
  return api::ErrOffline;
}

Result<AppBase::Verified> AppBase::verifySession(http::ResponseWriter& w, http::Request& r,
                                                 const http::Params&) {
  Verified v;
  std::string sessionId = api::FindSessionId(r);
  if (!sessionId.empty()) {
    if (!userService_) return api::ErrOffline;
    LARIMO_ASSIGN_OR_RETURN(v.userKey, userService_->VerifySessionId(sessionId));
    if (v.userKey.empty()) return api::ErrForbidden;
  }
  bool present = false;
  std::string deviceId = r.QueryFirst("deviceId", &present);
  if (present && deviceId != deviceId_) {
    v.answered = true;
    LARIMO_RETURN_IF_ERROR(forwardTo(*this, sessionId, deviceId, w, r));
    return v;
  }
  if (present && sessionId.empty()) {
    std::string token = findDeviceToken(r);
    if (token.empty()) return api::ErrForbidden;
    auto user = deviceService_->VerifyDeviceToken(token);
    if (!user.ok()) {
      AppLog().Debugln("verify deviceToken failed, err=", user.error());
      return user.error();
    }
    v.userKey = *user;
  }
  if (v.userKey.empty()) return api::ErrForbidden;
  return v;
}

Result<ApiInfo> apiInfoFromRequest(AppBase& app, http::Request& r) {
  ApiInfo info;
  info.sessionId = api::FindSessionId(r);
  if (info.sessionId.empty()) return api::ErrForbidden;
  auto us = app.GetUserService();
  if (!us) return api::ErrOffline;
  LARIMO_ASSIGN_OR_RETURN(std::string key, us->VerifySessionId(info.sessionId));
  if (key.empty()) return api::ErrForbidden;
  info.tunnel = app.GetTunnelApi();
  if (!info.tunnel) return api::ErrOffline;
  LARIMO_ASSIGN_OR_RETURN(auto user, us->GetUser(info.sessionId));
  if (!user) return api::ErrUserNotFound;
  info.userToken = user->UUID;
  return info;
}

Status apiFile(http::ResponseWriter& w, http::Request& r, const http::Params& ps, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(auto v, app.verifySession(w, r, ps));
  if (v.answered) return Ok();
  LARIMO_ASSIGN_OR_RETURN(auto router, app.GetDeviceService()->GetFileRouter(v.userKey));
  router->ServeHTTP(w, r);
  return Ok();
}

Status serveFile(http::ResponseWriter& w, http::Request& r, const http::Params& ps, AppBase& app) {
  std::string cleaned = utils::CleanVirtualPath(ps.ByName("filepath"));
  auto parts = api::SplitDeviceRoot(cleaned);
  if (!parts.ok()) {
    http::WriteError(w, parts.error().message(), 404);
    return Ok();
  }
  std::string sessionId = api::FindSessionId(r);
  std::string userKey;
  if (!sessionId.empty()) {
    auto us = app.GetUserService();
    if (!us) {
      http::WriteError(w, api::ErrOffline.message(), 500);
      return Ok();
    }
    auto key = us->VerifySessionId(sessionId);
    if (!key.ok()) {
      http::WriteError(w, key.error().message(), 500);
      return Ok();
    }
    if (key->empty()) {
      http::WriteError(w, "forbidden", 500);
      return Ok();
    }
    userKey = *key;
  }
  std::string deviceId(parts->deviceId);
  if (deviceId.empty()) {
    if (sessionId.empty()) {
      http::WriteError(w, "not support", 500);
      return Ok();
    }
    Status st;
    listAllDevices(sessionId, w, r, app, &st);
    return st;
  }
  if (deviceId == app.DeviceId()) {
    if (sessionId.empty()) {
      std::string token = findDeviceToken(r);
      if (token.empty()) {
        http::WriteError(w, "forbidden", 500);
        return Ok();
      }
      auto user = app.GetDeviceService()->VerifyDeviceToken(token);
      if (!user.ok()) {
        http::WriteError(w, user.error().message(), 500);
        return Ok();
      }
      userKey = *user;
    }
    LARIMO_ASSIGN_OR_RETURN(auto router, app.GetDeviceService()->GetFileRouter(userKey));
    router->ServeHTTP(w, r);
    return Ok();
  }
  if (auto st = forwardTo(app, sessionId, deviceId, w, r); !st) {
    http::WriteError(w, st.error().message(), 500);
  }
  return Ok();
}

void AppBase::registerRoutes() {
  http::Router& r = *httpRouter_;
  AppBase& a = *this;
  auto get = [&](const char* path, http::Handle h) { http::RouterGet(r, path, std::move(h)); };
  get("/api/file/*filepath", fileApiHandle(a, apiFile));
  r.POST("/api/file/*filepath", fileApiHandle(a, apiFile));
  get("/api/recent/*filepath", fileApiHandle(a, apiFile));
  r.POST("/api/recent/*filepath", fileApiHandle(a, apiFile));
  r.DELETE("/api/recent/*filepath", fileApiHandle(a, apiFile));
  get("/api/star/*filepath", fileApiHandle(a, apiFile));
  r.POST("/api/star/*filepath", fileApiHandle(a, apiFile));
  r.DELETE("/api/star/*filepath", fileApiHandle(a, apiFile));
  get("/fileserve/*filepath", fileApiHandle(a, serveFile));
  get("/imageonline/:img/*filepath", fileApiHandle(a, serveFile));
  get("/api/device/list/", deviceApiHandle(a, deviceList));
  r.POST("/api/device/bind/", deviceApiHandle(a, deviceBind));
  r.POST("/api/device/rename/", deviceApiHandle(a, deviceRename));
  r.POST("/api/device/delete/", deviceApiHandle(a, forwardSessionToServer));
  get("/api/device/cache/size", sessionApiHandle(a, deviceCacheSize));
  r.POST("/api/device/cache/clear", sessionApiHandle(a, deviceCacheClear));
  get("/api/device/sharedUsers/list/", deviceApiHandle(a, forwardSessionToServer));
  r.POST("/api/device/sharedUsers/invite/", deviceApiHandle(a, forwardSessionToServer));
  r.POST("/api/device/sharedUsers/sharingCode/", deviceApiHandle(a, deviceSharingCode));
  r.POST("/api/device/scanCode/", deviceApiHandle(a, deviceScanCode));
  r.POST("/api/device/sharedUsers/ownerApprove/", deviceApiHandle(a, forwardSessionToServer));
  r.POST("/api/device/sharedUsers/ownerCancel/", deviceApiHandle(a, forwardSessionToServer));
  r.POST("/api/device/sharedUsers/receiverAccept/", deviceApiHandle(a, deviceReceiverAccept));
  r.POST("/api/device/sharedUsers/receiverReject/", deviceApiHandle(a, forwardSessionToServer));
  r.POST("/api/device/sharedUsers/detail/", deviceApiHandle(a, forwardSessionToServer));
  get("/api/user/message/list/", deviceApiHandle(a, forwardSessionToServer));
  r.POST("/api/user/message/read/", deviceApiHandle(a, forwardSessionToServer));
  get("/api/user/avatar/", deviceApiHandle(a, userAvatar));
  get("/api/user/info/", deviceApiHandle(a, userInfo));
  get("/api/version/check/", deviceApiHandle(a, forwardApiToServer));
  get("/api/device/info/", sessionApiHandle(a, deviceInfo));
  get("/api/device/linkstatus/", sessionApiHandle(a, deviceLinkStatus));
  get("/api/device/access/directly/", fileApiHandle(a, deviceAccessDirectly));
  r.POST("/api/task/cancel/", sessionApiHandle(a, taskCancel));
  r.POST("/api/task/status/", sessionApiHandle(a, taskStatus));
  get("/api/task/list/:taskType", sessionApiHandle(a, taskListByType));
  get("/api/banner/home/media/", fileApiHandle(a, forwardApiToServer));
  r.POST("/api/session/login/", fileApiHandle(a, login));
  r.POST("/api/session/logout/", fileApiHandle(a, logout));
  r.POST("/api/session/renew/", fileApiHandle(a, sessionRenew));
  r.POST("/api/session/deviceToken/", fileApiHandle(a, sessionDeviceToken));
}

}  // namespace larimo::app
