// "/transport/netinfo" on the system router: another device, through the service's relay,
// asks for this device's network information.
#pragma once

#include "api/services.h"
#include "base/time.h"
#include "msgrouter/router.h"

namespace larimo::transport {

inline constexpr Duration kNetInfoWriteTimeout = std::chrono::seconds(10);

// Writes this device's NetInfo, framed, on `conn` and closes it.
Status ProcessNetInfo(api::App& app, const ContextPtr& ctx, const message::Message& msg,
                      const net::ConnPtr& conn, const msgrouter::Params& params);

}  // namespace larimo::transport
