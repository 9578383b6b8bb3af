// Stream opening: one per-device client per user token and far device, the link status of
// all clients, and the network reset that reaches every client's handshake.
#include <openssl/sha.h>

#include "api/errors.h"
#include "lib/json/writer.h"
#include "transport/client.h"
#include "transport/tcp_paths.h"
#include "transport/transport.h"
#include "transport/udp_path.h"

namespace larimo::transport {

const Error ErrErrorKey = NewError("error key");
const Error ErrClientNotFound = NewError("client not found");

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

namespace {

// Race channel 7 (forwarder) ends at once until its path exists.
void noPath(const ContextPtr&, const std::shared_ptr<transportClient>&, const HandshakerPtr&,
            const std::shared_ptr<DialerChan>&) {}

}  // namespace

PathFn Transport::pathFor(int channel) const {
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
      return noPath;
  }
}

std::shared_ptr<transportClient> Transport::client(std::string_view userToken,
                                                   std::string_view deviceId,
                                                   message::DeviceType type) {
  std::string key = std::string(userToken) + ":" + std::string(deviceId);
  {
    sync::ReadLock l(*mu);
    if (auto it = clients.find(key); it != clients.end()) return it->second;
  }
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
  message::NetInfo info;
  (void)(*a)->GetLocalNetInfo(&info);
  for (const auto& c : clientList()) c->shakerReset(info);
}

Status Transport::OnClientConnected(std::string_view key) {
  // Tokens may hold ":", device ids do not.
  size_t at = key.rfind(':');
  if (at == std::string_view::npos) return ErrErrorKey;
  {
    sync::ReadLock l(*mu);
    if (clients.find(std::string(key)) == clients.end()) return ErrClientNotFound;
  }
  // Relayed streams move onto the new path once the forwarder's swap listener exists; a
  // client without a forwarder session has nothing to move.
  return Ok();
}

}  // namespace larimo::transport
