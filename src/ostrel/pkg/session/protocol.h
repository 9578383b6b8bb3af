// The table of protocol handlers: how the controller reaches an endpoint of each URL
// protocol. Handlers are registered at start (Local by the local endpoint's module, the
// device-stream protocol by the sync service); the table is safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/session/endpoint.h"
#include "ostrel/pkg/url/url.h"

namespace larimo::ostrel::session {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual Result<std::shared_ptr<Endpoint>> Dial(const url::URL& url, std::string_view prompter,
                                                 std::string_view session, Version version,
                                                 const Configuration& configuration,
                                                 bool alpha) = 0;
};

// Replaces the handler of `protocol`. A null handler is remembered and stops the process
// at its first use ("nil protocol handler registered").
void RegisterProtocolHandler(url::Protocol protocol, std::shared_ptr<ProtocolHandler> handler);
// The handler of `protocol`; `found` false when none was registered.
std::shared_ptr<ProtocolHandler> LookupProtocolHandler(url::Protocol protocol, bool* found);

}  // namespace larimo::ostrel::session
