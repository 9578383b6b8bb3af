// Relaying an origin's answer to a client, as a proxy does: the headers that belong to one
// connection (hop-by-hop) stay behind, the length is the answer's own when known, and the
// body goes chunked otherwise.
#pragma once

#include <cstdint>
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

// Answers declaring at least this many bytes are relayed by CopyOverlapped: below it the
// second task costs more than the overlap saves.
inline constexpr int64_t kOverlapCopyMinBytes = 4 << 20;

// RelayHead, then the body to its end; the body is closed in any case. The error is the
// copy's.
Status Relay(ResponseWriter& w, Response& resp);

// Copies `src` to `dst` until the end of `src`, reading on the calling task while a second
// task writes, so that neither side waits for the other's call to finish; what arrives
// during a write goes out together in the next one, and whatever has been read is written
// at once, without waiting for more. `*copied` counts the bytes `dst` took. The error is
// the first failure other than the end of `src`: after a read failure what was read
// before it is written first; after a write failure reading stops at its next return.
Status CopyOverlapped(Writer& dst, Reader& src, int64_t* copied);

}  // namespace larimo::http
