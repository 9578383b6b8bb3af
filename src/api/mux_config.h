// Settings of a multiplexer session. The record sits with the interfaces because App hands
// it to the services (App::ServeNatConn); the multiplexer (plexon/config.h) gives its
// defaults and checks.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace larimo::plexon {

struct Config {
  // Period of keep-alive probes.
  Duration KeepAliveInterval = 2500ms;
  // How long a session may stay silent; also the time-limit for queueing control frames.
  Duration KeepAliveTimeout = 7500ms;
  // Largest PSH payload one frame carries (1 to 65535 bytes).
  int32_t MaxFrameSize = 32768;
  // The session's receive budget in bytes: no frame is read while it is used up.
  int32_t MaxReceiveBuffer = 4194304;
  // Per-stream flow control with FUL and EMP, and answering NOP with ACK.
  bool EnableStreamBuffer = true;
  // Unread bytes one stream may hold before its reader asks the writer to pause.
  int32_t MaxStreamBuffer = 1638400;
  // Grace period in which a stream may hold more unread data than its reader's estimate.
  Duration BoostTimeout = 10s;
  // A session with no activity for this long is closed; zero means no limit.
  Duration MaxIdleTimeout = Duration::zero();
};

}  // namespace larimo::plexon
