// The local HTTP API gateway: the route table, the three handler wrappers with their error
// envelopes, the access check (session or device token, this device or another) and the
// handlers that pass requests to a user's file router.
#pragma once

#include <functional>
#include <string>

#include "app/appbase.h"
#include "lib/http/router.h"

namespace larimo::app {

// Codes and scopes of the route families' error envelopes.
inline constexpr int64_t kFileApiCode = -20001;
inline constexpr const char* kFileApiScope = "filebasic";
inline constexpr int64_t kDeviceApiCode = -30001;
inline constexpr const char* kDeviceApiScope = "device";

using appFn =
    std::function<Status(http::ResponseWriter&, http::Request&, const http::Params&, AppBase&)>;
using appSessionFn = std::function<Status(const std::string& userKey, http::ResponseWriter&,
                                          http::Request&, const http::Params&, AppBase&)>;

http::Handle fileApiHandle(AppBase& app, appFn fn);
http::Handle deviceApiHandle(AppBase& app, appFn fn);
http::Handle sessionApiHandle(AppBase& app, appSessionFn fn);

// The header DEVICETOKEN when not empty, else the first query value "deviceToken".
std::string findDeviceToken(const http::Request& r);

// Forwarding to other devices arrives with the transport; until then it fails "offline".
Status forwardTo(AppBase& app, const std::string& sessionId, const std::string& deviceId,
                 http::ResponseWriter& w, http::Request& r);

struct ApiInfo {
  std::shared_ptr<api::TunnelApi> tunnel;
  std::string userToken;
  std::string sessionId;
};
// The first step of every handler that acts for a logged-in user towards the service.
Result<ApiInfo> apiInfoFromRequest(AppBase& app, http::Request& r);

Status apiFile(http::ResponseWriter& w, http::Request& r, const http::Params& ps, AppBase& app);
Status serveFile(http::ResponseWriter& w, http::Request& r, const http::Params& ps, AppBase& app);

}  // namespace larimo::app
