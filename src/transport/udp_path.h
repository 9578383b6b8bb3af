// The transport's path over a hole-punched UDP link. The device that wants the path
// (P2pByUDP, started by a connect race) asks the far device, through a stream that the
// service relays, to punch a hole with it; both then run KCP on the punched socket pair,
// encrypt it with the user's transfer key and carry a multiplexer session over it. The far
// side is the handler of "/transport/udpconnect" on the system router.
//
// Hole punching and KCP share one local UDP port in turn: the punching socket is closed
// before the connected socket is bound to the same port, so the NAT mappings the probes
// made stay in use.
#pragma once

#include <memory>
#include <string>

#include "api/services.h"
#include "base/chan.h"
#include "base/net/packet_conn.h"
#include "base/net/udp.h"
#include "lib/kcp/session.h"
#include "msgrouter/router.h"
#include "plexon/session.h"
#include "transport/transport.h"

namespace larimo::transport {

inline constexpr std::string_view kUdpConnectPath = "/transport/udpconnect";
// Waits of one step with the far side (synchronisation, echo, reading the client's
// candidates on the server side).
inline constexpr Duration kUdpStepTimeout = std::chrono::seconds(10);
// The far side's candidates and the first KCP session: bounded, though nothing else limits
// them.
inline constexpr Duration kUdpWaitLimit = std::chrono::seconds(20);
inline constexpr int kUdpRecvBuffer = 2 * 1024 * 1024;  // bytes
inline constexpr int kUdpSendBuffer = 512 * 1024;       // bytes
inline constexpr size_t kSyncTokenSize = 32;            // bytes

// The KCP settings of the path, the same on both sides: stream mode, batched writes, no
// delay off, 40 ms interval, fast resend after 3 skipped acks, no congestion window, MTU
// 1300, windows 256 and 512, acks at the next flush.
kcp::Config UdpKcpConfig();

// True for datagrams whose fifth byte is a KCP command (81 to 84).
bool IsKcpDatagram(Bytes d);

// A packet connection that passes on only the KCP datagrams of the one it wraps (`kcp`
// true) or only the others; late hole-punching probes and STUN answers are dropped this way.
class StunKcpConn final : public net::PacketConn {
 public:
  StunKcpConn(net::PacketConnPtr inner, bool kcp) : inner_(std::move(inner)), kcp_(kcp) {}
  Result<std::pair<size_t, net::UdpAddr>> ReadFrom(MutableBytes buf) override;
  Status WriteTo(Bytes data, const net::UdpAddr& addr) override {
    return inner_->WriteTo(data, addr);
  }
  Status Close() override { return inner_->Close(); }
  net::UdpAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(MonoTime t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return inner_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr inner_;
  bool kcp_;
};

// A UDP socket bound to `local` and connected to `remote` (receive buffer 2 MiB, send
// buffer 512 KiB), as a packet connection whose sends ignore the address given.
Result<net::PacketConnPtr> NewConnectedUDPConn(std::string_view local, std::string_view remote);

// The link-status facts of one path.
struct PeerInfo {
  std::string localAddr;
  std::string remoteAddr;
  bool online = false;
};

// The established UDP path to one far device: a multiplexer client session over the
// encrypted KCP session. Safe from any task. Close releases everything in order.
class P2pSimpleDialer {
 public:
  P2pSimpleDialer(net::PacketConnPtr sock, std::shared_ptr<kcp::Session> kcp, net::ConnPtr enc,
                  std::shared_ptr<plexon::Session> session)
      : sock_(std::move(sock)),
        kcp_(std::move(kcp)),
        enc_(std::move(enc)),
        session_(std::move(session)) {}
  ~P2pSimpleDialer() { (void)Close(); }
  P2pSimpleDialer(const P2pSimpleDialer&) = delete;
  P2pSimpleDialer& operator=(const P2pSimpleDialer&) = delete;

  // A new stream; when that fails the whole dialer is closed.
  Result<net::ConnPtr> OpenStream();
  // Closes the session, the encrypted connection and the socket; reports no error.
  Status Close();
  PeerInfo Info() const;
  bool IsClosed() const { return session_->IsClosed(); }
  const Signal& GetDieCh() const { return session_->GetDieCh(); }

 private:
  net::PacketConnPtr sock_;
  std::shared_ptr<kcp::Session> kcp_;
  net::ConnPtr enc_;
  std::shared_ptr<plexon::Session> session_;
  std::once_flag closed_;
};

using DialerPtr = std::shared_ptr<P2pSimpleDialer>;

// The far device a path is for.
struct UdpTarget {
  std::string userToken;
  std::string deviceId;
  message::DeviceType deviceType = message::DeviceTypeUser;
};

// The client side, run as its own task by a connect race: at most one dialer goes on
// `result`, which is closed on return; `stop` is the per-device client's stop signal.
void P2pByUDP(TransportApp& app, const ContextPtr& ctx, const UdpTarget& target, const Signal& stop,
              Chan<DialerPtr>& result);
// One attempt with the given initial flag (false: the far side decides).
Status P2pByUDPWithInitial(TransportApp& app, const ContextPtr& ctx, const UdpTarget& target,
                           const Signal& stop, Chan<DialerPtr>& result, std::string_view transKey,
                           bool initial);

// Race channel 6: P2pByUDP for the client's far device, its dialer delivered on `out` as a
// peer dialer of slot 3.
void p2pByUDP(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
              const std::shared_ptr<handshaker>& h,
              const ChanPtr<std::shared_ptr<peerDialer>>& out);

// The handler of POST "/transport/udpconnect": lives as long as the path it serves.
Status HandleUdpConnect(TransportApp& app, const ContextPtr& ctx, const message::Message& msg,
                        const net::ConnPtr& stream, const msgrouter::Params& params);

// The user that passed a link's gate, carried in the context of the link's serving.
ContextPtr WithLinkUser(const ContextPtr& ctx, std::string userToken);
std::optional<std::string> LinkUser(const ContextPtr& ctx);

}  // namespace larimo::transport
