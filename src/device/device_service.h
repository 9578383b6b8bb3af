// This PC as one device of the service: the users bound to it (the PC's own logged-in user
// and the users the server granted), each with a root table, file explorer, file router
// and caches; the device database; device-token checks.
//
// Made once by the application object and alive until the process ends. Every operation
// is safe from any task; the lock is never held across a call into another service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/services.h"
#include "base/net/packet_conn.h"
#include "base/time.h"
#include "device/boltdb/bolt_db.h"
#include "device/disk_cache.h"
#include "device/messages.h"
#include "lib/sync/sync.h"

namespace larimo::device {

extern const Error& ErrUserNotInDevice;      // "user not in device"
extern const Error& ErrDeviceTokenNotFound;  // "deviceToken not found"

// Exit status of a process whose device database cannot be opened (255 - 99 on Linux).
inline constexpr int kBoltExitCode = -100;

struct ServiceOptions {
  Duration boltOpenTimeout = kBoltOpenTimeout;
  // Called instead of ending the process when the database cannot be opened (tests).
  std::function<void(const Error&)> onBoltFailure;
  MessageTimeouts timeouts;
  // This device's LAN IPv4 as it reports it; empty: the address of the outbound route.
  // Lets several devices on one machine each report their own loopback address.
  std::string localIpv4;
  // The what-is-my-IP service's URL ("/dyndns/getip" on the service's host); empty: the
  // step is skipped.
  std::string getIpURL;
  // The classic NAT-type discovery on a disguised STUN connection to `server`: the NAT
  // class and the public IP the server saw. Empty: the STUN task is skipped. (The
  // discovery client lives with the transport, which this module cannot use.)
  std::function<Result<std::pair<int, std::string>>(net::PacketConnPtr pc,
                                                    const std::string& server, bool verbose)>
      natDiscovery;
};

class deviceService;

// `app` must outlive the service; the service holds no reference that keeps it alive.
std::shared_ptr<api::DeviceService> NewService(api::App& app, ServiceOptions opts = {});

}  // namespace larimo::device
