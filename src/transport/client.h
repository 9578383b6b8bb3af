// transportClient: what this device knows about reaching one other device for one user
// (the key is the user token, ":" and the far device id). It holds the last handshake (both
// devices' network information), five peer slots, one per kind of path, and runs the
// connect races that fill them.
//
// A stream request either reuses a live path of an allowed kind, goes through the
// service's relay (with AccessTypeServerRelayFirst), or waits for a race that starts every
// allowed path at once and keeps the first live dialer of each kind. The forwarder joins a
// race only when its TCP paths have not all ended within kRaceForwarderWait (or at once
// when none could start).
//
// Lock: `mu` is also the lock of the handshake creator and of every handshake record's
// flags. It is held only for those updates, never across network input or output, a wait
// or a call into another module. Clients live as long as their transport.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/signal.h"
#include "base/time.h"
#include "lib/sync/sync.h"
#include "message/link_records.h"
#include "message/msg.h"
#include "message/transport.h"
#include "transport/transport.h"
#include "utils/creator.h"

namespace larimo::transport {

extern const Error& ErrPeerNotFound;  // "peer not found"
extern const Error& ErrAsyncMode;     // "async mode"

inline constexpr size_t kPeerSlots = 5;
inline constexpr size_t kRaceChannels = 8;
// The slot each race channel fills, in the order of the access bits 0x01 ... 0x80.
inline constexpr std::array<int, kRaceChannels> kChannelSlot = {0, 0, 1, 1, 2, 2, 3, 4};

// An established path to the far device. Live while IsClosed is false (its multiplexer
// session is open). Safe from any task.
class peerDialer {
 public:
  virtual ~peerDialer() = default;
  virtual Status Close() = 0;
  virtual const Signal& GetDieCh() = 0;
  virtual message::TransportPeerInfo Info() = 0;
  virtual bool IsClosed() = 0;
  // A new stream to the far device.
  virtual Result<net::ConnPtr> OpenStream() = 0;
};
using PeerDialerPtr = std::shared_ptr<peerDialer>;
// A race's result channel: at most one dialer, then closed.
using DialerChan = Chan<PeerDialerPtr>;

// Which far-device addresses were reached, and which of this device's the far one reached.
struct netStatus {
  bool innerTcpPing = false;
  bool ipv4Ping = false;
  bool ipv6Ping = false;
  message::TransportNetStatus Info() const { return {innerTcpPing, ipv4Ping, ipv6Ping}; }
};

// One handshake: both devices' network information, what the paths found, and the race
// that runs for it. The status flags and `connectAllCh` are guarded by the client's lock.
class handshaker final : public utils::CreatorObject {
 public:
  explicit handshaker(std::shared_ptr<sync::RWMutex> mu) : mu(std::move(mu)) {}
  Status Close() override;
  std::shared_ptr<const Signal> DieChannel() override { return dieCh; }
  bool IsClosed() override { return dieCh->IsSet(); }

  std::shared_ptr<sync::RWMutex> mu;
  message::NetInfo localNetInfo;   // fixed once made
  message::NetInfo remoteNetInfo;  // fixed once made
  netStatus localNetStatus;
  netStatus remoteNetStatus;
  // A dialer here means a peer was just stored; one slot, offered without waiting.
  std::shared_ptr<DialerChan> finishAny = std::make_shared<DialerChan>(1);
  std::shared_ptr<Signal> connectAllCh;  // the running race's end; null when none runs
  std::shared_ptr<Signal> dieCh = std::make_shared<Signal>();
};
using HandshakerPtr = std::shared_ptr<handshaker>;

class transportClient final : public utils::CreatorOwner,
                              public std::enable_shared_from_this<transportClient> {
 public:
  transportClient(std::weak_ptr<Transport> transport, std::string userToken, std::string toDeviceId,
                  message::DeviceType toDeviceType, message::Message quickMsg);
  transportClient(const transportClient&) = delete;
  transportClient& operator=(const transportClient&) = delete;

  // A new stream over the best path `access` allows (algorithm in the header comment).
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, message::AccessType access);
  // A stream over the first live stored peer the mask allows, or ErrPeerNotFound.
  Result<net::ConnPtr> tryAllPeers(const ContextPtr& ctx, message::AccessType access);
  // Makes sure a handshake and a race exist, then waits for the race's first peer or end.
  // In the background the result is ErrAsyncMode once the race has something to say.
  Result<net::ConnPtr> connectAllPeers(const ContextPtr& ctx, message::AccessType access,
                                       bool background);
  // Drops the handshake, or keeps it when it is younger than kShakeKeep and `local` has
  // the same local and external IPv4 addresses. Without `local` it is always dropped.
  void shakerReset(const std::optional<message::NetInfo>& local);
  message::TransportClientInfo LinkStatus();

  // CreatorOwner; nothing sets the signal: clients live as long as their transport.
  std::shared_ptr<Signal> DieChannel() override { return dieCh_; }
  bool IsClosed() { return dieCh_->IsSet(); }
  Status Close();
  // Closes every stored dialer (the transport going away).
  void closePeers();

  // Used by the paths.
  const std::string& userToken() const { return userToken_; }
  const std::string& toDeviceId() const { return toDeviceId_; }
  message::DeviceType toDeviceType() const { return toDeviceType_; }
  std::string key() const { return userToken_ + ":" + toDeviceId_; }
  std::shared_ptr<Transport> transport() const { return transport_.lock(); }
  const std::shared_ptr<sync::RWMutex>& mu() const { return mu_; }

  // The forwarder list last fetched (empty: none); setting it records the time of the fetch.
  std::vector<message::ForwarderInfo> forwarders();
  void setForwarders(std::vector<message::ForwarderInfo> list);
  // The dialer in `slot`, live or not; null when empty.
  PeerDialerPtr peerAt(size_t slot);

  // Puts a live dialer into its slot; false (and `d` closed) when the slot holds a live
  // one already.
  bool storePeer(int slot, const PeerDialerPtr& d, const HandshakerPtr& h);

 private:
  Result<HandshakerPtr> getShaker(int seconds);
  Result<std::shared_ptr<utils::CreatorObject>> handshake();
  void connectAll(const ContextPtr& ctx, const HandshakerPtr& h, message::AccessType access);
  struct SelectResult {
    bool allDone = false;
    bool stored = false;
  };
  // Waits on the listed channels (entries are removed as they end) until none is left, or
  // until `stopAt` (MonoTime::max(): no limit).
  SelectResult selectAll(const ContextPtr& ctx, const HandshakerPtr& h,
                         const std::array<std::shared_ptr<DialerChan>, kRaceChannels>& chans,
                         std::vector<int>& open, MonoTime stopAt);

  std::weak_ptr<Transport> transport_;
  std::shared_ptr<sync::RWMutex> mu_ = sync::NewRWMutex();
  std::unique_ptr<utils::Creator> shaker_;
  const std::string userToken_;
  const std::string toDeviceId_;
  const message::DeviceType toDeviceType_;
  const message::Message quickMsg_;
  std::shared_ptr<Signal> dieCh_ = std::make_shared<Signal>();

  // Guarded by mu_.
  std::array<PeerDialerPtr, kPeerSlots> peers_;
  std::array<bool, kPeerSlots> lastPeerStatus_{};
  bool allFinished_ = false;
  WallTime lastShake_{};
  MonoTime lastShakeMono_{};
  std::vector<message::ForwarderInfo> forwarders_;
  WallTime lastForwarder_{};
};

}  // namespace larimo::transport
