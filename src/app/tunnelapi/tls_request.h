// Requests to the service's TLS message endpoint: one mutually authenticated TLS
// connection per request, carrying one framed Message header and one framed body, answered
// by one framed body. Keeps nothing between calls; safe from any number of tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "message/message_body.h"
#include "message/msg.h"
#include "message/transport.h"

namespace larimo::app {

// The service's addresses are not known yet.
extern const Error& ErrNetworkNotReady;  // "network not ready"

inline constexpr Duration kTlsDialTimeout = std::chrono::seconds(10);
inline constexpr Duration kTlsWriteTimeout = std::chrono::seconds(10);
inline constexpr Duration kTlsReadTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kClientVersion = "0.2.57";

struct TlsEndpoint {
  // The endpoint's "host:port"; empty: the service's addresses are not known yet.
  std::string peerAddr;
  // Maps the host to the address to dial ("" keeps it); may be null.
  std::function<std::string(const std::string& host)> resolve;
  // Time limits, shortened by tests.
  Duration dialTimeout = kTlsDialTimeout;
  Duration writeTimeout = kTlsWriteTimeout;
  Duration readTimeout = kTlsReadTimeout;
};

// Sends `header` and `request` framed in one write over a TLS connection that presents the
// client certificate of the assets and trusts only the assets' CA, with the settings' TLS
// server name; merges the one framed answer into `response` (not cleared first).
// "network not ready" without a peer address.
Status TlsRequest(const TlsEndpoint& ep, const message::Message& header,
                  const message::MessageBody& request, message::MessageBody* response);

// The forwarders for a connection of the user's; the answer's status must be "OK".
Result<message::FetchForwarderResponse> FetchForwarders(
    const TlsEndpoint& ep, std::string_view userToken,
    const message::FetchForwarderRequest& request);

// Asks the service to send an SMS code; returns the reference code.
Result<std::string> SendSMSCode(const TlsEndpoint& ep, std::string_view action,
                                std::string_view refCode);

}  // namespace larimo::app
