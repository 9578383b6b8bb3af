// The default settings of a multiplexer session, their checks, and the five fixed records
// the system uses.
#pragma once

#include "api/mux_config.h"
#include "base/result.h"

namespace larimo::plexon {

// The settings used when a session is made without a record.
Config DefaultConfig();

// Checks what a session cannot run without; the texts are the system's own.
Status VerifyConfig(const Config& config);

// Shared, read-only records. Change a copy.
extern const Config directMuxConfig;         // direct and reverse TCP, UDP with KCP
extern const Config forwarderWifiMuxConfig;  // forwarder sessions on Wi-Fi, far side of all
extern const Config forwarderMuxConfig;      // forwarder sessions otherwise
extern const Config serverTunnelMuxConfig;   // the server tunnel
extern const Config userSessionMuxConfig;    // user sessions the service asks for

}  // namespace larimo::plexon
