// The server tunnel: this device's registered control connection to the service's tunnel
// server. NewServerPeer dials mutual TLS (the service's CA as the only root, the tunnel host
// name from the settings), registers with one write of two length-prefixed records, reads
// the answer and turns the connection into a multiplexer session whose server side this
// device is: the service opens streams on it, each starting with a length-prefixed Message
// for the peer router.
//
// A peer lives as long as its session; every registration makes a new one. All operations
// are safe from any task.
#pragma once

#include <memory>
#include <string>

#include "api/services.h"
#include "base/time.h"
#include "message/session.h"

namespace larimo::device {

extern const Error& ErrServerError;         // "server error"
extern const Error& ErrMultipleProgress;    // "multiple progress"
extern const Error& ErrTokenError;          // "token error"
extern const Error& ErrDeviceUserNotFound;  // "device user not found"

// Registration answer codes.
inline constexpr int32_t kRegistOk = 0;
inline constexpr int32_t kRegistServerError = -300;
inline constexpr int32_t kRegistMultipleProgress = -201;
inline constexpr int32_t kRegistTokenError = -101;

inline constexpr Duration kTunnelDialTimeout = std::chrono::seconds(10);
inline constexpr Duration kRegistWriteTimeout = std::chrono::seconds(10);
inline constexpr Duration kRegistReadTimeout = std::chrono::seconds(30);

struct ServerPeerOptions {
  Duration dialTimeout = kTunnelDialTimeout;
  Duration writeTimeout = kRegistWriteTimeout;
  Duration readTimeout = kRegistReadTimeout;
};

// Registers this device at the tunnel server `addr` ("host:port"). `authCode` is the user's
// session id (user device) or the serial (share device); `fromUser` the user's token or
// empty. The device service of `app` gives the local address first and learns the external
// one from the answer. A refused registration closes the connection and gives the code's
// error; -101 also publishes one StateChanged event {"item": "tokenerror"}.
Result<std::shared_ptr<api::ServerPeer>> NewServerPeer(api::App& app, const std::string& addr,
                                                       const std::string& authCode,
                                                       const std::string& deviceId,
                                                       const std::string& fromUser,
                                                       message::DeviceType type,
                                                       const ServerPeerOptions& opts = {});

// The error of a registration answer code; none for kRegistOk.
Status RegistResult(int32_t success);

}  // namespace larimo::device
