// The local endpoint: one side of a session whose folder lies on this PC.
//
// Between calls it keeps the last snapshot and the scan cache, saves the cache at most once
// a minute when a scan replaced it, and watches the folder (recursively, by polling, or not
// at all, as the watch mode says) so that Poll returns soon after a change. Background
// tasks: a cache saver, a watcher and, for recursive watching, the watch itself; all end
// soon after Shutdown. The controller's task calls the Endpoint operations one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/session/endpoint.h"
#include "ostrel/pkg/url/url.h"

namespace larimo::ostrel::session::local {

// Time limits; tests shorten them.
struct Timing {
  std::chrono::milliseconds cacheSaveInterval{60'000};
  std::chrono::milliseconds coalescing{10};
  // Replaces the configured watch polling interval when non-zero.
  std::chrono::milliseconds pollingInterval{0};
};
Timing& EndpointTiming();

// Most paths a recursive watcher collects for an accelerated scan before it falls back to
// a full one.
inline constexpr size_t kMaxRecheckPaths = 50;

struct EndpointOptions {
  // Session identifier and alpha flag to the cache file path.
  std::function<Result<std::string>(std::string_view, bool)> cachePathCallback;
  // Session identifier and alpha flag to the staging root and whether to hide it.
  std::function<Result<std::pair<std::string, bool>>(std::string_view, bool)> stagingRootCallback;
};
using EndpointOption = std::function<void(EndpointOptions*)>;

// `configuration` is the session-wide configuration merged with the side's own.
Result<std::shared_ptr<Endpoint>> NewEndpoint(std::string_view root, std::string_view session,
                                              Version version, const Configuration& configuration,
                                              bool alpha,
                                              const std::vector<EndpointOption>& options = {});

// Dial of the Local protocol handler: NewEndpoint on the URL's path ("unable to create local
// endpoint"). A URL of another protocol is a programming error.
Result<std::shared_ptr<Endpoint>> Dial(const url::URL& url, std::string_view prompter,
                                       std::string_view session, Version version,
                                       const Configuration& configuration, bool alpha);

// Puts Dial into the session protocol-handler table under Local; the program calls it once
// at start.
void RegisterProtocolHandler();

}  // namespace larimo::ostrel::session::local
