// Forwarding a request of the local HTTP API to another device of the user: the request is
// rewritten for the far device, sent on a stream of its own from the transport, and the
// far device's answer comes back through the user's HTTP cache.
#include <string>

#include "api/errors.h"
#include "api/virtual_path.h"
#include "app/app_log.h"
#include "app/cache_policy.h"
#include "app/gateway.h"
#include "httpcache/http_cache.h"
#include "lib/http/client.h"
#include "models/file_records.h"
#include "models/record.h"
#include "utils/files/net_helpers.h"

namespace larimo::app {
namespace {

// The idle limits of a forwarded request's stream, per direction.
constexpr int kForwardIdleSeconds = 16;

bool IsRsyncPath(std::string_view path) {
  return path.starts_with("/api/file/basic/copy") || path.starts_with("/api/file/basic/download") ||
         path.starts_with("/api/bisync/sessionCreate") || path.starts_with("/api/file/basic/move");
}

// The headers a browser sends for this PC alone: they never leave it.
void DropBrowserCredentials(http::Request& r) {
  r.header.Del("Cookie");
  r.header.Del("Authorization");
  r.header.Del("SESSIONID");
}

void KeepFirstValue(http::Request& r, std::string_view key) {
  const auto& values = r.header.Values(key);
  if (values.size() > 1) r.header.SetValues(key, {values.front()});
}

message::UserDevice Describe(std::string id, int32_t type, const api::RootTable& roots) {
  message::UserDevice d;
  d.DeviceId = std::move(id);
  d.DeviceType = type;
  for (const auto& [name, root] : roots) d.RootPaths[name] = root;
  return d;
}

}  // namespace

// A copy, move, download or sync-session-create request, rebuilt so that the far device
// learns the destination device's roots.
Result<http::Request> Gateway::newRsyncRequest(const std::string& sessionId,
                                               const std::string& userToken,
                                               const http::Request& r) {
  LARIMO_ASSIGN_OR_RETURN(std::string body, readForwardBody(r));
  auto rec = models::ReadRecord<models::FileBasicCopyRequest>(body);
  if (rec.ok() && r.path.starts_with("/api/file/basic/download")) {
    rec->Destination = "/" + s_.deviceId + "/cache/download";
    body = models::MarshalBinary(&*rec);
  }
  if (!rec.ok() || !rec->Paths || rec->Paths->empty() || rec->Destination.empty()) {
    return NewError("param invalid");
  }
  LARIMO_ASSIGN_OR_RETURN(auto source, api::SplitDeviceRoot(rec->Paths->front()));
  LARIMO_ASSIGN_OR_RETURN(auto dest, api::SplitDeviceRoot(rec->Destination));
  http::Request out = cloneRequest(r, std::move(body));
  KeepFirstValue(out, "CHANNEL");
  out.header.Del("TARGETDEVICE");
  if (source.deviceId == dest.deviceId) return out;
  message::UserDevice target;
  if (dest.deviceId == s_.deviceId) {
    LARIMO_ASSIGN_OR_RETURN(auto explorer, s_.devices->GetExplorer(userToken));
    auto roots = explorer->RootPaths();
    target = Describe(s_.deviceId, static_cast<int32_t>(s_.deviceType),
                      roots ? *roots : api::RootTable{});
  } else {
    LARIMO_ASSIGN_OR_RETURN(auto users, Users());
    LARIMO_ASSIGN_OR_RETURN(auto d, users->GetDevice(sessionId, dest.deviceId));
    if (!d) return api::ErrDeviceNotMatched;
    target = *d;
  }
  out.header.Set("TARGETDEVICE", message::EncodeTargetDevice(target));
  return out;
}

Status Gateway::forwardTo(const std::string& sessionId, const std::string& deviceId,
                          http::ResponseWriter& w, http::Request& r) {
  LARIMO_ASSIGN_OR_RETURN(auto users, Users());
  LARIMO_ASSIGN_OR_RETURN(auto user, users->GetUser(sessionId));
  if (!user) return api::ErrUserNotFound;
  LARIMO_ASSIGN_OR_RETURN(auto far, users->GetDevice(sessionId, deviceId));
  if (!far) return api::ErrDeviceNotMatched;
  if (!s_.transport) return api::ErrOffline;
  const bool withSession = !sessionId.empty();

  http::Request out = r;
  if (withSession && IsRsyncPath(r.path)) {
    LARIMO_ASSIGN_OR_RETURN(out, newRsyncRequest(sessionId, user->UUID, r));
  } else if (withSession) {
    out.header.Del("TARGETDEVICE");
  }
  DropBrowserCredentials(out);
  if (withSession) {
    // Set anew, never after the caller's values: the far device reads the first one.
    out.header.Set("REQUESTDEVICE", s_.deviceId);
    out.header.Set("DEVICETOKEN",
                   genDeviceToken(far->DeviceHash, user->UUID, std::to_string(user->UID)));
  }

  const uint32_t access = accessTypeFromRequest(out);
  api::RequestOpener opener = [transport = s_.transport, uuid = user->UUID, deviceId,
                               type = static_cast<message::DeviceType>(far->DeviceType),
                               access](const http::Request& q) -> Result<http::Response> {
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr stream,
                            transport->OpenStream(q.Context(), uuid, deviceId, type, access));
    auto writer = utils::NewIdleConn(stream, 0, kForwardIdleSeconds);
    if (auto st = http::WriteRequest(*writer, q); !st) {
      (void)stream->Close();
      return st.error();
    }
    auto reader = utils::NewIdleConn(stream, kForwardIdleSeconds, 0);
    auto resp = http::ReadResponse(reader, q.method);
    if (!resp.ok()) {
      (void)stream->Close();
      return resp.error();
    }
    resp->body = httpcache::NewStreamBody(resp->body, stream);
    return resp;
  };

  CachePlan plan{out, api::kCacheNone, ""};
  // Without a session the far device decides every time: never an answer from here.
  if (withSession) {
    LARIMO_ASSIGN_OR_RETURN(plan, cachePolicyFromRequest(*far, out));
  }
  auto cache = s_.devices->GetHttpCache(user->UUID);
  if (!cache) {
    cache = httpcache::NewHttpCache(nullptr);
    plan.policy = api::kCacheNone;
  }
  if (auto st = cache->Do(plan.policy, plan.key, opener, w, plan.request); !st) {
    AppLog().Debugln("forward to deviceId=", deviceId, " path=", r.path,
                     " failed, err=", st.error());
    http::WriteError(w, st.error().message(), 503);
  }
  return Ok();
}

}  // namespace larimo::app
