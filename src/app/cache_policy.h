// How a request forwarded to another device of the user travels: the connection kinds its
// stream may use, and the cache policy and key under which this PC keeps the far device's
// answer (httpcache/http_cache.h gives the policies). Pure functions of the request and
// the far device's record, safe from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/http/request.h"
#include "message/user_records.h"

namespace larimo::app {

// Access types of the stream (bits of the transport's AccessType).
inline constexpr uint32_t kAccessImmediate = 0x1FF;   // every kind, or a live link / relay at once
inline constexpr uint32_t kAccessLanOrRelay = 0x103;  // LAN TCP both ways, or at once
inline constexpr uint32_t kAccessAll = 0xFF;          // every kind, no shortcut

// Request bodies that forwarding reads whole are refused beyond this size.
inline constexpr size_t kMaxForwardBody = 4 << 20;  // bytes (4 MiB)

// Far devices from this SDK version on answer the hash check of served files.
inline constexpr const char* kMinHashCheckVersion = "0.2.38";

uint32_t accessTypeFromRequest(const http::Request& r);

// A shallow copy of `r` (same context) whose body is `body`, with Content-Length set to its
// length and Transfer-Encoding removed.
http::Request cloneRequest(const http::Request& r, std::string body);

struct CachePlan {
  http::Request request;  // to send on
  int policy = 0;
  std::string key;
};
// The policy and key for `r` forwarded to `far`. A list request's body is read whole (and
// travels on as read); a body over kMaxForwardBody, or one that cannot be read, fails with
// "param invalid". Keys are made only of the far device's id and of parts of the request
// that cannot climb out of the cache's folder; otherwise the policy is 0.
Result<CachePlan> cachePolicyFromRequest(const message::UserDevice& far, const http::Request& r);

// A device token for the device whose device hash is `deviceHash`, acting for the user
// `userToken` with numeric id `uid`.
std::string genDeviceToken(std::string_view deviceHash, std::string_view userToken,
                           std::string_view uid);

// Reads a request body whole, at most kMaxForwardBody bytes; "param invalid" otherwise.
Result<std::string> readForwardBody(const http::Request& r);

}  // namespace larimo::app
