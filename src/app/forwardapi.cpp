#include "app/forwardapi.h"

#include "api/virtual_path.h"
#include "base/task.h"
#include "fileserve/resp.h"
#include "lib/events/events.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "message/user_records.h"
#include "models/device_records.h"
#include "user/user.h"
#include "utils/byte_count.h"
#include "utils/token.h"

namespace larimo::app {
namespace {

const Error ErrParamInvalid = NewError("param invalid");
const Error ErrDeviceIdNotFound = NewError("deviceId not found");

Result<std::string> ReadBody(http::Request& r) { return ReadAll(*r.body, kMaxRouteBody); }

// A JSON object of texts; missing keys read as empty.
Result<std::map<std::string, std::string>> TextObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return v.error();
  auto o = json::ObjectReader::From(*v);
  if (!o) return o.error();
  std::map<std::string, std::string> out;
  for (const auto& [k, m] : v->members) {
    if (m.is_null()) continue;
    std::string text;
    if (auto st = json::ToText(m, k, &text); !st) return st.error();
    out[k] = text;
  }
  return out;
}

// The request comes from this PC: its peer is 127.0.0.1, ::1 or this PC's own LAN address,
// compared as parsed addresses.
bool FromThisPC(AppBase& app, const http::Request& r) {
  if (user::IsThisPCAddr(r.remoteAddr, "")) return true;
  message::NetInfo info;
  if (!app.GetLocalNetInfo(&info)) return false;
  return user::IsThisPCAddr(r.remoteAddr, info.LocalIpv4);
}

void addLocalDevice(AppBase& app, const http::Request& r,
                    std::vector<api::UserDevicePtr>* devices) {
  if (!app.ShowLocalDir() || app.GetDeviceType() != message::DeviceTypeUser) return;
  if (!FromThisPC(app, r)) return;
  auto d = std::make_shared<message::UserDevice>();
  d->DeviceId = app.DeviceId();
  d->DeviceName = "我的电脑";
  d->Online = true;
  message::DeviceRoot root;
  root.Name = "abs";
  root.DisplayName = "全部文件";
  root.AbsPath = "/";
  d->RootPaths["abs"] = root;
  devices->push_back(d);
}

void WriteRaw(http::ResponseWriter& w, const std::string& json) {
  fileserve::WriteJson(w, 200, json);
}

// {"result": {"user":..., "devices":[...]}, "success": 0}. The user's transfer key and the
// devices' token keys are left out: the browser never needs them.
std::string LoginReply(const message::User& user, const std::vector<api::UserDevicePtr>& devices) {
  message::UserPhoneLoginResult res;
  res.User = user;
  for (const auto& d : devices) {
    if (!d) continue;
    // The keys of device tokens stay on this PC.
    message::UserDevice shown = *d;
    shown.DeviceHash.clear();
    shown.DeviceToken.clear();
    res.Devices.emplace_back(shown);
  }
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("result");
  res.WriteJSON(j);
  j.MemberInt("success", 0);
  j.EndObject();
  return out;
}

Result<std::string> SessionUserKey(AppBase& app, const std::string& sessionId) {
  if (sessionId.empty()) return api::ErrForbidden;
  auto us = app.GetUserService();
  if (!us) return api::ErrOffline;
  LARIMO_ASSIGN_OR_RETURN(std::string key, us->VerifySessionId(sessionId));
  if (key.empty()) return api::ErrForbidden;
  return key;
}

void PassAnswer(http::ResponseWriter& w, http::Response& resp) {
  for (const auto& [k, values] : resp.header) {
    std::string c = http::CanonicalHeaderKey(k);
    if (c == "Connection" || c == "Keep-Alive" || c == "Transfer-Encoding" ||
        c == "Content-Length" || c == "Upgrade" || c == "Trailer" || c == "Te" ||
        c == "Proxy-Authenticate" || c == "Proxy-Authorization") {
      continue;
    }
    for (const auto& v : values) w.Headers().Add(k, v);
  }
  if (resp.contentLength > 0) {
    w.Headers().Set("Content-Length", std::to_string(resp.contentLength));
  } else {
    w.Headers().Set("Transfer-Encoding", "chunked");
  }
  w.WriteHeader(resp.status);
  (void)Copy(w, *resp.body);
  (void)resp.body->Close();
}

// Forwards a bind or an invitation answer, holding its body until a device discovery has
// refreshed the user's device list, or kDeviceListWait has passed.
void forwardAfterDeviceList(AppBase& app, const ApiInfo& info, http::BodyPtr body,
                            http::ResponseWriter& w, http::Request& r) {
  auto done = std::make_shared<Signal>();
  auto sub = events::Default().Subscribe(events::DeviceDiscovered);
  auto stop = std::make_shared<Signal>();
  auto us = app.GetUserService();
  std::string sid = info.sessionId;
  Go("app.waitDeviceList", [done, sub, stop, us, sid] {
    MonoTime deadline = SystemClock().Now() + kDeviceListWait;
    while (!stop->IsSet()) {
      Duration left = deadline - SystemClock().Now();
      if (left <= Duration::zero()) break;
      auto ev = sub->Poll(left);
      if (!ev) break;  // time is up, or the subscription ended
      if (stop->WaitFor(std::chrono::seconds(1))) break;
      if (us) {
        auto list = us->GetDevices(sid);
        if (list && !list->empty()) break;
      }
      if (stop->WaitFor(std::chrono::seconds(1))) break;
    }
    done->Set();
  });
  info.tunnel->ForwardWithSessionBody(info.userToken, info.sessionId, std::move(body), w, r, done);
  stop->Set();
  events::Default().Unsubscribe(sub);
  done->Wait();
}

}  // namespace

Status deviceList(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  std::string sid = api::FindSessionId(r);
  if (sid.empty()) return api::ErrForbidden;
  LARIMO_RETURN_IF_ERROR(SessionUserKey(app, sid));
  LARIMO_ASSIGN_OR_RETURN(auto devices, app.GetUserService()->GetDevices(sid));
  addLocalDevice(app, r, &devices);
  auto result = std::make_shared<models::DeviceListResponseResult>();
  result->Devices.emplace();
  for (const auto& d : devices) {
    if (!d) continue;
    auto e = std::make_shared<models::DeviceEntry>();
    e->ID = d->ID;
    e->DeviceID = d->DeviceId;
    e->Name = d->DeviceName;
    e->Owner = d->Owner;
    e->Online = d->Online;
    e->IP = d->PublicIp;
    e->Version = d->SdkVersion;
    e->LocalAccess = d->DeviceId == app.DeviceId();
    if (!d->RootPaths.empty()) {
      e->Roots.emplace();
      for (const auto& [name, root] : d->RootPaths) {
        if (name == "cache") continue;
        auto rr = std::make_shared<models::DeviceRoot>();
        rr->Name = root ? root->Name : "";
        rr->DisplayName = root ? root->DisplayName : "";
        e->Roots->push_back(rr);
      }
    }
    result->Devices->push_back(e);
  }
  models::DeviceListResponse resp;
  resp.result = result;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

Status deviceBind(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  Status st = info.tunnel->DeviceBind(info.userToken, info.sessionId, m["deviceSerial"]);
  AppLog().Debugln("deviceBind err=", st ? std::string() : st.error().message());
  LARIMO_RETURN_IF_ERROR(st);
  fileserve::RespSuccess(w);
  return Ok();
}

Status deviceRename(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  auto v = json::Parse(body);
  if (!v) return v.error();
  auto o = json::ObjectReader::From(*v);
  if (!o) return o.error();
  int64_t id = 0;
  std::string newName;
  LARIMO_RETURN_IF_ERROR(o->Int64("id", &id));
  LARIMO_RETURN_IF_ERROR(o->Text("newName", &newName));
  std::string answer;
  int64_t success = -1;
  LARIMO_RETURN_IF_ERROR(info.tunnel->RequestObject(
      r.method, r.path, info.userToken, info.sessionId, body, [&](std::string_view text) {
        answer = std::string(text);
        auto av = json::Parse(text);
        if (!av) return Status(av.error());
        auto ao = json::ObjectReader::From(*av);
        if (!ao) return Status(ao.error());
        return ao->Int64("success", &success);
      }));
  if (success == 0) (void)app.GetUserService()->Rename(info.sessionId, id, newName);
  WriteRaw(w, answer);
  return Ok();
}

Status forwardSessionToServer(http::ResponseWriter& w, http::Request& r, const http::Params&,
                              AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  info.tunnel->ForwardWithSession(info.userToken, info.sessionId, w, r);
  return Ok();
}

Status deviceSharingCode(http::ResponseWriter& w, http::Request& r, const http::Params&,
                         AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  std::string deviceId = r.QueryFirst("deviceId");
  if (deviceId.empty()) return ErrParamInvalid;
  LARIMO_ASSIGN_OR_RETURN(auto device, app.GetUserService()->GetDevice(info.sessionId, deviceId));
  std::string code;
  json::Writer j(&code);
  j.BeginObject();
  j.Member("deviceId", deviceId);
  j.MemberInt("id", device->ID);
  j.EndObject();
  auto result = std::make_shared<models::DeviceSharingCodeResponseResult>();
  result->QrCodeURL = app.ServerAddr() + "/qrcode/?from=app&action=deviceSharing&qrCode=" +
                      utils::EncodeWebSafe64(code);
  models::DeviceSharingCodeResponse resp;
  resp.result = result;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

Status deviceScanCode(http::ResponseWriter& w, http::Request& r, const http::Params&,
                      AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  auto v = json::Parse(body);
  if (!v) return v.error();
  auto o = json::ObjectReader::From(*v);
  if (!o) return o.error();
  std::string action, actionUrl;
  LARIMO_RETURN_IF_ERROR(o->Text("action", &action));
  LARIMO_RETURN_IF_ERROR(o->Text("actionUrl", &actionUrl));
  std::string path;
  if (!actionUrl.empty()) {
    auto u = http::NewRequest("GET", actionUrl);
    if (!u) return u.error();
    path = u->path;
  } else if (action == "deviceBind") {
    path = "/device/qrbind";
  }
  if (path == "/device/qrbind") {
    forwardAfterDeviceList(app, info, http::NewStringBody(body), w, r);
  } else {
    info.tunnel->ForwardWithSessionBody(info.userToken, info.sessionId, http::NewStringBody(body),
                                        w, r, nullptr);
  }
  return Ok();
}

Status deviceReceiverAccept(http::ResponseWriter& w, http::Request& r, const http::Params&,
                            AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  forwardAfterDeviceList(app, info, nullptr, w, r);
  return Ok();
}

Status userAvatar(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  auto fail = [&w](const Error& e) {
    http::WriteError(w, e.message(), 404);
    return Ok();
  };
  auto info = apiInfoFromRequest(app, r);
  if (!info) return fail(info.error());
  auto user = app.GetUserService()->GetUser(info->sessionId);
  if (!user) return fail(user.error());
  auto req = http::NewRequest(r.method == "HEAD" ? "HEAD" : "GET", (*user)->Avatar);
  if (!req) return fail(req.error());
  if (req->scheme.empty()) return fail(NewError("avatar is not a URL"));
  req->ctx = r.Context();
  auto resp = app.GetHttpClient()->Do(*req);
  if (!resp) return fail(resp.error());
  PassAnswer(w, *resp);
  return Ok();
}

Status userInfo(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  LARIMO_ASSIGN_OR_RETURN(auto user, app.GetUserService()->GetUser(info.sessionId));
  auto u = std::make_shared<models::UserInfo>();
  u->UID = user->UID;
  u->UUID = user->UUID;
  u->NickName_ = user->NickName;
  u->Avatar_ = "/api/user/avatar/";
  auto result = std::make_shared<models::UserInfoResponseResult>();
  result->User = u;
  models::UserInfoResponse resp;
  resp.result = result;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

Status forwardApiToServer(http::ResponseWriter& w, http::Request& r, const http::Params&,
                          AppBase& app) {
  if (auto tunnel = app.GetTunnelApi()) {
    tunnel->Forward(w, r);
    return Ok();
  }
  if (r.path.rfind("/api/banner/home/media", 0) == 0) {
    if (auto cache = app.GetDeviceService()->GetCache("")) {
      if (auto f = cache->Get("_all/banner/home/media")) {
        auto data = ReadAll(**f, kMaxRouteBody);
        (void)(*f)->Close();
        if (data) {
          fileserve::WriteJson(w, 200, *data);
          return Ok();
        }
      }
    }
  }
  return ErrNetworkNotReady;
}

Status deviceAccessDirectly(http::ResponseWriter&, http::Request& r, const http::Params&,
                            AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, apiInfoFromRequest(app, r));
  if (r.QueryFirst("deviceId").empty()) return ErrDeviceIdNotFound;
  // Reaching another device needs the transport.
  return api::ErrNotSupported;
}

Status login(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  auto us = app.GetUserService();
  if (!us) return api::ErrOffline;
  Result<api::LoginResultPtr> res = api::ErrOffline;
  // Only a log-in from this PC itself may make its user this PC's own user.
  if (auto concrete = std::dynamic_pointer_cast<user::userService>(us)) {
    res = concrete->PhoneLoginFrom(
        m["username"], m["password"],
        FromThisPC(app, r) ? user::Origin::kThisPC : user::Origin::kNetwork);
  } else {
    res = us->PhoneLogin(m["username"], m["password"], false);
  }
  if (!res) return res.error();
  std::string sid = (*res)->SessionId;
  LARIMO_ASSIGN_OR_RETURN(auto user, us->GetUser(sid));
  LARIMO_ASSIGN_OR_RETURN(auto devices, us->GetDevices(sid));
  addLocalDevice(app, r, &devices);
  http::Cookie c;
  c.name = "sessionid";
  c.value = sid;
  c.maxAge = kSessionCookieMaxAge;
  c.path = "/";
  http::SetCookie(w, c);
  events::Default().Log(events::StateChanged,
                        events::DataMap{{"item", "userlogin"}, {"sessionId", user->SessionId}});
  message::User shown = *user;
  shown.TransKey.clear();  // the browser never receives a transfer key
  WriteRaw(w, LoginReply(shown, devices));
  return Ok();
}

Status logout(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  LARIMO_RETURN_IF_ERROR(apiInfoFromRequest(app, r));
  AppLog().Debugln("remoteAddr=", r.remoteAddr);
  if (FromThisPC(app, r)) {
    // Only the person at this PC may let another user take it.
    if (auto concrete = std::dynamic_pointer_cast<user::userService>(app.GetUserService())) {
      concrete->ReleaseOwner();
    }
    events::Default().Log(events::StateChanged, events::DataMap{{"item", "userlogout"}});
  }
  http::Cookie c;
  c.name = "sessionid";
  c.path = "/";
  http::SetCookie(w, c);
  fileserve::RespSuccess(w);
  return Ok();
}

Status sessionRenew(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  auto us = app.GetUserService();
  if (!us) return api::ErrOffline;
  LARIMO_ASSIGN_OR_RETURN(auto res, us->SessionLogin("", m["sessionId"], false));
  LARIMO_ASSIGN_OR_RETURN(auto user, us->GetUser(res->SessionId));
  LARIMO_ASSIGN_OR_RETURN(auto devices, us->GetDevices(res->SessionId));
  message::User shown = *user;
  shown.TransKey.clear();
  WriteRaw(w, LoginReply(shown, devices));
  return Ok();
}

Status sessionDeviceToken(http::ResponseWriter& w, http::Request& r, const http::Params&,
                          AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  LARIMO_RETURN_IF_ERROR(SessionUserKey(app, m["sessionId"]));
  LARIMO_ASSIGN_OR_RETURN(std::string token,
                          app.GetUserService()->GetDeviceToken(m["sessionId"], m["deviceId"]));
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("result");
  j.BeginObject();
  j.Member("deviceToken", token);
  j.EndObject();
  j.MemberInt("success", 0);
  j.EndObject();
  WriteRaw(w, out);
  return Ok();
}

Status deviceCacheSize(const std::string& userKey, http::ResponseWriter& w, http::Request&,
                       const http::Params&, AppBase& app) {
  auto cache = app.GetDeviceService()->GetCache(userKey);
  if (!cache) return api::ErrUserNotFound;
  LARIMO_ASSIGN_OR_RETURN(int64_t size, cache->CacheSize());
  auto info = std::make_shared<models::CacheSizeInfo>();
  info->Readable = utils::ByteCountBinary(size);
  info->Total = std::to_string(size);
  models::DeviceCacheSizeResponse resp;
  resp.result = info;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

Status deviceCacheClear(const std::string& userKey, http::ResponseWriter& w, http::Request&,
                        const http::Params&, AppBase& app) {
  if (auto cache = app.GetDeviceService()->GetCache(userKey)) (void)cache->Clear();
  fileserve::RespSuccess(w);
  return Ok();
}

namespace {
std::string NatTypeName(int32_t t) {
  static const char* const kNames[] = {
      "Test failed",          "Unexpected response from the STUN server",
      "Not behind a NAT",     "UDP is blocked",
      "Full cone NAT",        "Symetric NAT",
      "Restricted NAT",       "Port restricted NAT",
      "Symetric UDP firewall"};
  if (t < 0 || t >= static_cast<int32_t>(std::size(kNames))) return "Unknown";
  return kNames[t];
}
}  // namespace

Status deviceInfo(const std::string&, http::ResponseWriter& w, http::Request&, const http::Params&,
                  AppBase& app) {
  message::NetInfo info;
  (void)app.GetLocalNetInfo(&info);
  bool connected = app.PeerCreator() && app.PeerCreator()->Try().second;
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("result");
  j.BeginObject();
  j.MemberBool("connected", connected);
  j.Member("externalIpv4", info.ExternalIpv4);
  j.MemberInt("externalIpv4Port", info.ExternalIpv4Port);
  j.Member("externalIpv6", info.ExternalIpv6);
  j.MemberInt("externalIpv6Port", info.ExternalIpv6Port);
  j.Member("localIpv4", info.LocalIpv4);
  j.MemberInt("localPort", info.LocalPort);
  j.Member("udpIp", info.UdpIp);
  j.Member("udpNatType", NatTypeName(info.UdpNatType));
  j.MemberInt("udpPort", info.UdpPort);
  j.MemberBool("wifi", app.Wifi());
  j.EndObject();
  j.EndObject();
  WriteRaw(w, out);
  return Ok();
}

Status deviceLinkStatus(const std::string&, http::ResponseWriter&, http::Request&,
                        const http::Params&, AppBase& app) {
  if (!app.GetTransport()) return api::ErrNotSupported;
  return api::ErrNotSupported;
}

}  // namespace larimo::app
