/*
 * Builds the fixed session records through one helper, so that they differ only in keep-alive
 * times, buffer sizes and idle time, and checks a record's values before use.
 */
#include "plexon/config.h"

namespace larimo::plexon {
namespace {

constexpr int32_t kMiB = 1048576;
constexpr int32_t kKiB = 1024;

// Buffer sizes are in bytes: 512 * kKiB gives 524288. Values set in the body are common to all
// records made here, so changing one changes them all.
constexpr Config Fixed(Duration interval, Duration timeout, int32_t receive, int32_t stream,
                       Duration idle) {
  Config c;
  c.KeepAliveInterval = interval;
  c.KeepAliveTimeout = timeout;
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = receive;
  c.EnableStreamBuffer = true;
  c.MaxStreamBuffer = stream;
  c.BoostTimeout = 10s;
  c.MaxIdleTimeout = idle;
  return c;
}

}  // namespace

Config DefaultConfig() { return Config{}; }

// Stops at the first bad value, so a record with several reports only the earliest in this order.
Status VerifyConfig(const Config& config) {
  // A negative interval passes: only zero would make the probe timer spin.
  if (config.KeepAliveInterval == Duration::zero()) {
    return NewError("keep-alive interval must be positive");
  }
  if (config.MaxFrameSize <= 0) return NewError("max frame size must be positive");
  // The frame header's length field has 16 bits, so 65535 is the largest payload it can state.
  if (config.MaxFrameSize > 65535) {
    return NewError("max frame size must not be larger than 65535");
  }
  if (config.MaxReceiveBuffer <= 0) return NewError("max receive buffer must be positive");
  // The stream limit counts only while stream buffers are on; with them off, zero passes.
  if (config.EnableStreamBuffer && config.MaxStreamBuffer <= 0) {
    return NewError("max stream receive buffer must be positive");
  }
  return Ok();
}

const Config directMuxConfig = Fixed(5s, 30s, 8 * kMiB, 4 * kMiB, 1800s);
const Config forwarderWifiMuxConfig = Fixed(6s, 36s, 8 * kMiB, 4 * kMiB, 900s);
const Config forwarderMuxConfig = Fixed(6s, 36s, 2 * kMiB, 512 * kKiB, 900s);
const Config serverTunnelMuxConfig = Fixed(10s, 60s, 2 * kMiB, 1 * kMiB, Duration::zero());
const Config userSessionMuxConfig = Fixed(10s, 60s, 2 * kMiB, 1 * kMiB, 900s);

}  // namespace larimo::plexon
