// The device, user and session routes of the local HTTP API: the user's device list with
// this PC added, binding, renaming and sharing through the service, the cache of this PC,
// the user's profile and avatar, version check and banner, and log-in, log-out, session
// renewal and device tokens for the web application. Registered by the gateway under its
// wrappers; every handler runs on its request's task and keeps no state.
#pragma once

#include "app/gateway.h"

namespace larimo::app {

// Longest wait of a bind or invitation answer for the refreshed device list.
inline constexpr Duration kDeviceListWait = std::chrono::seconds(10);
// Max-Age of the session cookie, in seconds (seven days).
inline constexpr int kSessionCookieMaxAge = 604800;
// Bytes of a JSON request body read at most.
inline constexpr size_t kMaxRouteBody = 1 << 20;

Status deviceList(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status deviceBind(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status deviceRename(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status forwardSessionToServer(http::ResponseWriter& w, http::Request& r, const http::Params&,
                              AppBase& app);
Status deviceSharingCode(http::ResponseWriter& w, http::Request& r, const http::Params&,
                         AppBase& app);
Status deviceScanCode(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status deviceReceiverAccept(http::ResponseWriter& w, http::Request& r, const http::Params&,
                            AppBase& app);
Status userAvatar(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status userInfo(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status forwardApiToServer(http::ResponseWriter& w, http::Request& r, const http::Params&,
                          AppBase& app);
Status deviceAccessDirectly(http::ResponseWriter& w, http::Request& r, const http::Params&,
                            AppBase& app);
Status login(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status logout(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status sessionRenew(http::ResponseWriter& w, http::Request& r, const http::Params&, AppBase& app);
Status sessionDeviceToken(http::ResponseWriter& w, http::Request& r, const http::Params&,
                          AppBase& app);

Status deviceCacheSize(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                       const http::Params&, AppBase& app);
Status deviceCacheClear(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                        const http::Params&, AppBase& app);
// This PC's network summary: {"result": {...}} without error or success.
Status deviceInfo(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                  const http::Params&, AppBase& app);
// The transport's links; refused until the transport is attached.
Status deviceLinkStatus(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                        const http::Params&, AppBase& app);

}  // namespace larimo::app
