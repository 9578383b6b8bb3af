#include "transport/tcp_paths.h"

#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "api/errors.h"
#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/select.h"
#include "base/uuid.h"
#include "conn/header.h"
#include "conn/listeners.h"
#include "conn/salsa20_conn.h"
#include "message/framing.h"
#include "message/key_block.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "plexon/session.h"
#include "transport/peer_addr.h"
#include "transport/transport.h"

namespace larimo::transport {

Result<std::string> newV4UUID() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return NewError("uuid failed: random source");
  return UUIDv4Text(b);
}

namespace {

// Keeps the first write (a stream's header) and sends it with the second (the first bytes
// of whoever opened the stream), so that the far side finds both in one segment and the
// stream costs one send less. A read, or the end of the stream, sends a kept header first.
class HeaderWithFirstWrite final : public net::WrappedConn {
 public:
  explicit HeaderWithFirstWrite(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  using Writer::Write;

  Status Write(Bytes data) override {
    if (!holding_.load(std::memory_order_acquire)) return inner_->Write(data);
    std::lock_guard<std::mutex> lock(mu_);
    if (!holding_.load(std::memory_order_relaxed)) return inner_->Write(data);
    if (!kept_) {
      held_.assign(data.begin(), data.end());
      kept_ = true;
      return Ok();
    }
    held_.insert(held_.end(), data.begin(), data.end());
    return SendHeldLocked();
  }
  Result<size_t> Read(MutableBytes buf) override {
    LARIMO_RETURN_IF_ERROR(SendHeldUnlessSending());
    return inner_->Read(buf);
  }
  Status CloseWrite() override {
    LARIMO_RETURN_IF_ERROR(Flush());
    return inner_->CloseWrite();
  }
  Status Close() override {
    (void)SendHeldUnlessSending();
    return inner_->Close();
  }

 private:
  Status Flush() {
    if (!holding_.load(std::memory_order_acquire)) return Ok();
    std::lock_guard<std::mutex> lock(mu_);
    if (!holding_.load(std::memory_order_relaxed)) return Ok();
    return SendHeldLocked();
  }
  // A write under way holds the lock and carries the kept header; it may be blocked for as
  // long as its deadline allows, and neither a read (the peer may be waiting for it to
  // read before it reads itself) nor Close may wait for it.
  Status SendHeldUnlessSending() {
    if (!holding_.load(std::memory_order_acquire) || !mu_.try_lock()) return Ok();
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    if (!holding_.load(std::memory_order_relaxed)) return Ok();
    return SendHeldLocked();
  }
  // Under mu_: no write may pass the held bytes.
  Status SendHeldLocked() {
    Status st = held_.empty() ? Ok() : inner_->Write(Bytes(held_.data(), held_.size()));
    held_ = {};
    holding_.store(false, std::memory_order_release);
    return st;
  }

  std::mutex mu_;
  std::atomic<bool> holding_{true};
  bool kept_ = false;          // guarded by mu_
  std::vector<uint8_t> held_;  // guarded by mu_
};

// A multiplexed link: every stream is a stream of the session.
class tcpReqDialer : public peerDialer {
 public:
  tcpReqDialer(std::shared_ptr<plexon::Session> session, net::ConnPtr conn)
      : session_(std::move(session)), conn_(std::move(conn)) {}

  Status Close() override {
    (void)session_->Close();
    return conn_->Close();
  }
  const Signal& GetDieCh() override { return session_->GetDieCh(); }
  bool IsClosed() override { return session_->IsClosed(); }
  message::TransportPeerInfo Info() override {
    message::TransportPeerInfo p;
    p.LocalAddr = conn_->LocalAddr();
    p.RemoteAddr = conn_->RemoteAddr();
    p.Online = !session_->IsClosed();
    return p;
  }
  Result<net::ConnPtr> OpenStream() override {
    auto s = session_->Open();
    if (!s.ok()) (void)Close();
    return s;
  }

  const std::shared_ptr<plexon::Session>& session() const { return session_; }
  const net::ConnPtr& conn() const { return conn_; }

 protected:
  std::shared_ptr<plexon::Session> session_;
  net::ConnPtr conn_;
};

// A LAN direct link: each stream prefers a connection of its own to the far device's local
// port ("/transport/nat_directly"), the session being the fallback.
class tcpInnerReqDialer final : public tcpReqDialer {
 public:
  tcpInnerReqDialer(std::shared_ptr<plexon::Session> session, net::ConnPtr conn,
                    std::string serverKey, std::string transKey, std::string remoteAddr,
                    message::Message msg, Duration dialTimeout)
      : tcpReqDialer(std::move(session), std::move(conn)),
        serverKey_(std::move(serverKey)),
        transKey_(std::move(transKey)),
        remoteAddr_(std::move(remoteAddr)),
        msg_(std::move(msg)),
        dialTimeout_(dialTimeout) {}

  Result<net::ConnPtr> OpenStream() override {
    if (auto raw = openRaw(); raw.ok()) return raw;
    return tcpReqDialer::OpenStream();
  }

 private:
  Result<net::ConnPtr> openRaw() {
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr tcp, net::DialTCP(remoteAddr_, dialTimeout_));
    net::ConnPtr c = std::make_shared<HeaderWithFirstWrite>(std::move(tcp));
    auto w =
        conn::NewMessageHeaderWriterFromBlock(serverKey_, platform::GetSettings().cipherSalt, c);
    if (!w.ok()) {
      (void)c->Close();
      return w.error();
    }
    (void)c->SetWriteDeadline(net::DeadlineIn(dialTimeout_));
    if (auto st = (*w)->WriteMessage(msg_, 0); !st.ok()) {
      (void)c->Close();
      return st.error();
    }
    (void)c->SetWriteDeadline(MonoTime{});
    auto enc = conn::NewSalsa20ConnFromBlock(c, transKey_, platform::GetSettings().cipherSalt,
                                             (*w)->RanBytes());
    if (!enc.ok()) (void)c->Close();
    return enc;
  }

  std::string serverKey_;  // key blocks: never logged
  std::string transKey_;
  std::string remoteAddr_;
  message::Message msg_;
  Duration dialTimeout_;
};

// A LAN reverse link: for each stream this device asks, on a stream of the link, that the
// far device dial its local port ("/transport/nat_reverse"), and takes the connection from
// the bus; the session is the fallback.
class tcpInnerReverseDialer final : public tcpReqDialer {
 public:
  tcpInnerReverseDialer(std::shared_ptr<plexon::Session> session, net::ConnPtr conn,
                        std::string remoteAddr, message::Message msg,
                        std::weak_ptr<Transport> transport)
      : tcpReqDialer(std::move(session), std::move(conn)),
        remoteAddr_(std::move(remoteAddr)),
        msg_(std::move(msg)),
        transport_(std::move(transport)) {}

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    return tcpReqDialer::Close();
  }
  Result<net::ConnPtr> OpenStream() override {
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr s, session_->Open());
    if (auto raw = openRaw(s); raw.ok()) return raw;
    return tcpReqDialer::OpenStream();
  }

 private:
  // Sends the request on `s` and waits for the far device's connection; `s` is closed on
  // return.
  Result<net::ConnPtr> openRaw(const net::ConnPtr& s) {
    struct Closer {
      const net::ConnPtr& s;
      ~Closer() { (void)s->Close(); }
    } closer{s};
    auto t = transport_.lock();
    if (!t) return api::ErrDie;
    LARIMO_ASSIGN_OR_RETURN(std::string id, newV4UUID());
    auto item = std::make_shared<ConnItem>();
    item->id = id;
    message::Message m = msg_;
    m.Extra["id"] = id;
    LARIMO_RETURN_IF_ERROR(t->connItemRegist(item));
    (void)s->SetWriteDeadline(net::DeadlineIn(t->Options().exchangeTimeout));
    LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*s, m));
    return t->connItemWait(item);
  }

  std::string remoteAddr_;  // this device's address that the far device dials
  message::Message msg_;
  std::weak_ptr<Transport> transport_;
  std::atomic<bool> closed_{false};
};

// Checks a new session with an echo on its first stream.
Status testSession(const std::shared_ptr<Transport>& t, const std::shared_ptr<plexon::Session>& s,
                   const std::string& userToken) {
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr st, s->Open());
  struct Closer {
    net::ConnPtr s;
    ~Closer() { (void)s->Close(); }
  } closer{st};
  message::Message m = t->newMessage("/transport/echo", userToken);
  (void)st->SetWriteDeadline(net::DeadlineIn(t->Options().exchangeTimeout));
  LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*st, m));
  (void)st->SetReadDeadline(net::DeadlineIn(t->Options().exchangeTimeout));
  message::EchoResponse resp;
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(*st, resp));
  if (resp.Status != "OK") return Errorf("echo answered {}", resp.Status);
  return Ok();
}

// Hands the dialer to the race, or closes it when the client stops first.
void deliver(const std::shared_ptr<DialerChan>& out, const PeerDialerPtr& d, const Signal& stop) {
  bool sent = false;
  Select().Send<PeerDialerPtr>(*out, d, [&](bool ok) { sent = ok; }).On(stop, [] {}).Run();
  if (!sent) (void)d->Close();
}

std::string AddrText(const std::string& ip, int32_t port) {
  if (ip.empty() || port <= 0 || port > 65535) return "";
  return net::JoinHostPort(ip, static_cast<uint16_t>(port));
}

void setFlag(const HandshakerPtr& h, bool lan, bool local) {
  sync::WriteLock l(*h->mu);
  netStatus& st = local ? h->localNetStatus : h->remoteNetStatus;
  if (lan) {
    st.innerTcpPing = true;
  } else {
    st.ipv4Ping = true;
  }
}

// Probes the far device's address directly, then links to it.
void directPath(const std::shared_ptr<transportClient>& c, const HandshakerPtr& h,
                const std::string& target, bool lan, const std::shared_ptr<DialerChan>& out) {
  auto t = c->transport();
  if (!t) return;
  auto a = t->App();
  if (!a.ok()) return;
  auto keys = (*a)->GetUserKey(c->userToken());
  if (!keys.ok() || target.empty()) return;
  auto echo = t->pingOther(keys->serverKey, keys->transKey, c->userToken(), target);
  if (lan) {
    TransportLog().Debugln("pingOther response targetAddr=", target,
                           "err=", echo.ok() ? Error() : echo.error());
  }
  if (!echo.ok()) return;
  setFlag(h, lan, true);
  requestDirectly(c, keys->serverKey, keys->transKey, target, lan, out);
}

// Asks the far device to probe this device's address, then to link to it.
void reversePath(const std::shared_ptr<transportClient>& c, const HandshakerPtr& h,
                 const std::string& target, bool lan, const std::shared_ptr<DialerChan>& out) {
  auto t = c->transport();
  if (!t || target.empty()) return;
  auto echo = t->pingMe(c->userToken(), c->toDeviceId(), target, c->toDeviceType());
  if (lan) TransportLog().Debugln("pingMe err=", echo.ok() ? Error() : echo.error());
  if (!echo.ok()) return;
  setFlag(h, lan, false);
  requestReverse(c, target, lan, out);
}

}  // namespace

void localToRemoteByInnerTcp(const ContextPtr&, const std::shared_ptr<transportClient>& c,
                             const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out) {
  directPath(c, h, AddrText(h->remoteNetInfo.LocalIpv4, h->remoteNetInfo.LocalPort), true, out);
}

void remoteToLocalByInnerTcp(const ContextPtr&, const std::shared_ptr<transportClient>& c,
                             const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out) {
  reversePath(c, h, AddrText(h->localNetInfo.LocalIpv4, h->localNetInfo.LocalPort), true, out);
}

void localToRemoteByIpv4(const ContextPtr&, const std::shared_ptr<transportClient>& c,
                         const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out) {
  directPath(c, h, AddrText(h->remoteNetInfo.ExternalIpv4, h->remoteNetInfo.ExternalIpv4Port),
             false, out);
}

void remoteToLocalByIpv4(const ContextPtr&, const std::shared_ptr<transportClient>& c,
                         const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out) {
  reversePath(c, h, AddrText(h->localNetInfo.ExternalIpv4, h->localNetInfo.ExternalIpv4Port), false,
              out);
}

void localToRemoteByIpv6(const ContextPtr&, const std::shared_ptr<transportClient>&,
                         const HandshakerPtr&, const std::shared_ptr<DialerChan>&) {}

void remoteToLocalByIpv6(const ContextPtr&, const std::shared_ptr<transportClient>&,
                         const HandshakerPtr&, const std::shared_ptr<DialerChan>&) {}

void requestDirectly(const std::shared_ptr<transportClient>& c, const std::string& serverKey,
                     const std::string& transKey, const std::string& target, bool lan,
                     const std::shared_ptr<DialerChan>& out) {
  auto t = c->transport();
  if (!t) return;
  const TransportOptions& o = t->Options();
  if (!CheckPeerAddr(target, platform::GetSettings().allowLoopbackPeers).ok()) return;
  auto dialed = net::DialTCP(target, o.pingDialTimeout);
  if (!dialed.ok()) return;
  net::ConnPtr raw = *dialed;
  auto w =
      conn::NewMessageHeaderWriterFromBlock(serverKey, platform::GetSettings().cipherSalt, raw);
  if (!w.ok()) {
    (void)raw->Close();
    return;
  }
  (void)raw->SetWriteDeadline(net::DeadlineIn(o.exchangeTimeout));
  if (!(*w)->WriteMessage(t->newMessage("/transport/plexon_directly", c->userToken()), 0).ok()) {
    (void)raw->Close();
    return;
  }
  auto enc = conn::NewSalsa20ConnFromBlock(raw, transKey, platform::GetSettings().cipherSalt,
                                           (*w)->RanBytes());
  if (!enc.ok()) {
    (void)raw->Close();
    return;
  }
  (void)(*enc)->SetReadDeadline(net::DeadlineIn(o.linkAnswerTimeout));
  message::NatConnectedResponse resp;
  if (!message::UnpackConnMessage(**enc, resp).ok() || resp.Status != "OK") {
    (void)raw->Close();
    return;
  }
  (void)(*enc)->SetDeadline(MonoTime{});
  auto session = plexon::Client(*enc, plexon::directMuxConfig);
  if (!session.ok()) {
    (void)raw->Close();
    return;
  }
  if (!testSession(t, *session, c->userToken()).ok()) {
    (void)(*session)->Close();
    (void)raw->Close();
    return;
  }
  PeerDialerPtr d;
  if (lan) {
    d = std::make_shared<tcpInnerReqDialer>(
        *session, *enc, serverKey, transKey, raw->RemoteAddr(),
        t->newMessage("/transport/nat_directly", c->userToken()), o.rawDialTimeout);
  } else {
    d = std::make_shared<tcpReqDialer>(*session, *enc);
  }
  deliver(out, d, *c->DieChannel());
}

void requestReverse(const std::shared_ptr<transportClient>& c, const std::string& addr, bool lan,
                    const std::shared_ptr<DialerChan>& out) {
  auto t = c->transport();
  if (!t) return;
  auto a = t->App();
  if (!a.ok()) return;
  auto id = newV4UUID();
  if (!id.ok()) {
    TransportLog().Infoln("uuid failed err=", id.error());
    return;
  }
  auto item = std::make_shared<ConnItem>();
  item->id = *id;
  message::Message m = t->newMessage("/transport/plexon_reverse", c->userToken());
  m.Extra["targetAddr"] = addr;
  m.Extra["id"] = *id;
  if (!t->connItemRegist(item).ok()) return;
  auto relay = (*a)->P2POverTcpServer(c->userToken(), c->toDeviceId(), c->toDeviceType(), m);
  if (!relay.ok()) return;  // the wait expires on the bus
  (void)(*relay)->Close();
  auto got = t->connItemWait(item);
  if (!got.ok()) return;
  // The far device dialled, yet this device is the session's client.
  auto session = plexon::Client(*got, plexon::directMuxConfig);
  if (!session.ok()) {
    (void)(*got)->Close();
    return;
  }
  auto plain = std::make_shared<tcpReqDialer>(*session, *got);
  if (!testSession(t, *session, c->userToken()).ok()) {
    (void)plain->Close();
    return;
  }
  PeerDialerPtr d = plain;
  if (lan) {
    if (auto keys = (*a)->GetUserKey(c->userToken()); keys.ok()) {
      message::Message ask = t->newMessage("/transport/nat_reverse", c->userToken());
      ask.Extra["targetAddr"] = addr;
      d = std::make_shared<tcpInnerReverseDialer>(*session, *got, addr, std::move(ask), t);
    }
  }
  deliver(out, d, *t->dieCh);
}

}  // namespace larimo::transport
