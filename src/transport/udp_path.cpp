/*
 * Builds the UDP link between two devices and holds both of its ends. P2pByUDPWithInitial asks for
 * the link over a relayed stream, which carries the request, the candidates and the punching's
 * sync tokens; HandleUdpConnect answers. After punching, each end reopens its local port as a
 * socket connected to the far address and stacks KCP, the Salsa20 cipher and a multiplexer session
 * on it, the dialing side being the session's client. Both ends must use the same KCP settings and
 * key split, and opposite punching roles. p2pByUDP fits the outcome into a connect race.
 */
#include "transport/udp_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/random.h"
#include "base/select.h"
#include "conn/salsa20_conn.h"
#include "lib/logger/logger.h"
#include "message/framing.h"
#include "message/pool.h"
#include "message/transport.h"
#include "peer/punch.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "transport/client.h"

namespace larimo::transport {

namespace {

const Error& ErrEchoFailed = *new Error(NewError("echo failed"));
const Error& ErrShortTransKey = *new Error(NewError("transfer key shorter than 56 bytes"));
constexpr size_t kKeyBlock = 56;  // bytes: key 0-31, nonce 32-39, seed 40-55
// Only the address of this byte matters: it is the context key, so it cannot equal a key defined
// elsewhere.
const char kLinkUserKey = 0;

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("transport", "device transport");
  return l;
}

MonoTime In(Duration d) { return net::DeadlineIn(d); }

// A UDP socket connected to one far address.
class ConnectedUdpConn final : public net::PacketConn {
 public:
  ConnectedUdpConn(std::shared_ptr<net::UdpConn> sock, net::UdpAddr remote)
      : sock_(std::move(sock)), remote_(remote) {}
  Result<std::pair<size_t, net::UdpAddr>> ReadFrom(MutableBytes buf) override {
    return sock_->ReadFrom(buf);
  }
  // The address argument is ignored: each datagram goes to the address the socket is connected to,
  // whatever the layer above names.
  Status WriteTo(Bytes data, const net::UdpAddr&) override { return sock_->WriteTo(data, remote_); }
  Status Close() override { return sock_->Close(); }
  net::UdpAddr LocalAddr() const override { return sock_->LocalAddr(); }
  Status SetReadDeadline(MonoTime t) override { return sock_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return sock_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::UdpConn> sock_;
  net::UdpAddr remote_;
};

// The synchronisation of the punching engine over the relayed stream; `token` holds the
// 32 bytes sent or received.
peer::PeerSyncFun MakeSyncFn(std::vector<uint8_t>& token, const net::ConnPtr& stream) {
  // The token is captured by reference, so it must outlive the returned function. A wait reads the
  // far side's bytes over it, so a later send passes those same bytes back.
  return [&token, stream](bool wait) -> Status {
    if (wait) {
      (void)stream->SetReadDeadline(In(kUdpStepTimeout));
      return ReadFull(*stream, MutableBytes(token.data(), kSyncTokenSize));
    }
    (void)stream->SetWriteDeadline(In(kUdpStepTimeout));
    return stream->Write(Bytes(token.data(), kSyncTokenSize));
  };
}

// A token of values 0 to 127 in a pooled buffer.
std::vector<uint8_t> NewToken() {
  // Only the first kSyncTokenSize bytes are set here. MakeSyncFn sends no more than those, so the
  // rest of the pooled buffer does not matter.
  std::vector<uint8_t> t = message::Get(512);
  for (size_t i = 0; i < kSyncTokenSize; i++) t[i] = static_cast<uint8_t>(RandIntn(128));
  return t;
}

// Gives the buffer back to the pool when the scope ends. It must be declared after the vector it
// refers to: locals are destroyed in reverse order, so the vector still exists when it is moved
// out.
struct TokenBack {
  std::vector<uint8_t>& t;
  ~TokenBack() { message::Put(std::move(t)); }
};

// Cuts the block into 32 + 8 + 16 = 56 bytes without checking its length, so callers must refuse a
// shorter key first. Both ends must cut the same transfer key in the same way, or neither can read
// the other.
net::ConnPtr Encrypt(net::ConnPtr c, std::string_view key) {
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  return conn::NewSalsa20Conn(std::move(c), std::span(k, 32), std::span(k + 32, 8),
                              std::span(k + 40, 16), platform::GetSettings().cipherSalt);
}

// Makes one round trip on a stream of the new session. A failed write returns its own error; a
// late or unreadable answer, or a status other than "OK", gives ErrEchoFailed. The write and the
// read each get a fresh time limit.
Status CheckEcho(const net::ConnPtr& s, const std::string& version, const std::string& token) {
  message::Message m;
  m.RequestId = message::ProcessRequestId();
  m.Path = "/transport/echo";
  m.Action = "POST";
  m.Version = version;
  m.FromUser = token;
  (void)s->SetWriteDeadline(In(kUdpStepTimeout));
  LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*s, m));
  (void)s->SetReadDeadline(In(kUdpStepTimeout));
  message::EchoResponse resp;
  if (!message::UnpackConnMessage(*s, resp).ok() || resp.Status != "OK") return ErrEchoFailed;
  return {};
}

// The UDP path as a peer dialer of the per-device client.
class udpPeerDialer final : public peerDialer {
 public:
  explicit udpPeerDialer(DialerPtr d) : d_(std::move(d)) {}
  Status Close() override { return d_->Close(); }
  const Signal& GetDieCh() override { return d_->GetDieCh(); }
  message::TransportPeerInfo Info() override {
    PeerInfo i = d_->Info();
    message::TransportPeerInfo p;
    p.LocalAddr = i.localAddr;
    p.RemoteAddr = i.remoteAddr;
    p.Online = i.online;
    return p;
  }
  bool IsClosed() override { return d_->IsClosed(); }
  Result<net::ConnPtr> OpenStream() override { return d_->OpenStream(); }

 private:
  DialerPtr d_;
};

}  // namespace

void p2pByUDP(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
              const std::shared_ptr<handshaker>&, const ChanPtr<std::shared_ptr<peerDialer>>& out) {
  auto t = c->transport();
  if (!t) return;
  auto app = t->App();
  if (!app.ok()) return;
  // Room for the one dialer, so the path hands it over at once; the race's channel has
  // room for it as well.
  Chan<DialerPtr> got(1);
  P2pByUDP(**app, ctx, {c->userToken(), c->toDeviceId(), c->toDeviceType()}, *c->DieChannel(), got);
  std::optional<DialerPtr> d;
  // P2pByUDP closes `got` when it returns, so after a failure there is nothing to receive and the
  // path ends without delivering.
  if (got.TryRecv(&d) != ChanStatus::kOk || !d || !*d) return;
  auto wrapped = std::make_shared<udpPeerDialer>(*d);
  // A dialer the race does not take has no other owner, so its link is closed here.
  if (out->TrySend(wrapped) != ChanStatus::kOk) (void)wrapped->Close();
}

// Used by both ends, so a sender's window of 256 segments fits the far side's 512. An mtu of 1300
// plus 8 bytes of UDP and 20 of IPv4 header gives 1328, which stays below Ethernet's 1500. Stream
// mode does not keep write boundaries, which the byte-stream layers above do not need.
kcp::Config UdpKcpConfig() {
  kcp::Config c;
  c.kcp = kcp::Settings{.stream = true,
                        .nodelay = false,
                        .intervalMs = 40,
                        .fastResend = 3,
                        .noCongestion = true,
                        .mtu = 1300,
                        .sndWnd = 256,
                        .rcvWnd = 512};
  c.writeDelay = true;
  c.ackNoDelay = false;
  return c;
}

// A KCP header starts with a 4-byte conversation id, so byte 4 is the command, 81 to 84. In a STUN
// message byte 4 is 0x21 (33), the start of the magic cookie, so the two kinds can share a port.
// Anything under 5 bytes counts as not KCP.
bool IsKcpDatagram(Bytes d) { return d.size() >= 5 && kcp::IsCommand(d[4]); }

// Reads until a datagram of the wanted kind arrives: KCP when `kcp_` is true, everything else when
// it is false. Others are dropped and their bytes in `buf` overwritten. An error of the inner
// connection also ends the loop.
Result<std::pair<size_t, net::UdpAddr>> StunKcpConn::ReadFrom(MutableBytes buf) {
  for (;;) {
    LARIMO_ASSIGN_OR_RETURN(auto r, inner_->ReadFrom(buf));
    // The length is capped at the buffer size, so the check stays inside `buf` even if the inner
    // read reports more.
    if (IsKcpDatagram(Bytes(buf.data(), std::min(r.first, buf.size()))) == kcp_) return r;
  }
}

// Binds `local` and connects to `remote`, after which the kernel passes on only datagrams from
// that address. An earlier socket on the same port has to be closed first, or the bind can fail.
Result<net::PacketConnPtr> NewConnectedUDPConn(std::string_view local, std::string_view remote) {
  LARIMO_ASSIGN_OR_RETURN(net::UdpAddr l, net::UdpAddr::Parse(local));
  LARIMO_ASSIGN_OR_RETURN(net::UdpAddr r, net::UdpAddr::Parse(remote));
  // The sockaddr_in below holds only the four bytes of an IPv4 address.
  if (l.v6 || r.v6) return Errorf("dial udp {}: IPv6 is not used on this path", remote);
  LARIMO_ASSIGN_OR_RETURN(auto sock, net::ListenUDP(l.String()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(r.port);
  std::memcpy(&sa.sin_addr, r.ip.data(), 4);
  if (connect(sock->Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Built before the close, which may change errno.
    const Error err = ErrnoError(errno, fmt::format("dial udp {}", remote));
    (void)sock->Close();
    return err;
  }
  (void)setsockopt(sock->Fd(), SOL_SOCKET, SO_RCVBUF, &kUdpRecvBuffer, sizeof kUdpRecvBuffer);
  (void)setsockopt(sock->Fd(), SOL_SOCKET, SO_SNDBUF, &kUdpSendBuffer, sizeof kUdpSendBuffer);
  return net::PacketConnPtr(std::make_shared<ConnectedUdpConn>(sock, r));
}

// ---- P2pSimpleDialer ----

Result<net::ConnPtr> P2pSimpleDialer::OpenStream() {
  auto s = session_->Open();
  // One failed open ends the whole link, including its other streams, so a dead session is not
  // offered again.
  if (!s.ok()) (void)Close();
  return s;
}

Status P2pSimpleDialer::Close() {
  // Runs once even when several tasks close the dialer. It goes from the top layer down, so
  // whatever the session still sends on closing finds the layers below it open.
  std::call_once(closed_, [this] {
    if (session_) (void)session_->Close();
    if (enc_) (void)enc_->Close();
    if (sock_) (void)sock_->Close();
  });
  return {};
}

PeerInfo P2pSimpleDialer::Info() const {
  return {enc_->LocalAddr(), enc_->RemoteAddr(), !session_->IsClosed()};
}

// ---- client ----

void P2pByUDP(TransportApp& app, const ContextPtr& ctx, const UdpTarget& target, const Signal& stop,
              Chan<DialerPtr>& result) {
  // Closes `result` on every return, so a receiver learns that no dialer will come.
  struct CloseOnReturn {
    Chan<DialerPtr>& c;
    ~CloseOnReturn() { c.Close(); }
  } closer{result};
  // The transfer key is passed on as a view into `keys`, which therefore has to live until the
  // call below returns.
  auto keys = app.GetUserKey(target.userToken);
  if (!keys.ok()) return;
  const Status st =
      P2pByUDPWithInitial(app, ctx, target, stop, result, keys->transKey, /*initial=*/false);
  Log().Debugln("udp connect err=", st.ok() ? Error() : st.error());
}

// The dialing side. `initial` picks its punching role and travels with the candidates, so the far
// side can take the opposite one. Success does not prove delivery: it is also returned when `stop`
// wins over the hand-over at the end.
Status P2pByUDPWithInitial(TransportApp& app, const ContextPtr& ctx, const UdpTarget& target,
                           const Signal& stop, Chan<DialerPtr>& result, std::string_view transKey,
                           bool initial) {
  (void)ctx;
  LARIMO_ASSIGN_OR_RETURN(auto sock, net::ListenUDP(":0"));
  // Covers the early returns. After punching the socket is closed by hand, because its port is
  // needed again.
  struct SockGuard {
    std::shared_ptr<net::UdpConn> s;
    ~SockGuard() { (void)s->Close(); }
  } sockGuard{sock};

  message::Message req;
  req.RequestId = message::ProcessRequestId();
  req.Path = std::string(kUdpConnectPath);
  req.Action = "POST";
  req.Version = app.GetVersion();
  req.FromUser = target.userToken;
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr stream,
      app.P2POverTcpServer(target.userToken, target.deviceId, target.deviceType, req));
  struct StreamGuard {
    net::ConnPtr s;
    ~StreamGuard() { (void)s->Close(); }
  } streamGuard{stream};

  // Sends this side's candidates, then reads the far side's; any failure gives an empty string.
  // The far side reads before it writes, so the two do not wait for each other. It answers only
  // once it has candidates of its own, hence the separate limit for the read.
  auto xchg = [&](const std::string& mine) -> std::string {
    message::UdpCandicate out;
    out.Initial = initial;
    out.Json = mine;
    (void)stream->SetWriteDeadline(In(kUdpStepTimeout));
    if (!message::PackConnMessage(*stream, out).ok()) return "";
    message::UdpCandicate in;
    (void)stream->SetReadDeadline(In(kUdpWaitLimit));
    if (!message::UnpackConnMessage(*stream, in).ok()) return "";
    (void)stream->SetReadDeadline({});
    return in.Json;
  };
  std::vector<uint8_t> token = NewToken();
  TokenBack tokenBack{token};
  LARIMO_ASSIGN_OR_RETURN(auto punched, peer::ConnectSockOpt(sock, xchg, MakeSyncFn(token, stream),
                                                             initial, app.PeerConfig()));
  // Both addresses are read before the socket closes. The new socket must bind the same local
  // port, because the mapping that punching opened in a NAT belongs to that port.
  const std::string remote = punched->RemoteAddr();
  const std::string local = sock->LocalAddr().String();
  (void)sock->Close();

  LARIMO_ASSIGN_OR_RETURN(net::PacketConnPtr connected, NewConnectedUDPConn(local, remote));
  // Late punching datagrams can still arrive on this port; the filter keeps them away from KCP.
  auto wrapped = std::make_shared<StunKcpConn>(connected, true);
  auto kcpSession = kcp::Dial(wrapped, punched->remote(), UdpKcpConfig());
  // `connected` has no guard, so until the dialer owns the layers each failed step closes by hand
  // what was built before it.
  if (!kcpSession.ok()) {
    (void)connected->Close();
    return kcpSession.error();
  }
  if (transKey.size() < kKeyBlock) {
    (void)(*kcpSession)->Close();
    (void)connected->Close();
    return ErrShortTransKey;
  }
  net::ConnPtr enc = Encrypt(*kcpSession, transKey);
  auto session = plexon::Client(enc, plexon::directMuxConfig);
  if (!session.ok()) {
    (void)enc->Close();
    (void)connected->Close();
    return session.error();
  }
  // From here on closing the dialer takes down all the layers.
  auto dialer = std::make_shared<P2pSimpleDialer>(wrapped, *kcpSession, enc, *session);

  // KCP has no handshake, so the steps above can succeed without a word from the far side. This
  // echo is the first proof that the path, the key and the session work in both directions.
  auto echo = (*session)->Open();
  if (!echo.ok()) {
    (void)dialer->Close();
    return echo.error();
  }
  const Status checked = CheckEcho(*echo, app.GetVersion(), target.userToken);
  (void)(*echo)->Close();
  if (!checked.ok()) {
    (void)dialer->Close();
    return checked;
  }

  // `taken` stays false when `stop` comes first or the channel does not accept the dialer; the
  // link then has no owner and is closed.
  bool taken = false;
  Select().Send(result, dialer, [&](bool sent) { taken = sent; }).On(stop, [] {}).Run();
  if (!taken) (void)dialer->Close();
  return {};
}

// ---- server ----

Status HandleUdpConnect(TransportApp& app, const ContextPtr& ctx, const message::Message& msg,
                        const net::ConnPtr& stream, const msgrouter::Params&) {
  struct StreamGuard {
    net::ConnPtr s;
    ~StreamGuard() { (void)s->Close(); }
  } streamGuard{stream};

  // Checked before anything is answered. On failure the guard closes the stream, and the dialing
  // side's exchange ends with an empty string.
  LARIMO_ASSIGN_OR_RETURN(api::App::UserKey keys, app.GetUserKey(msg.FromUser));
  if (keys.transKey.size() < kKeyBlock) return ErrShortTransKey;

  // Read ahead of the punching, because the far side's `Initial` decides the role here. A dialer
  // that sends false, as P2pByUDP does, makes this side run with true.
  message::UdpCandicate theirs;
  (void)stream->SetReadDeadline(In(kUdpStepTimeout));
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(*stream, theirs));
  (void)stream->SetReadDeadline({});
  const bool initial = theirs.Initial;

  // The far candidates are already here, so this only sends its own and returns the ones read
  // above.
  auto xchg = [&](const std::string& mine) -> std::string {
    message::UdpCandicate out = theirs;
    out.Json = mine;
    (void)stream->SetWriteDeadline(In(kUdpStepTimeout));
    if (!message::PackConnMessage(*stream, out).ok()) return "";
    return theirs.Json;
  };
  std::vector<uint8_t> token = NewToken();
  TokenBack tokenBack{token};

  LARIMO_ASSIGN_OR_RETURN(auto sock, net::ListenUDP(":0"));
  auto punched =
      peer::ConnectSockOpt(sock, xchg, MakeSyncFn(token, stream), !initial, app.PeerConfig());
  Log().Debugln("udp server, err=", punched.ok() ? Error() : punched.error(), "intial=", initial);
  if (!punched.ok()) {
    (void)sock->Close();
    return punched.error();
  }
  // As on the dialing side, the addresses are read first and the port is then freed for the
  // connected socket. The relayed stream is closed now as well, not at the end, since serving
  // lasts as long as the link.
  const std::string remote = (*punched)->RemoteAddr();
  const std::string local = sock->LocalAddr().String();
  (void)sock->Close();
  (void)stream->Close();

  LARIMO_ASSIGN_OR_RETURN(net::PacketConnPtr connected, NewConnectedUDPConn(local, remote));
  struct ConnGuard {
    net::PacketConnPtr c;
    ~ConnGuard() { (void)c->Close(); }
  } connGuard{connected};
  auto wrapped = std::make_shared<StunKcpConn>(connected, true);
  LARIMO_ASSIGN_OR_RETURN(auto listener, kcp::Listen(wrapped, UdpKcpConfig()));
  // Declared after ConnGuard, so on return the listener closes before the socket it reads from.
  struct ListenerGuard {
    std::shared_ptr<kcp::SessionListener> l;
    ~ListenerGuard() { (void)l->Close(); }
  } listenerGuard{listener};
  // The dialing side may give up after punching; without a limit this task would then wait forever
  // for a session.
  listener->SetAcceptDeadline(In(kUdpWaitLimit));
  LARIMO_ASSIGN_OR_RETURN(auto kcpSession, listener->AcceptSession());
  net::ConnPtr enc = Encrypt(kcpSession, keys.transKey);
  // Blocks for the life of the link. The null config selects the direct settings, matching
  // directMuxConfig on the dialing side, and the context tells the stream handlers whose link it
  // is.
  const Status served = app.ServeNatConn(WithLinkUser(ctx, msg.FromUser), enc, nullptr, false);
  Log().Debugln("serve udp nat err=", served.ok() ? Error() : served.error());
  (void)enc->Close();
  return served;
}

ContextPtr WithLinkUser(const ContextPtr& ctx, std::string userToken) {
  return WithValue(ctx, &kLinkUserKey, std::move(userToken));
}

// Gives nullopt when the context carries no link user: the pointer form of any_cast returns null
// for an empty value instead of throwing.
std::optional<std::string> LinkUser(const ContextPtr& ctx) {
  std::any v = ctx->Value(&kLinkUserKey);
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  return std::nullopt;
}

}  // namespace larimo::transport
