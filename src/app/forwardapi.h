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
// Idle limit of each write and read on a stream to another device's status route.
inline constexpr int kAccessIdleSeconds = 16;

Outcome deviceList(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome deviceBind(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome deviceRename(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome forwardSessionToServer(Gateway& g, http::ResponseWriter& w, http::Request& r,
                               const http::Params&);
Outcome deviceSharingCode(Gateway& g, http::ResponseWriter& w, http::Request& r,
                          const http::Params&);
Outcome deviceScanCode(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome deviceReceiverAccept(Gateway& g, http::ResponseWriter& w, http::Request& r,
                             const http::Params&);
// The avatar's refusals are plain-text 404s: the answer is an image.
Outcome userAvatar(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome userInfo(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome forwardApiToServer(Gateway& g, http::ResponseWriter& w, http::Request& r,
                           const http::Params&);
Outcome deviceAccessDirectly(Gateway& g, http::ResponseWriter& w, http::Request& r,
                             const http::Params&);
Outcome login(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome logout(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome sessionRenew(Gateway& g, http::ResponseWriter& w, http::Request& r, const http::Params&);
Outcome sessionDeviceToken(Gateway& g, http::ResponseWriter& w, http::Request& r,
                           const http::Params&);

Outcome deviceCacheSize(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                        const http::Params&);
Outcome deviceCacheClear(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                         const http::Params&);
// This PC's network summary: {"result": {...}} without error or success.
Outcome deviceInfo(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                   const http::Params&);
// The transport's links; refused until the transport is attached.
Outcome deviceLinkStatus(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                         const http::Params&);

}  // namespace larimo::app
