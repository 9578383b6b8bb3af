// The remote endpoint: one side of a session served on another device over one stream.
//
// The controlling device holds an endpoint client (NewEndpointClient) that turns each
// Endpoint operation into messages on the stream; the far device runs ServeEndpoint on the
// stream, which drives a local endpoint of its own on the requested folder.
//
// Wire: a handshake on the raw stream (magic numbers 05 27 87 from the server and 87 27 05
// from the client, then both 12-byte version blocks, which must be 0.10.0), then every
// message of package "remote" as an unsigned varint length and its protocol-buffer bytes,
// through DEFLATE (level 6, sync-flushed after each write) in both directions. The client
// sends an InitializeRequest and the server answers an InitializeResponse; from then on each
// operation is one request and its answer, in the controller's order, with no identifiers.
//
// Both sides own their stream and close it when they end. The handshake and initialisation
// run under a deadline (ProtocolTiming().handshakeTimeout) that is cleared afterwards, so
// a peer that stalls there costs one failed connection, never a stuck task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/session/endpoint.h"
#include "ostrel/pkg/session/endpoint/local/endpoint.h"

namespace larimo::ostrel::session::remote {

// The deadline of the handshake and initialisation on either side.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30'000};

// Time limits; tests shorten them.
struct Timing {
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
};
Timing& ProtocolTiming();

// The handshake on the raw stream. A failure to read or write, or wrong magic bytes, is
// "handshake transport error: " around the step's text; a version other than 0.10.0 is
// "version mismatch".
Status ClientHandshake(net::Conn& stream);
Status ServerHandshake(net::Conn& stream);

// Handshakes and initialises the far side at `root` on `stream`; the endpoint then owns
// the stream, and Shutdown closes it. On failure the stream is closed. A refusal of the
// far side is "remote error: " followed by its text.
Result<std::shared_ptr<Endpoint>> NewEndpointClient(net::ConnPtr stream, std::string_view root,
                                                    std::string_view session, Version version,
                                                    const Configuration& configuration, bool alpha);

// Called with the request's root, session identifier, version, configuration and alpha
// flag; an error refuses the initialisation ("endpoint configuration rejected").
using ConnectionValidator =
    std::function<Status(std::string_view root, std::string_view session, Version version,
                         const Configuration& configuration, bool alpha)>;

struct EndpointServerOptions {
  std::string root;                            // non-empty: replaces the requested root
  std::optional<Configuration> configuration;  // merged over the requested one
  ConnectionValidator connectionValidator;
  std::vector<local::EndpointOption> endpointOptions;
};
using EndpointServerOption = std::function<void(EndpointServerOptions*)>;

EndpointServerOption WithRoot(std::string root);
EndpointServerOption WithConfiguration(Configuration configuration);
EndpointServerOption WithConnectionValidator(ConnectionValidator validator);
EndpointServerOption WithEndpointOptions(std::vector<local::EndpointOption> options);

// Serves one endpoint on `stream` until the stream or the endpoint fails, then shuts the
// endpoint down and closes the stream. Always answers why it ended.
//
// Beyond the request's own rules, a peer may not ask for raw POSIX symbolic links, for
// staging beside the synchronised folder, or for a default owner or group: those would let
// the controlling device place links or files, or pick ownership, on this device at will.
Error ServeEndpoint(net::ConnPtr stream, const std::vector<EndpointServerOption>& options = {});

}  // namespace larimo::ostrel::session::remote
