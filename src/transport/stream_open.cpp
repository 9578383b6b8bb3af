// Stream opening: one per-device client per user token and far device, the link status of
// all clients, and the network reset that reaches every client's handshake.
#include <openssl/sha.h>

#include "api/errors.h"
#include "lib/json/writer.h"
#include "message/framing.h"
#include "transport/client.h"
#include "transport/forwarder_path.h"
#include "transport/tcp_paths.h"
#include "transport/transport.h"
#include "transport/udp_path.h"

namespace larimo::transport {

// Allocated and not freed, so the references stay valid even while other static objects are
// destroyed at exit.
const Error& ErrErrorKey = *new Error(NewError("error key"));
const Error& ErrClientNotFound = *new Error(NewError("client not found"));

// Gives the first four bytes of the token's SHA-256 as eight hex digits, high half of each byte
// first (0x3f becomes "3f"). Log lines can then tell tokens apart without printing them.
std::string TokenTag(std::string_view token) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(token.data()), token.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

PathFn Transport::pathFor(int channel) const {
  // A path set in the options wins over the built-in one. The range is checked before the array is
  // indexed; a channel outside it goes to the switch, where numbers without a case, negative ones
  // included, get the forwarder path.
  if (channel >= 0 && channel < static_cast<int>(kRaceChannels) && opts_.paths[channel]) {
    return opts_.paths[channel];
  }
  switch (channel) {
    case 0:
      return localToRemoteByInnerTcp;
    case 1:
      return remoteToLocalByInnerTcp;
    case 2:
      return localToRemoteByIpv4;
    case 3:
      return remoteToLocalByIpv4;
    case 4:
      return localToRemoteByIpv6;
    case 5:
      return remoteToLocalByIpv6;
    case 6:
      return p2pByUDP;
    default:
      return p2pByForwarder;
  }
}

std::shared_ptr<transportClient> Transport::client(std::string_view userToken,
                                                   std::string_view deviceId,
                                                   message::DeviceType type) {
  // The device type is not part of the key: a later call with another type gets the existing
  // client, which keeps the type it was built with.
  std::string key = std::string(userToken) + ":" + std::string(deviceId);
  {
    sync::ReadLock l(*mu);
    if (auto it = clients.find(key); it != clients.end()) return it->second;
  }
  // Built without holding the lock, so two callers may both get here for one key. The emplace
  // below keeps whichever entry went in first and returns that one to both; the other new client
  // is dropped.
  auto fresh = std::make_shared<transportClient>(weak_from_this(), std::string(userToken),
                                                 std::string(deviceId), type,
                                                 newMessage("/transport/quick_connect", userToken));
  sync::WriteLock l(*mu);
  auto [it, added] = clients.emplace(key, fresh);
  return it->second;
}

Result<net::ConnPtr> Transport::OpenStream(const ContextPtr& ctx, std::string_view userToken,
                                           std::string_view deviceId, message::DeviceType type,
                                           uint32_t access) {
  return client(userToken, deviceId, type)
      ->OpenStream(ctx, static_cast<message::AccessType>(access));
}

// Copies the shared pointers under the read lock, so that callers can run client methods after mu
// is released, on clients that stay alive meanwhile.
std::vector<std::shared_ptr<transportClient>> Transport::clientList() {
  std::vector<std::shared_ptr<transportClient>> out;
  sync::ReadLock l(*mu);
  out.reserve(clients.size());
  for (const auto& [key, c] : clients) out.push_back(c);
  return out;
}

std::vector<std::shared_ptr<message::TransportClientInfo>> Transport::LinkStatus() {
  std::vector<std::shared_ptr<message::TransportClientInfo>> out;
  for (const auto& c : clientList()) {
    out.push_back(std::make_shared<message::TransportClientInfo>(c->LinkStatus()));
  }
  return out;
}

// Matches on the device id alone, so the first client met for that device is used, whatever its
// user token. Its status is read after mu is released. Null means no such client, or no online
// peer with a type below 3.
std::shared_ptr<message::TransportPeerInfo> Transport::AccessDirectly(std::string_view deviceId) {
  std::shared_ptr<transportClient> found;
  {
    sync::ReadLock l(*mu);
    for (const auto& [key, c] : clients) {
      if (c->toDeviceId() == deviceId) {
        found = c;
        break;
      }
    }
  }
  if (!found) return nullptr;
  message::TransportClientInfo info = found->LinkStatus();
  if (TransportLog().DebugOn()) {
    std::string text;
    json::Writer w(&text);
    info.WriteJSON(w);
    TransportLog().Debugln("info=", text);
  }
  for (const auto& p : info.Peers) {
    if (p.Online && p.PeerType < 3) return std::make_shared<message::TransportPeerInfo>(p);
  }
  return nullptr;
}

void Transport::NetworkReset() {
  auto a = App();
  if (!a.ok()) return;
  // The result of the look-up is ignored: the clients are reset even when it fails.
  message::NetInfo info;
  (void)(*a)->GetLocalNetInfo(&info);
  for (const auto& c : clientList()) c->shakerReset(info);
}

Result<std::shared_ptr<transportClient>> Transport::clientByName(std::string_view name) {
  // Tokens may hold ":", device ids do not.
  size_t at = name.rfind(':');
  // The colon is only tested for; the look-up takes the whole name, in the same "token:device"
  // form that client() builds. "abc" gives ErrErrorKey, while "u:d" without a client gives
  // ErrClientNotFound.
  if (at == std::string_view::npos) return ErrErrorKey;
  sync::ReadLock l(*mu);
  auto it = clients.find(std::string(name));
  if (it == clients.end()) return ErrClientNotFound;
  return it->second;
}

Status Transport::OnClientConnected(std::string_view key) {
  LARIMO_ASSIGN_OR_RETURN(auto c, clientByName(key));
  auto relay = forwarderMux(*c);
  // Without a forwarder mux there are no streams to move, which counts as success.
  if (!relay) return Ok();
  const std::string name(key);
  const std::string device = c->toDeviceId();
  // The callback writes the stream's id and the client key to the connection it is given;
  // swapClient unpacks the same request type. It captures copies, as `key` is only a view of the
  // caller's text.
  return relay->SwapClientConns([name, device](uint32_t id, const net::ConnPtr& s) {
    message::SwapClientRequest req;
    req.Id = id;
    req.Name = name;
    TransportLog().Debugln("forwarderMux SwapClientConns id=", id, "key=", device);
    return message::PackConnMessage(*s, req);
  });
}

// Unlike OpenClientSwapConn, returns the connection with no request written on it.
Result<net::ConnPtr> Transport::OpenDirectSwapConn(std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(auto c, clientByName(name));
  return c->tryAllPeers(Context::Background(), message::kAccessLiveNoForwarder);
}

Result<net::ConnPtr> Transport::OpenClientSwapConn(std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(auto c, clientByName(name));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr s,
                          c->tryAllPeers(Context::Background(), message::kAccessLiveNoForwarder));
  TransportLog().Debugln("requesting swapClient, userToken=", TokenTag(c->userToken()),
                         "deviceId=", c->toDeviceId());
  (void)s->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  // The write deadline covers this one message and is reset before the stream is handed out. On
  // failure the stream is closed here, because the caller receives only the error.
  if (Status st = message::PackConnMessage(*s, newMessage(kSwapClientPath, c->userToken()));
      !st.ok()) {
    (void)s->Close();
    return st.error();
  }
  (void)s->SetWriteDeadline(MonoTime{});
  return s;
}

void Transport::putSwapListener(const std::string& name, const swapplexon::SwapListenerPtr& l) {
  swapplexon::SwapListenerPtr old;
  {
    sync::WriteLock lk(*mu);
    auto& slot = swapServers[name];
    // Putting the same listener again must not close it, so only a different one is taken out. It
    // is closed after the block, when mu is no longer held.
    if (slot != l) old = std::move(slot);
    slot = l;
  }
  if (old) (void)old->Close();
}

void Transport::removeSwapListener(const std::string& name, const swapplexon::SwapListenerPtr& l) {
  {
    sync::WriteLock lk(*mu);
    // Erases the entry only while it still holds `l`: a late removal of a replaced listener leaves
    // its successor in place. `l` itself is closed either way.
    if (auto it = swapServers.find(name); it != swapServers.end() && it->second == l) {
      swapServers.erase(it);
    }
  }
  (void)l->Close();
}

Status Transport::serveSwapConn(uint32_t id, const std::string& name, const net::ConnPtr& stream) {
  swapplexon::SwapListenerPtr l;
  {
    sync::ReadLock lk(*mu);
    if (auto it = swapServers.find(name); it != swapServers.end()) l = it->second;
  }
  // A listener that is closed but still in the map is answered like a missing one. The shared
  // pointer keeps it alive for the call below, which runs without mu.
  if (!l || l->IsClosed()) return ErrListenerNotFind;
  // Logs only what follows the last colon, which keeps the token out: "a:b:dev1" gives "dev1".
  // With no colon, npos + 1 wraps to 0 and the whole name would be logged.
  TransportLog().Debugln("serveSwapConn id=", id, "key=", name.substr(name.rfind(':') + 1));
  return l->SwapServerConn(name, id, stream);
}

Status Transport::swapClient(const ContextPtr& ctx, const message::Message& msg,
                             const net::ConnPtr& conn, const msgrouter::Params&) {
  std::any relayed = ctx ? ctx->Value(kStreamForwarder) : std::any();
  // A missing context, a missing value or one that is not a bool makes the cast yield null, and
  // the stream is treated as not forwarded. A marked stream is closed before anything is read from
  // it.
  if (auto* b = std::any_cast<bool>(&relayed); b != nullptr && *b) {
    (void)conn->Close();
    return ErrSwapInForwardStream;
  }
  message::SwapClientRequest req;
  (void)conn->SetReadDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  if (Status st = message::UnpackConnMessage(*conn, req); !st.ok()) {
    (void)conn->Close();
    return st;
  }
  (void)conn->SetReadDeadline(MonoTime{});
  // Only the link's own user may move a stream, and only one of its links to this device.
  auto a = App();
  std::optional<std::string> user = ctx ? LinkUser(ctx) : std::nullopt;
  // Starts as the refusal, so a failed check below gives the same error as an unknown listener.
  // For user "u1" on device "d9" only the name "u1:d9" passes.
  Status st = ErrListenerNotFind;
  if (a.ok() && user && *user == msg.FromUser &&
      req.Name == msg.FromUser + ":" + (*a)->DeviceId()) {
    st = serveSwapConn(req.Id, req.Name, conn);
  }
  TransportLog().Debugln("serveSwapConn err=", st.ok() ? Error() : st.error());
  // A refused replacement is closed: nothing would ever read it.
  if (!st.ok()) (void)conn->Close();
  return st;
}

}  // namespace larimo::transport
