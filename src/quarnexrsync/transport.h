// How the engine reaches the receiving device: every exchange asks for a stream of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/result.h"

namespace larimo::quarnexrsync {

// The engine's only way to another device. The stream it gives already carries the
// request's routing message, so the engine speaks its protocol from the first byte.
// Implementations are safe for concurrent calls.
class RsyncTransport {
 public:
  virtual ~RsyncTransport() = default;
  virtual Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, std::string_view userToken,
                                          std::string_view deviceId, int deviceType) = 0;
};

// Opens a new transfer stream to one receiver each time it is asked; a file job binds its
// transport to its user and target device. Safe for concurrent calls.
class StreamFactory {
 public:
  virtual ~StreamFactory() = default;
  virtual Result<net::ConnPtr> OpenStream(const ContextPtr& ctx) = 0;
};

}  // namespace larimo::quarnexrsync
