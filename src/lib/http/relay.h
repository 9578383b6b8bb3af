// Relaying an origin's answer to a client, as a proxy does: the headers that belong to one
// connection (hop-by-hop) stay behind, the length is the answer's own when known, and the
// body goes chunked otherwise.
#pragma once

#include <string_view>

#include "lib/http/client.h"
#include "lib/http/response.h"

namespace larimo::http {

// Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te,
// Trailer, Transfer-Encoding, Upgrade; and Content-Length, which the relay sets itself.
bool IsHopByHop(std::string_view key);

// Adds the answer's end-to-end headers to `w`, sets its length (or chunking) and writes
// its status. The body is left to the caller.
void RelayHead(ResponseWriter& w, const Response& resp);

// RelayHead, then the body to its end; the body is closed in any case. The error is the
// copy's.
Status Relay(ResponseWriter& w, Response& resp);

}  // namespace larimo::http
