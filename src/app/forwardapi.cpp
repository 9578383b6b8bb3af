/*
 * Answers the local API's routes for the account, its devices, sessions and the cache. Handlers
 * first settle who is asking, through the gateway, a session id in the body or an Identity passed
 * in; login and forwardApiToServer need no session. The answer then comes from the local user and
 * device services, from the server through the tunnel, or, in deviceAccessDirectly, from the far
 * device over a transport stream. A handler that has written its answer to w returns Ok, while a
 * returned error leaves the answer to the caller, so errors have to be found before writing
 * starts.
 */
#include "app/forwardapi.h"

#include "api/errors.h"
#include "api/virtual_path.h"
#include "app/app_log.h"
#include "app/tunnelapi/tls_request.h"
#include "base/task.h"
#include "fileserve/resp.h"
#include "lib/events/events.h"
#include "lib/http/client.h"
#include "lib/http/relay.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "message/link_records.h"
#include "message/user_records.h"
#include "models/device_records.h"
#include "user/user.h"
#include "utils/byte_count.h"
#include "utils/files/net_helpers.h"
#include "utils/token.h"

namespace larimo::app {
namespace {

// Allocated once and never freed, so the references stay valid even while other static objects are
// destroyed at exit.
const Error& ErrParamInvalid = *new Error(NewError("param invalid"));
const Error& ErrDeviceIdNotFound = *new Error(NewError("deviceId not found"));

// Uses up the request's body: a handler that still wants to forward the request has to wrap the
// returned text in a new body, as deviceScanCode does.
Result<std::string> ReadBody(http::Request& r) { return ReadAll(*r.body, kMaxRouteBody); }

// A JSON object of texts; missing keys read as empty.
Result<std::map<std::string, std::string>> TextObject(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return v.error();
  // Only the error of o matters here: it stops a body that is not an object before its members are
  // walked.
  auto o = json::ObjectReader::From(*v);
  if (!o) return o.error();
  std::map<std::string, std::string> out;
  for (const auto& [k, m] : v->members) {
    // A null counts as a missing key. Callers look keys up with operator[], which yields an empty
    // string for both.
    if (m.is_null()) continue;
    std::string text;
    if (auto st = json::ToText(m, k, &text); !st) return st.error();
    out[k] = text;
  }
  return out;
}

// This PC as a device of the list, for a request from this PC itself when the host shows
// local folders.
void addLocalDevice(const GatewayServices& s, bool thisPC,
                    std::vector<message::UserDevice>* devices) {
  // All three conditions must hold, so a browser elsewhere on the network is never shown this
  // entry. The entry exists only in the reply being built; nothing is registered with the user
  // service.
  if (!s.showLocalDir || s.deviceType != message::DeviceTypeUser || !thisPC) return;
  message::UserDevice& d = devices->emplace_back();
  d.DeviceId = s.deviceId;
  d.DeviceName = "我的电脑";
  d.Online = true;
  message::DeviceRoot root;
  root.Name = "abs";
  root.DisplayName = "全部文件";
  root.AbsPath = "/";
  d.RootPaths["abs"] = root;
}

// The text goes out as it stands, so it must already be complete JSON.
void WriteRaw(http::ResponseWriter& w, const std::string& json) {
  fileserve::WriteJson(w, 200, json);
}

// {"result": {"user":..., "devices":[...]}, "success": 0}. The user's transfer key and the
// devices' token keys are left out: the browser never needs them.
std::string LoginReply(const message::User& user, const std::vector<message::UserDevice>& devices) {
  message::UserPhoneLoginResult res;
  // The user is written as given. Callers clear TransKey on a copy before they call, and a new
  // caller has to do the same.
  res.User = user;
  for (const auto& d : devices) {
    // The keys of device tokens stay on this PC.
    message::UserDevice shown = d;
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

// Forwards a bind or an invitation answer, holding its body until a device discovery has
// refreshed the user's device list, or kDeviceListWait has passed.
void forwardAfterDeviceList(Gateway& g, const ApiInfo& info, http::BodyPtr body,
                            http::ResponseWriter& w, http::Request& r) {
  // The worker sets done when the body may go; the handler sets stop when the forward has
  // returned. Subscribing before the worker and the forward start means that a discovery during
  // either is not missed. The worker holds its own references to the signals, the subscription and
  // the user service.
  auto done = std::make_shared<Signal>();
  auto sub = events::Default().Subscribe(events::DeviceDiscovered);
  auto stop = std::make_shared<Signal>();
  auto us = g.services().users;
  std::string sid = info.sessionId;
  Go("app.waitDeviceList", [done, sub, stop, us, sid] {
    // The deadline covers the whole loop, so repeated events do not extend the wait: after an
    // event at 3 seconds, the next Poll gets only what is left. The one-second pauses are not cut
    // to the deadline and can carry the loop slightly past it.
    MonoTime deadline = SystemClock().Now() + kDeviceListWait;
    while (!stop->IsSet()) {
      Duration left = deadline - SystemClock().Now();
      if (left <= Duration::zero()) break;
      auto ev = sub->Poll(left);
      if (!ev) break;  // time is up, or the subscription ended
      // An event only says that a device was seen, so the user's list gets a second to catch up
      // before it is read. An empty or failed list leads to another pause and then to the next
      // event. Waiting on stop rather than sleeping lets a finished forward end the pause early.
      if (stop->WaitFor(std::chrono::seconds(1))) break;
      if (us) {
        auto list = us->GetDevices(sid);
        if (list && !list->empty()) break;
      }
      if (stop->WaitFor(std::chrono::seconds(1))) break;
    }
    // Reached from every break, timeout included, so the held body is released whether or not a
    // device turned up.
    done->Set();
  });
  info.tunnel->ForwardWithSessionBody(info.userToken, info.sessionId, std::move(body), w, r, done);
  // The order matters when the forward returns early: stop ends a pause, and Unsubscribe ends a
  // Poll that could otherwise last until the deadline. Only then is it quick to wait for done,
  // which keeps the worker's loop from outliving the handler.
  stop->Set();
  events::Default().Unsubscribe(sub);
  done->Wait();
}

}  // namespace

// Copies chosen fields into the reply's own records instead of writing the devices out, so
// DeviceHash and DeviceToken do not reach the browser. A field added to UserDevice stays hidden
// until it is copied here.
Outcome deviceList(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(Identity who, g.Authenticate(r, std::nullopt));
  LARIMO_ASSIGN_OR_RETURN(auto devices, g.services().users->GetDevices(who.sessionId));
  addLocalDevice(g.services(), who.thisPC, &devices);
  auto result = std::make_shared<models::DeviceListResponseResult>();
  // Set even when there are no devices, so the reply holds an empty list rather than an unset one.
  result->Devices.emplace();
  for (const auto& d : devices) {
    auto e = std::make_shared<models::DeviceEntry>();
    e->ID = d.ID;
    e->DeviceID = d.DeviceId;
    e->Name = d.DeviceName;
    e->Owner = d.Owner;
    e->Online = d.Online;
    e->IP = d.PublicIp;
    e->Version = d.SdkVersion;
    e->LocalAccess = d.DeviceId == g.services().deviceId;
    if (!d.RootPaths.empty()) {
      e->Roots.emplace();
      for (const auto& [name, root] : d.RootPaths) {
        // The cache root is internal and is not listed. A device whose only root is cache still
        // gets Roots, but as an empty list.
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

// Asks the server through the tunnel's DeviceBind rather than passing the request on. A missing
// deviceSerial arrives there as an empty string. The outcome is logged before an error returns, so
// failures show up in the log too.
Outcome deviceBind(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  Status st = info.tunnel->DeviceBind(info.userToken, info.sessionId, m["deviceSerial"]);
  AppLog().Debugln("deviceBind err=", st ? std::string() : st.error().message());
  LARIMO_RETURN_IF_ERROR(st);
  fileserve::RespSuccess(w);
  return Ok();
}

// Lets the server rename first and changes the local list only after it agreed. The id and name
// are read before anything is sent, so a body that cannot be read never reaches the server.
Outcome deviceRename(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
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
  // Starts at -1 because 0 means success: without an answer that was read, the local name must not
  // change.
  int64_t success = -1;
  LARIMO_RETURN_IF_ERROR(info.tunnel->RequestObject(
      r.method, r.path, info.userToken, info.sessionId, body, [&](std::string_view text) {
        // Kept as a copy, since the text is only a view. The browser later gets exactly this
        // answer, also when the server reports a failure in it.
        answer = std::string(text);
        auto av = json::Parse(text);
        if (!av) return Status(av.error());
        auto ao = json::ObjectReader::From(*av);
        if (!ao) return Status(ao.error());
        return ao->Int64("success", &success);
      }));
  if (success == 0) (void)g.services().users->Rename(info.sessionId, id, newName);
  WriteRaw(w, answer);
  return Ok();
}

Outcome forwardSessionToServer(Gateway& g, http::ResponseWriter& w, http::Request& r,
                               const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
  info.tunnel->ForwardWithSession(info.userToken, info.sessionId, w, r);
  return Ok();
}

// Builds the link behind a sharing QR code. For device FAR1 with ID 7 the code is a JSON object
// with deviceId "FAR1" and id 7, in web-safe base64 so that it can stand in the query without
// further escaping.
Outcome deviceSharingCode(Gateway& g, http::ResponseWriter& w, http::Request& r,
                          const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
  std::string deviceId = r.QueryFirst("deviceId");
  if (deviceId.empty()) return ErrParamInvalid;
  LARIMO_ASSIGN_OR_RETURN(auto device, g.services().users->GetDevice(info.sessionId, deviceId));
  std::string code;
  json::Writer j(&code);
  j.BeginObject();
  j.Member("deviceId", deviceId);
  j.MemberInt("id", device->ID);
  j.EndObject();
  auto result = std::make_shared<models::DeviceSharingCodeResponseResult>();
  result->QrCodeURL = g.services().serverAddr + "/qrcode/?from=app&action=deviceSharing&qrCode=" +
                      utils::EncodeWebSafe64(code);
  models::DeviceSharingCodeResponse resp;
  resp.result = result;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

// Works out which server page a scanned code means, because only a bind has to wait for the device
// list. A non-empty actionUrl decides alone; action counts only when there is no URL.
Outcome deviceScanCode(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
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
    // Used purely to parse the URL; this request is never sent. Only the path is compared, so a
    // query after /device/qrbind makes no difference.
    auto u = http::NewRequest("GET", actionUrl);
    if (!u) return u.error();
    path = u->path;
  } else if (action == "deviceBind") {
    path = "/device/qrbind";
  }
  if (path == "/device/qrbind") {
    // ReadBody has consumed the original body, so both branches send the same text in a new one.
    forwardAfterDeviceList(g, info, http::NewStringBody(body), w, r);
  } else {
    info.tunnel->ForwardWithSessionBody(info.userToken, info.sessionId, http::NewStringBody(body),
                                        w, r, nullptr);
  }
  return Ok();
}

Outcome deviceReceiverAccept(Gateway& g, http::ResponseWriter& w, http::Request& r,
                             const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
  // The body has not been read here, so no replacement is passed.
  forwardAfterDeviceList(g, info, nullptr, w, r);
  return Ok();
}

// Fetches the picture on the browser's behalf, with a new request that carries none of the
// browser's headers or cookies. Failures before the relay become plain 404 answers, as the caller
// is expecting an image rather than JSON.
Outcome userAvatar(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  auto fail = [](const Error& e) { return Outcome::PlainText(e, 404); };
  auto info = g.apiInfoFromRequest(r);
  if (!info) return fail(info.error());
  auto user = g.services().users->GetUser(info->sessionId);
  if (!user) return fail(user.error());
  auto req = http::NewRequest(r.method == "HEAD" ? "HEAD" : "GET", (*user)->Avatar);
  if (!req) return fail(req.error());
  // An empty or relative avatar has no scheme and so names no host to ask.
  if (req->scheme.empty()) return fail(NewError("avatar is not a URL"));
  // Ties the fetch to the browser's request, so that it can end together with it.
  req->ctx = r.Context();
  auto resp = g.services().httpClient->Do(*req);
  if (!resp) return fail(resp.error());
  (void)http::Relay(w, *resp);
  return Ok();
}

Outcome userInfo(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
  LARIMO_ASSIGN_OR_RETURN(auto user, g.services().users->GetUser(info.sessionId));
  auto u = std::make_shared<models::UserInfo>();
  u->UID = user->UID;
  u->UUID = user->UUID;
  u->NickName_ = user->NickName;
  // Points at the route served by userAvatar instead of the stored URL, so the browser loads the
  // picture through this PC.
  u->Avatar_ = "/api/user/avatar/";
  auto result = std::make_shared<models::UserInfoResponseResult>();
  result->User = u;
  models::UserInfoResponse resp;
  resp.result = result;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

// With a tunnel the request goes to the server and whatever comes back is final. The cached banner
// is tried only when there is no tunnel, and a missing cache, entry or readable file each end in
// ErrNetworkNotReady.
Outcome forwardApiToServer(Gateway& g, http::ResponseWriter& w, http::Request& r,
                           const http::Params&) {
  if (auto tunnel = g.services().tunnel ? g.services().tunnel() : nullptr) {
    tunnel->Forward(w, r);
    return Ok();
  }
  if (r.path.rfind("/api/banner/home/media", 0) == 0) {
    // The banner is the same for all users, hence the empty user key and the _all prefix.
    if (auto cache = g.services().devices->GetCache("")) {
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

// Tells the browser how to reach a far device without this PC in between: an address and a token
// for it. The far device is asked for its external address over a transport stream, but a direct
// connection that the transport already has takes precedence. With neither, HTTPAddr stays unset
// and the reply carries the token alone.
Outcome deviceAccessDirectly(Gateway& g, http::ResponseWriter& w, http::Request& r,
                             const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(ApiInfo info, g.apiInfoFromRequest(r));
  std::string deviceId = r.QueryFirst("deviceId");
  if (deviceId.empty()) return ErrDeviceIdNotFound;
  const GatewayServices& s = g.services();
  if (!s.transport) return api::ErrNotSupported;
  LARIMO_ASSIGN_OR_RETURN(auto user, s.users->GetUser(info.sessionId));
  LARIMO_ASSIGN_OR_RETURN(auto device, s.users->GetDevice(info.sessionId, deviceId));
  // The far device's own status route, opened by a token minted for it.
  LARIMO_ASSIGN_OR_RETURN(std::string token, s.users->GetDeviceToken(info.sessionId, deviceId));
  LARIMO_ASSIGN_OR_RETURN(
      http::Request ask,
      http::NewRequest("GET", "http://127.0.0.1/api/device/info/?deviceId=" + deviceId));
  ask.header.Set("REQUESTDEVICE", s.deviceId);
  ask.header.Set("DEVICETOKEN", token);
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr stream,
      s.transport->OpenStream(r.Context(), user->UUID, deviceId,
                              static_cast<message::DeviceType>(device->DeviceType),
                              message::kAccessAll));
  // One request and one answer share the stream, so both directions get the idle limit, and a
  // silent far device cannot hold the handler forever.
  auto idle = utils::NewIdleConn(stream, kAccessIdleSeconds, kAccessIdleSeconds);
  auto resp = http::RoundTrip(idle, ask);
  if (!resp) {
    (void)stream->Close();
    return resp.error();
  }
  auto body = ReadAll(*resp->body, kMaxRouteBody);
  (void)resp->body->Close();
  if (!body) return body.error();
  // The far device answers with its own deviceInfo: {"result": {...}}.
  std::string externalIpv4;
  int64_t externalPort = 0;
  LARIMO_ASSIGN_OR_RETURN(auto answer, json::Parse(*body));
  LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(answer));
  if (const json::Value* result = top.Find("result"); result != nullptr && !result->is_null()) {
    LARIMO_ASSIGN_OR_RETURN(auto o, json::ObjectReader::From(*result));
    // These keys must match the ones deviceInfo writes, since the other end answers with that
    // handler. A missing or null result leaves the port at 0, which rules out the external address
    // below.
    LARIMO_RETURN_IF_ERROR(o.Text("externalIpv4", &externalIpv4));
    LARIMO_RETURN_IF_ERROR(o.Int64("externalIpv4Port", &externalPort));
  }
  auto access = std::make_shared<models::DeviceAccessInfo>();
  access->DeviceToken = token;
  if (auto peer = s.transport->AccessDirectly(deviceId)) {
    access->HTTPAddr = "http://" + peer->RemoteAddr;
  } else if (externalPort > 0) {
    access->HTTPAddr = "http://" + externalIpv4 + ":" + std::to_string(externalPort);
  }
  models::DeviceAccessInfoResponse out;
  out.result = access;
  fileserve::RespJson(200, out, w);
  return Ok();
}

// Logs in by phone and password and then answers with the user and the devices. Everything that
// can fail comes before the cookie, the event and the body, so a failed log-in leaves no cookie
// behind.
Outcome login(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  LARIMO_ASSIGN_OR_RETURN(auto us, g.Users());
  bool thisPC = g.FromThisPC(r);
  // A placeholder, as a Result needs a value; both branches below replace it.
  Result<api::LoginResultPtr> res = api::ErrOffline;
  // Only a log-in from this PC itself may make its user this PC's own user.
  if (auto concrete = std::dynamic_pointer_cast<user::userService>(us)) {
    res = concrete->PhoneLoginFrom(m["username"], m["password"],
                                   thisPC ? user::Origin::kThisPC : user::Origin::kNetwork);
  } else {
    res = us->PhoneLogin(m["username"], m["password"], false);
  }
  if (!res) return res.error();
  std::string sid = (*res)->SessionId;
  LARIMO_ASSIGN_OR_RETURN(auto user, us->GetUser(sid));
  LARIMO_ASSIGN_OR_RETURN(auto devices, us->GetDevices(sid));
  addLocalDevice(g.services(), thisPC, &devices);
  http::Cookie c;
  c.name = "sessionid";
  c.value = sid;
  c.maxAge = kSessionCookieMaxAge;
  c.path = "/";
  // The cookie is a response header, so it has to be set before WriteRaw sends the body.
  http::SetCookie(w, c);
  events::Default().Log(events::StateChanged,
                        events::DataMap{{"item", "userlogin"}, {"sessionId", user->SessionId}});
  // Cleared on a copy, because the user service's own object still needs its key.
  message::User shown = *user;
  shown.TransKey.clear();  // the browser never receives a transfer key
  WriteRaw(w, LoginReply(shown, devices));
  return Ok();
}

// Requires a valid session. From this PC it also releases the owner and reports the event; a
// caller elsewhere only gets its cookie emptied.
Outcome logout(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_RETURN_IF_ERROR(g.apiInfoFromRequest(r));
  AppLog().Debugln("remoteAddr=", r.remoteAddr);
  if (g.FromThisPC(r)) {
    // Only the person at this PC may let another user take it.
    if (auto concrete = std::dynamic_pointer_cast<user::userService>(g.services().users)) {
      concrete->ReleaseOwner();
    }
    events::Default().Log(events::StateChanged, events::DataMap{{"item", "userlogout"}});
  }
  http::Cookie c;
  c.name = "sessionid";
  // Browsers tell cookies apart by name and path, so both must equal those set in login, or the
  // old cookie would stay beside the empty one.
  c.path = "/";
  http::SetCookie(w, c);
  fileserve::RespSuccess(w);
  return Ok();
}

// Needs no session cookie: the session id in the body is the proof, and SessionLogin decides on
// it. Unlike login it sets no cookie, logs no event and does not add this PC's local folders. The
// lookups use the id SessionLogin returned, not the one sent.
Outcome sessionRenew(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  LARIMO_ASSIGN_OR_RETURN(auto us, g.Users());
  LARIMO_ASSIGN_OR_RETURN(auto res, us->SessionLogin("", m["sessionId"], false));
  LARIMO_ASSIGN_OR_RETURN(auto user, us->GetUser(res->SessionId));
  LARIMO_ASSIGN_OR_RETURN(auto devices, us->GetDevices(res->SessionId));
  message::User shown = *user;
  shown.TransKey.clear();
  WriteRaw(w, LoginReply(shown, devices));
  return Ok();
}

Outcome sessionDeviceToken(Gateway& g, http::ResponseWriter& w, http::Request& r,
                           const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadBody(r));
  LARIMO_ASSIGN_OR_RETURN(auto m, TextObject(body));
  // The session comes in the body: the web application asks for a token of its own session.
  LARIMO_RETURN_IF_ERROR(g.VerifySession(m["sessionId"]));
  LARIMO_ASSIGN_OR_RETURN(std::string token,
                          g.services().users->GetDeviceToken(m["sessionId"], m["deviceId"]));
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

// Reports the size twice: Readable for display, and Total as the exact number of bytes in text
// form, such as "1536".
Outcome deviceCacheSize(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request&,
                        const http::Params&) {
  auto cache = g.services().devices->GetCache(who.userKey);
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

Outcome deviceCacheClear(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request&,
                         const http::Params&) {
  // A user without a cache has nothing to clear and gets the same success reply.
  if (auto cache = g.services().devices->GetCache(who.userKey)) (void)cache->Clear();
  fileserve::RespSuccess(w);
  return Ok();
}

namespace {
// The number is the position in the table, so the order of the names is part of its meaning: 3
// gives "UDP is blocked", while -1 and 9 fall outside the nine names and give "Unknown". A name
// inserted in the middle would shift those after it.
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

// Describes this device's network state. deviceAccessDirectly on another device reads externalIpv4
// and externalIpv4Port from this reply, so renaming them breaks devices that still ask for the old
// keys.
Outcome deviceInfo(const Identity&, Gateway& g, http::ResponseWriter& w, http::Request&,
                   const http::Params&) {
  const GatewayServices& s = g.services();
  message::NetInfo info;
  (void)s.devices->GetLocalNetInfo(&info);
  // The callback may be unset, and calling an empty std::function throws; wifi is guarded the same
  // way below.
  bool connected = s.serverConnected && s.serverConnected();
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
  j.MemberBool("wifi", s.wifi && s.wifi());
  j.EndObject();
  j.EndObject();
  WriteRaw(w, out);
  return Ok();
}

Outcome deviceLinkStatus(const Identity&, Gateway& g, http::ResponseWriter& w, http::Request&,
                         const http::Params&) {
  message::TransportStatusResponse resp;
  if (g.services().transport) {
    auto clients = g.services().transport->LinkStatus();
    if (!clients.empty()) {
      // Created only when there are links, so without a transport or without links Clients stays
      // unset instead of being an empty list.
      resp.Result.Clients.emplace();
      for (const auto& c : clients) {
        if (c) resp.Result.Clients->push_back(*c);
      }
    }
  }
  std::string out;
  json::Writer j(&out);
  resp.WriteJSON(j);
  WriteRaw(w, out);
  return Ok();
}

}  // namespace larimo::app
