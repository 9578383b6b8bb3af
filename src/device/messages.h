// Messages the service's server sends this device: on streams of the server tunnel (the
// peer router) a user session to open, a device of the user found, the users granted on
// this device, a message for the user; on the local port (the message router) the check
// that an external address reaches this device.
//
// A user session is dialled out by this device to the session user's address: a keyed
// header under the server key, then everything under the user's transfer key, the
// service's request repeated and its answer read, then a multiplexer session whose server
// side this device is. Its streams go to the system router ("tcp://__" addresses) or are
// relayed to the TCP address the session names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/services.h"
#include "base/time.h"
#include "message/msg.h"
#include "plexon/config.h"

namespace larimo::device {

extern const Error& ErrUserNotMatch;      // "user not match"
extern const Error& ErrUrlNotMatch;       // "url not match"
extern const Error& ErrDeviceIdNotMatch;  // "device id not match"
// A session address whose network is not one the relay dials.
extern const Error& ErrRelayNetwork;  // "relay network not allowed"

inline constexpr Duration kPeerDialTimeout = std::chrono::seconds(10);
inline constexpr Duration kPeerWriteTimeout = std::chrono::seconds(10);
inline constexpr Duration kSessionAnswerTimeout = std::chrono::seconds(30);
inline constexpr Duration kSystemStreamTimeout = std::chrono::seconds(10);
inline constexpr Duration kRelayDialTimeout = std::chrono::seconds(10);
// The body that follows a tunnel stream's header must come within this time.
inline constexpr Duration kPeerBodyTimeout = std::chrono::seconds(10);
// A user session's answer may raise the idle limit above this many seconds.
inline constexpr int32_t kMinAnsweredIdle = 600;
// How long a handler waits for the server tunnel.
inline constexpr int kTunnelWait = 10;  // seconds

struct MessageTimeouts {
  Duration dial = kPeerDialTimeout;
  Duration write = kPeerWriteTimeout;
  Duration sessionAnswer = kSessionAnswerTimeout;
  Duration systemStream = kSystemStreamTimeout;
  Duration relayDial = kRelayDialTimeout;
  Duration body = kPeerBodyTimeout;
};

// The settings of a user session whose answer gave `idle` seconds: userSessionMuxConfig,
// with the idle limit raised to `idle` when that is above kMinAnsweredIdle.
plexon::Config UserSessionConfig(int32_t idle);

// Dials `addr` and opens the keyed, encrypted connection of a device link: `header` in the
// keyed header framing under `serverKey`, then `first` framed under `transKey`. Both keys
// are key blocks of at least 56 bytes; a shorter one is an error and nothing is dialled.
// The connection is closed on every error.
Result<net::ConnPtr> DialKeyed(const std::string& addr, std::string_view serverKey,
                               std::string_view transKey, const message::Message& header,
                               const message::MessageBody& first, const MessageTimeouts& t);

// Registers the handlers on the peer router and the message router of `app`. `service`
// must be the app's device service; the handlers hold it weakly.
void RegisterDeviceMessages(api::App& app, std::weak_ptr<api::DeviceService> service,
                            const MessageTimeouts& timeouts);

}  // namespace larimo::device
