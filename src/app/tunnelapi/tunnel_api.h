// The client of the service's HTTP API for a known base URL: log-ins, device binding,
// requests on behalf of a logged-in user, and the pass-through of browser requests.
// Keeps no state of its own; any number of tasks may use one at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/files.h"
#include "api/services.h"
#include "lib/http/curl_client.h"
#include "message/session.h"

namespace larimo::app {

// The device service's service-wide (empty token) or per-user HTTP cache; may return null.
using HttpCacheGetter = std::function<std::shared_ptr<api::HttpCache>(std::string_view userToken)>;

// Cache key and policy of the pass-through of the home-page banner.
inline constexpr std::string_view kBannerPath = "/api/banner/home/media";
inline constexpr std::string_view kBannerCacheKey = "_all/banner/home/media";

// Makes the client for the API at `baseUrl` (the server list's tunnelAddr). `client` and
// `cacher` are shared with the application for the client's life.
Result<std::shared_ptr<api::TunnelApi>> newTunnelApi(std::string baseUrl,
                                                     std::shared_ptr<http::CurlClient> client,
                                                     message::ProductChannel channel,
                                                     HttpCacheGetter cacher);

}  // namespace larimo::app
