/*
 * Registers the device with the service over TLS and turns the connection into the multiplexed
 * server tunnel. NewServerPeer sends header and request in one write, reads a single answer, and
 * closes the connection on any failure after the dial. On success it wraps the session in a
 * serverPeer, which passes stream and lifetime calls on to the session and keeps the server key
 * and the list of granted users. That list is the part that changes later, so a mutex guards it.
 */
#include "device/server_peer.h"

#include <map>

#include "base/net/conn.h"
#include "conn/tls_dial.h"
#include "lib/events/events.h"
#include "lib/httpdns/httpdns.h"
#include "lib/sync/sync.h"
#include "message/framing.h"
#include "message/msg.h"
#include "message/pool.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "plexon/session.h"

namespace larimo::device {

const Error& ErrServerError = *new Error(NewError("server error"));
const Error& ErrMultipleProgress = *new Error(NewError("multiple progress"));
const Error& ErrTokenError = *new Error(NewError("token error"));
const Error& ErrDeviceUserNotFound = *new Error(NewError("device user not found"));

namespace {

constexpr const char* kRegistVersion = "0.2.57";

// The tunnel as the rest of the device sees it. Apart from the user list, its own fields are set
// in the constructor and not changed by any method, so their getters take no lock.
class serverPeer final : public api::ServerPeer {
 public:
  serverPeer(std::shared_ptr<plexon::Session> session, std::string addr, uint32_t id,
             std::string serverKey, std::map<std::string, message::DeviceUser> users,
             std::string authCode)
      : ctlSession_(std::move(session)),
        addr_(std::move(addr)),
        id_(id),
        serverKey_(std::move(serverKey)),
        deviceUsers_(std::move(users)),
        authCode_(std::move(authCode)) {}

  Result<net::ConnPtr> Accept() override { return ctlSession_->Accept(); }
  std::string Addr() override { return addr_; }
  Status Close() override { return ctlSession_->Close(); }
  const Signal& DieChannel() override { return ctlSession_->GetDieCh(); }
  bool IsClosed() override { return ctlSession_->IsClosed(); }
  std::string ServerKey() override { return serverKey_; }
  uint32_t ID() override { return id_; }

  Result<message::DeviceUser> GetDeviceUser(std::string_view userToken) override {
    sync::MutexLock l(*deviceMu_);
    auto it = deviceUsers_.find(std::string(userToken));
    if (it == deviceUsers_.end()) return ErrDeviceUserNotFound;
    // Returned by value, so the caller's copy stays valid when UpdateUserDevices replaces the map
    // after the lock is released.
    return it->second;
  }
  std::vector<message::DeviceUser> GetDeviceUsers() override {
    sync::MutexLock l(*deviceMu_);
    std::vector<message::DeviceUser> out;
    out.reserve(deviceUsers_.size());
    for (const auto& [token, u] : deviceUsers_) out.push_back(u);
    return out;
  }
  void UpdateUserDevices(const std::map<std::string, message::DeviceUser>& users) override {
    sync::MutexLock l(*deviceMu_);
    // A full replacement, not a merge: users missing from the new map lose their entry.
    deviceUsers_ = users;
  }

 private:
  std::shared_ptr<plexon::Session> ctlSession_;
  // The local address of the tunnel connection, not the service address that was dialled.
  std::string addr_;
  // The request id of the registration that opened this tunnel.
  uint32_t id_;
  std::string serverKey_;  // a key block: never logged
  std::shared_ptr<sync::Mutex> deviceMu_ = sync::NewMutex();
  std::map<std::string, message::DeviceUser> deviceUsers_;  // guarded by deviceMu_
  std::string authCode_;
};

// Both records in one buffer, so that they leave in one write.
Status WriteRegistration(net::Conn& c, const message::Message& header,
                         const message::DeviceRegistRequest& req) {
  size_t size = 8 + header.Size() + req.Size();
  std::vector<uint8_t> buf = message::Get(size);
  MutableBytes out(buf.data(), size);
  auto n1 = message::PackMessage(out, header);
  if (!n1) return n1.error();
  // The second record starts right where the first one ended, at offset n1.
  auto n2 = message::PackMessage(out.subspan(*n1), req);
  if (!n2) return n2.error();
  // Only the packed bytes are sent, not the whole buffer. The buffer goes back to the pool after
  // the write, whether or not that succeeded.
  Status st = c.Write(Bytes(buf.data(), *n1 + *n2));
  message::Put(std::move(buf));
  return st;
}

}  // namespace

Status RegistResult(int32_t success) {
  switch (success) {
    case kRegistOk:
      return Ok();
    case kRegistServerError:
      return ErrServerError;
    case kRegistMultipleProgress:
      return ErrMultipleProgress;
    case kRegistTokenError:
      return ErrTokenError;
    default:
      // An unknown code keeps its number in the text, for example "server error=7" if 7 is none of
      // the codes above.
      return Errorf("server error={}", success);
  }
}

// Blocks through the dial, the write and the read, each under its own limit from the options. The
// returned peer owns the session.
Result<std::shared_ptr<api::ServerPeer>> NewServerPeer(api::App& app, const std::string& addr,
                                                       const std::string& authCode,
                                                       const std::string& deviceId,
                                                       const std::string& fromUser,
                                                       message::DeviceType type,
                                                       const ServerPeerOptions& opts) {
  message::NetInfo info;
  if (auto ds = app.GetDeviceService()) {
    // Refreshed first, so that the local address sent below is a recent one. Without a device
    // service the fields keep their defaults and registration goes on.
    ds->RefreshNetInfo();
    (void)ds->GetLocalNetInfo(&info);
  }

  message::Message header;
  header.Version = kRegistVersion;
  header.RequestId = message::ProcessRequestId();
  header.Path = "/device/peer";
  header.Action = "POST";
  header.FromUser = fromUser;
  message::DeviceRegistRequest req;
  req.DeviceId = deviceId;
  req.DeviceType = type;
  req.AuthCode = authCode;
  req.LocalIpv4 = info.LocalIpv4;
  req.LocalPort = info.LocalPort;

  // The service's host name goes through the hosts file and HTTP DNS first; the
  // certificate and the expected server name come from the settings, whatever address is
  // dialled.
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr c,
      conn::DialServiceTLS(platform::GetSettings(), httpdns::FixAddr(addr), opts.dialTimeout));
  // From here on the connection is open, so errors go through this helper, which closes it.
  auto fail = [&c](Error e) -> Error {
    (void)c->Close();
    return e;
  };

  (void)c->SetWriteDeadline(net::DeadlineIn(opts.writeTimeout));
  if (auto st = WriteRegistration(*c, header, req); !st) return fail(st.error());
  (void)c->SetReadDeadline(net::DeadlineIn(opts.readTimeout));
  message::DeviceRegistResponse resp;
  if (auto st = message::UnpackConnMessage(*c, resp); !st) return fail(st.error());

  // A refused token is also logged as an event, before the general check below turns it into an
  // error and ends the registration.
  if (resp.Success == kRegistTokenError) {
    events::Default().Log(events::StateChanged, events::DataMap{{"item", "tokenerror"}});
  }
  if (auto st = RegistResult(resp.Success); !st) return fail(st.error());

  // Stored only after the result was accepted, so a refused registration leaves the known external
  // address as it was.
  if (auto ds = app.GetDeviceService()) ds->SetExternalIpv4(resp.ExternalIpv4);
  std::map<std::string, message::DeviceUser> users;
  // If the answer lists a token twice, the later entry wins.
  for (auto& u : resp.DeviceUsers) users[u.UserToken] = u;
  (void)c->SetDeadline(MonoTime{});
  std::string local = c->LocalAddr();
  // This device dialled the connection, yet it takes the server role in the multiplexer. The
  // deadlines were cleared just before, since those of the registration would otherwise cut the
  // long-lived tunnel.
  auto session = plexon::Server(c, plexon::serverTunnelMuxConfig);
  if (!session) return fail(session.error());
  return std::shared_ptr<api::ServerPeer>(
      std::make_shared<serverPeer>(*session, std::move(local), header.RequestId,
                                   std::move(resp.ServerKey), std::move(users), authCode));
}

}  // namespace larimo::device
