// Transport: this device's connection manager for streams to other devices of a user. It
// registers the message routes through which other devices and the service reach this
// device's transport, answers network-information, echo and ping requests, and runs the
// connection bus that pairs a connection another device dials back with the task that asked
// for it.
//
// Made once by the application object; it lives as long as the process. Every operation is
// safe from any task. `mu` guards the tables and is never held across network input or
// output or a call into another module.
#pragma once

#include <array>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/net/conn.h"
#include "base/signal.h"
#include "base/time.h"
#include "lib/logger/logger.h"
#include "lib/swapplexon/swap.h"
#include "lib/sync/sync.h"
#include "message/link_records.h"
#include "message/msg.h"
#include "message/transport.h"
#include "msgrouter/router.h"

namespace larimo::transport {

// What the transport needs of the application object.
class TransportApp {
 public:
  virtual ~TransportApp() = default;
  virtual std::string DeviceId() = 0;
  virtual Result<message::FetchForwarderResponse> FetchForwarders(
      std::string_view userToken, const message::FetchForwarderRequest& request) = 0;
  virtual std::shared_ptr<http::Router> GetHttpRouter() = 0;
  virtual Status GetLocalNetInfo(message::NetInfo* info) = 0;
  virtual std::shared_ptr<msgrouter::MsgRouter> GetMsgRouter() = 0;
  virtual std::shared_ptr<msgrouter::MuxRouter> GetP2PRouter() = 0;
  virtual std::shared_ptr<msgrouter::MuxRouter> GetSystemRouter() = 0;
  // (server key, the user's transfer key); waits up to 10 s for the server tunnel.
  virtual Result<api::App::UserKey> GetUserKey(std::string_view userToken) = 0;
  virtual std::string GetVersion() = 0;
  // A connection to the device relayed by the service, on which `msg` was delivered first.
  virtual Result<net::ConnPtr> P2POverTcpServer(std::string_view userToken,
                                                std::string_view deviceId, message::DeviceType type,
                                                const message::Message& msg) = 0;
  virtual peer::Config PeerConfig() = 0;
  // Serves a device-to-device multiplexer session on `conn` until accepting fails; `config`
  // null: the direct settings.
  virtual Status ServeNatConn(const ContextPtr& ctx, net::ConnPtr conn,
                              std::shared_ptr<const plexon::Config> config, bool flag) = 0;
  // Serves one stream (HTTP, or one length-prefixed message for the device-to-device
  // router). Takes `conn` over.
  virtual void ServeNatStream(const ContextPtr& ctx, net::ConnPtr conn, bool flag) = 0;
  virtual bool Wifi() = 0;
};

// Context key whose value (bool true) marks a stream that the service relays.
extern const char kStreamForwarder[];  // "STREAMFORWARDER"

// Time limits of the exchanges; tests shorten them.
inline constexpr Duration kPingDialTimeout = std::chrono::seconds(6);
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(10);
inline constexpr Duration kConnBusTick = std::chrono::seconds(5);
inline constexpr Duration kConnBusExpiry = std::chrono::seconds(10);

// Time limits of the paths between devices; tests shorten them.
inline constexpr Duration kLinkAnswerTimeout = std::chrono::seconds(30);
inline constexpr Duration kRawDialTimeout = std::chrono::seconds(5);
inline constexpr Duration kConnectAllTimeout = std::chrono::seconds(20);
inline constexpr Duration kRaceForwarderWait = std::chrono::seconds(5);
inline constexpr Duration kShakeKeep = std::chrono::seconds(30);
inline constexpr int kShakeWait = 10;  // seconds

class transportClient;
class handshaker;
class peerDialer;
template <typename T>
using ChanPtr = std::shared_ptr<Chan<T>>;
// A path of a connect race: runs as its own task, sends at most one live dialer on `out`;
// the race closes `out` when it returns.
using PathFn = std::function<void(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                                  const std::shared_ptr<handshaker>& h,
                                  const ChanPtr<std::shared_ptr<peerDialer>>& out)>;

struct TransportOptions {
  Duration pingDialTimeout = kPingDialTimeout;
  // Each read and write of the net-info, echo and ping exchanges.
  Duration exchangeTimeout = kExchangeTimeout;
  // The connection bus looks for expired waits every tick; a wait expires once it is older
  // than the expiry.
  Duration connBusTick = kConnBusTick;
  Duration connBusExpiry = kConnBusExpiry;
  // The answer to a link's first message ("OK" or a refusal), on either side.
  Duration linkAnswerTimeout = kLinkAnswerTimeout;
  // Each raw LAN stream's dial and first write.
  Duration rawDialTimeout = kRawDialTimeout;
  // How long a stream request waits for a connect race.
  Duration connectAllTimeout = kConnectAllTimeout;
  // How long a race's TCP paths run before the forwarder joins.
  Duration raceForwarderWait = kRaceForwarderWait;
  // A network reset keeps a handshake younger than this when the addresses stayed.
  Duration shakeKeep = kShakeKeep;
  int shakeWaitSeconds = kShakeWait;
  // Race channel i runs paths[i] when set (tests script the race), else its own path.
  std::array<PathFn, 8> paths{};
};

// A wait of the connection bus for a connection that another device dials back.
struct ConnItem {
  std::string id;
  MonoTime lastTime{};  // set by the bus when it takes the registration
  // Holds the delivered connection; closed by the bus when the wait ends.
  std::shared_ptr<Chan<net::ConnPtr>> conn = std::make_shared<Chan<net::ConnPtr>>(1);
  std::list<std::shared_ptr<ConnItem>>::iterator el;  // place in the bus's expiry list
};
using ConnItemPtr = std::shared_ptr<ConnItem>;

// A connection that arrived for the wait `id`.
struct ConnItemObj {
  std::string id;
  net::ConnPtr conn;
};

// A short tag of a user token for the log: tokens themselves are never logged.
std::string TokenTag(std::string_view token);

extern const Error& ErrParamErrors;       // "param errors"
extern const Error& ErrNatReverseFailed;  // "nat reverse failed"
extern const Error& ErrNoLinkUser;        // "link user not granted"
extern const Error& ErrErrorKey;          // "error key"
extern const Error& ErrClientNotFound;    // "client not found"

class Transport : public api::Transport,
                  public swapplexon::SwapConnProcessor,
                  public std::enable_shared_from_this<Transport> {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  // Sets the stop signal, which ends the connection bus.
  ~Transport();

  // api::Transport.
  // A stream to the device over the best path `access` allows, through the device's client
  // (one per user token and device, made on first use).
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, std::string_view userToken,
                                  std::string_view deviceId, message::DeviceType type,
                                  uint32_t access) override;
  // One record per client, in no fixed order.
  std::vector<std::shared_ptr<message::TransportClientInfo>> LinkStatus() override;
  // A live LAN, IPv4 or IPv6 TCP path of some client to the device; null when none.
  std::shared_ptr<message::TransportPeerInfo> AccessDirectly(std::string_view deviceId) override;
  // Hands this device's fresh addresses to every client's handshake.
  void NetworkReset() override;

  // Stream swapping (swapplexon::SwapConnProcessor). Keys and names are
  // "userToken:deviceId", split at the last colon.
  // Called by a client that stored a direct path: the live streams of its forwarder link
  // move onto it.
  Status OnClientConnected(std::string_view key) override;
  // A direct stream to the named device that already carries "/transport/swapClient".
  Result<net::ConnPtr> OpenClientSwapConn(std::string_view name) override;
  // A direct stream to the named device.
  Result<net::ConnPtr> OpenDirectSwapConn(std::string_view name) override;
  // The accepting side's listeners by name: a new one replaces (and closes) another one of
  // the same name; removing takes out only the given one, and closes it in any case.
  void putSwapListener(const std::string& name, const swapplexon::SwapListenerPtr& l);
  void removeSwapListener(const std::string& name, const swapplexon::SwapListenerPtr& l);
  // Hands `stream` to the open listener `name` as the replacement of its stream `id`.
  Status serveSwapConn(uint32_t id, const std::string& name, const net::ConnPtr& stream);
  // The path that race channel `channel` runs.
  PathFn pathFor(int channel) const;
  message::Message newMessage(std::string_view path, std::string_view fromUser) const;

  // Network information and address tests.
  // Asks the device, through the service's relay, for its NetInfo.
  Status getRemoteNetInfo(std::string_view userToken, std::string_view deviceId,
                          message::DeviceType type, message::NetInfo* info);
  // Asks the device, through the relay, whether it reaches this device at `addr`.
  Result<message::EchoResponse> pingMe(std::string_view userToken, std::string_view deviceId,
                                       std::string_view addr, message::DeviceType type);
  // Tests whether this device reaches the local port at `addr` (a literal "ip:port").
  Result<message::EchoResponse> pingOther(std::string_view serverKey, std::string_view transKey,
                                          std::string_view fromUser, std::string_view addr);
  // "/transport/netinfo": writes this device's NetInfo and closes `conn`.
  Status processNetInfo(const ContextPtr& ctx, const message::Message& msg,
                        const net::ConnPtr& conn, const msgrouter::Params& params);

  // Connection bus.
  // Hands the wait to the bus; conn::ErrAlreadyDie once the transport stops.
  Status connItemRegist(const ConnItemPtr& item);
  // Hands an arrived connection to the bus; once the transport stops, closes it and fails
  // with conn::ErrAlreadyDie.
  Status connItemNotify(ConnItemObj obj);
  // Waits for the item's connection: utils::ErrTimeout when its wait ended without one,
  // api::ErrDie when the transport stops first.
  Result<net::ConnPtr> connItemWait(const ConnItemPtr& item);

  // The application object; api::ErrDie once it is gone.
  Result<std::shared_ptr<TransportApp>> App() const;
  const TransportOptions& Options() const { return opts_; }

  // Fields; `mu` guards `clients` and `swapServers`.
  std::shared_ptr<sync::RWMutex> mu;
  std::weak_ptr<TransportApp> app;
  std::map<std::string, std::shared_ptr<transportClient>> clients;  // by "token:deviceId"
  std::map<std::string, swapplexon::SwapListenerPtr> swapServers;   // by listener name
  // The bus task's table of waits by id, and its expiry list (oldest first); only that
  // task touches them.
  struct connBusTable {
    std::map<std::string, ConnItemPtr> items;
    std::list<ConnItemPtr> expiry;
  };
  std::shared_ptr<connBusTable> connBusMap;
  std::shared_ptr<Chan<ConnItemPtr>> connBusRegist;
  std::shared_ptr<Chan<ConnItemObj>> connBusNotify;
  std::shared_ptr<Signal> dieCh;

 private:
  friend std::shared_ptr<Transport> NewTransport(std::shared_ptr<TransportApp> app,
                                                 TransportOptions opts);
  void registerRoutes(TransportApp& app);
  std::shared_ptr<transportClient> client(std::string_view userToken, std::string_view deviceId,
                                          message::DeviceType type);
  std::vector<std::shared_ptr<transportClient>> clientList();

  // The gate of every link route: the message's user is granted here and both key blocks
  // are whole; gives them.
  Result<api::App::UserKey> gate(const message::Message& msg);
  // `ctx` carrying the message's user as the link's user.
  static ContextPtr linkContext(const ContextPtr& ctx, const message::Message& msg);
  // Dials the address a reverse request names and writes `msg` there as its first message;
  // gives the keyed connection.
  Result<net::ConnPtr> dialBack(const message::Message& msg, const std::string& addr,
                                Duration timeout, const std::string& serverKey,
                                const std::string& transKey);

  // Route handlers.
  Status echoStream(const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& conn,
                    const msgrouter::Params& params);
  Status echoLocal(const ContextPtr& ctx, const message::Message& msg,
                   conn::MessageHeaderReader& reader, const msgrouter::Params& params);
  Status pingTo(const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& conn,
                const msgrouter::Params& params);
  Status quickConnect(const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& conn,
                      const msgrouter::Params& params);
  // Links between devices.
  Status plexonDirectly(const ContextPtr& ctx, const message::Message& msg,
                        conn::MessageHeaderReader& reader, const msgrouter::Params& params);
  Status plexonReverseLocal(const ContextPtr& ctx, const message::Message& msg,
                            conn::MessageHeaderReader& reader, const msgrouter::Params& params);
  Status natDirectly(const ContextPtr& ctx, const message::Message& msg,
                     conn::MessageHeaderReader& reader, const msgrouter::Params& params);
  Status natReverseLocal(const ContextPtr& ctx, const message::Message& msg,
                         conn::MessageHeaderReader& reader, const msgrouter::Params& params);
  Status plexonReverseSystem(const ContextPtr& ctx, const message::Message& msg,
                             const net::ConnPtr& conn, const msgrouter::Params& params);
  Status natReverseP2P(const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& conn,
                       const msgrouter::Params& params);
  // The far side of a forwarder link; runs as long as the link.
  Status forwardTo(const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& conn,
                   const msgrouter::Params& params);
  // The replacement of a relayed stream, on a stream of a direct link.
  Status swapClient(const ContextPtr& ctx, const message::Message& msg, const net::ConnPtr& conn,
                    const msgrouter::Params& params);
  // The client named "userToken:deviceId".
  Result<std::shared_ptr<transportClient>> clientByName(std::string_view name);

  TransportOptions opts_;
};

// Makes the transport, registers its routes on the application's routers and starts the
// connection bus. The transport keeps only a weak reference to `app`.
std::shared_ptr<Transport> NewTransport(std::shared_ptr<TransportApp> app,
                                        TransportOptions opts = {});

// One run of the bus: waits for the stop signal (conn::ErrAlreadyDie), a tick (expires old
// waits), a registration or an arrived connection.
Status connBusOnce(Transport::connBusTable& table, Chan<ConnItemPtr>& regist,
                   Chan<ConnItemObj>& notify, const Signal& die, Chan<MonoTime>& tick,
                   Duration expiry);

// The facility "transport".
const logger::Logger& TransportLog();

}  // namespace larimo::transport
