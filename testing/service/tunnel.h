// The stand-in's tunnel server and relay.
//
// Tunnel: a device registers on the TLS message endpoint ("/device/peer" and a
// DeviceRegistRequest); the answer is scripted or, by default, decided by the grant function
// (a user device needs a live session of its from-user, a share device is let in); after a
// success the connection carries a multiplexer session whose client side the service is.
//
// Relay, at the users' `userAddr` (plain TCP): a keyed header under the service's server key,
// then everything under the from-user's transfer key. "/device/usersession" completes a user
// session the service asked a device for; "/device/p2povertcp" carries the caller's first
// message to the target device's system router over a user session with that device and then
// passes bytes both ways. The service's pseudo-user has no relay of its own: its sessions
// dial the message endpoint's address, which hands them here (keyed by the server key).
//
// Every operation is safe from any task.
#pragma once

#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "base/net/tcp.h"
#include "base/result.h"
#include "base/task.h"
#include "message/msg.h"
#include "message/session.h"

namespace larimo::plexon {
class Session;
}

namespace larimo::service {

// A scripted answer that never comes: the registration is left waiting until the device
// gives up.
inline constexpr int32_t kRegistSilent = INT32_MIN;

// One user granted on a registering device.
struct Grant {
  int32_t uid = 0;
  std::string uuid;
  std::string transKey;
  std::string deviceToken;
  std::string deviceHash;
  // The roots the user is granted, by name; empty for the device's own user.
  std::map<std::string, message::DeviceRoot> roots;
};

struct RegisteredDevice {
  std::string deviceId;
  int32_t type = 0;
  std::string fromUser;
  std::string localIpv4;
  int32_t localPort = 0;
  std::string remoteAddr;
};

// A user session the service asks a device for. The header's and the request's users are
// given apart so that a mismatch can be asked for; `answerUrl` is what the relay's answer
// repeats (the request's own URL when empty).
struct UserSessionAsk {
  std::string deviceId;
  std::string headerUser;
  std::string requestUser;
  std::string url;
  int32_t idle = 0;
  std::string answerUrl;
};

// The first message a caller sent through the relay, as it arrived: the keyed header and the
// framed message's exact bytes (length prefix included).
struct RelayedCall {
  message::Message header;
  std::string framed;
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  // Whether a registration is let in, and whom it grants; an error answers "token error".
  using GrantFn = std::function<Result<std::vector<Grant>>(const message::Message& header,
                                                           const message::DeviceRegistRequest&)>;
  // The transfer key of a user; empty when the user is unknown.
  using KeyFn = std::function<std::string(const std::string& uuid)>;

  TunnelServer(GrantFn grant, KeyFn keys);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  Status Start(const std::string& relayListen);
  void Close();

  std::string RelayAddr() const { return relayAddr_; }
  std::string ServerKey() const { return serverKey_; }

  // Serves one registration that arrived on the message endpoint, the header already read.
  // Takes `c` over; returns once the registration ended (the session then runs on its own).
  void Register(net::ConnPtr c, const message::Message& header);

  // Whether a user device is told its granted users ("/device/user-discovered") on its tunnel
  // right after it registered, as the service announces a device's users; the device then
  // reports its users' root folders ("/device/update"). A device takes the list only once
  // its link to the service is set up, which may come after the tunnel: it is told again
  // every two seconds until it reports, while its tunnel lives.
  void AnnounceUsers(bool on);
  // The device reported itself and its users' roots ("/device/update").
  void DeviceReported(const std::string& deviceId);
  // Waits until `deviceId` has reported itself at least `count` times in all.
  bool WaitReported(const std::string& deviceId, size_t count, Duration limit) const;
  // The next registrations answer these codes, one each, whatever the grant function says.
  void ScriptAnswers(std::vector<int32_t> codes);
  // Registration requests read, in order.
  std::vector<message::DeviceRegistRequest> Registrations() const;
  std::vector<RegisteredDevice> Online() const;
  bool IsOnline(const std::string& deviceId) const;
  // Waits until `deviceId` has a live tunnel made by at least `count` registrations in all.
  bool WaitOnline(const std::string& deviceId, size_t count, Duration limit) const;
  // Closes every tunnel.
  void DropAll();

  // Opens a stream on the device's tunnel and writes `header` and `body` framed on it; the
  // stream is returned so that a caller can see it closed.
  Result<net::ConnPtr> SendPeerMessage(const std::string& deviceId, const message::Message& header,
                                       const message::MessageBody& body);
  // Asks the device for a user session and waits for it to dial the relay; the session's
  // client side (the service's end) is returned.
  Result<std::shared_ptr<plexon::Session>> OpenUserSession(const UserSessionAsk& ask,
                                                           Duration limit);
  // Serves one relay connection that arrived elsewhere (the pseudo-user's sessions reach the
  // message endpoint's address); returns when it ends, leaving `c` to the caller.
  void ServeRelayConn(net::ConnPtr c) { ServeRelay(std::move(c)); }
  // Connections the relay accepted.
  size_t RelayDials() const;
  std::vector<RelayedCall> Relayed() const;

 private:
  struct Tunnel;
  struct Pending;

  void ServeRelay(net::ConnPtr c);
  void Announce(const std::shared_ptr<Tunnel>& t, const message::DeviceRegistResponse& users,
                size_t reported);
  void RelayCall(net::ConnPtr enc, const message::Message& header);
  void CompleteSession(net::ConnPtr enc);
  Result<std::shared_ptr<plexon::Session>> SystemSession(const std::string& deviceId,
                                                         const std::string& user);
  bool Track(const net::ConnPtr& c);
  void Untrack(const net::ConnPtr& c);

  GrantFn grant_;
  KeyFn keys_;
  std::string serverKey_;
  std::shared_ptr<net::TcpListener> relayL_;
  std::string relayAddr_;
  WaitGroup tasks_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;                                      // guarded by mu_
  std::deque<int32_t> script_;                               // guarded by mu_
  bool announce_ = false;                                    // guarded by mu_
  std::vector<message::DeviceRegistRequest> registrations_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;   // by device id, guarded by mu_
  std::map<std::string, size_t>
      registered_;                         // successful registrations by device id, guarded by mu_
  std::map<std::string, size_t> reports_;  // "/device/update" by device id, guarded by mu_
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;  // by request id, guarded by mu_
  std::map<std::string, std::shared_ptr<plexon::Session>> systemSessions_;  // guarded by mu_
  std::set<net::ConnPtr> conns_;                                            // guarded by mu_
  uint32_t lastId_ = 0;                                                     // guarded by mu_
  size_t relayDials_ = 0;                                                   // guarded by mu_
  std::vector<RelayedCall> relayed_;                                        // guarded by mu_
};

}  // namespace larimo::service
