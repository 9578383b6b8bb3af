/*
 * Builds a relayed link from both of its ends. On the requesting side p2pByForwarder makes up to
 * two passes of p2pTryForwarders, which hands the listed forwarders one by one to p2pTryForwarder
 * until a dialer is taken from the race channel. On the far side forwardTo registers under the id
 * it was sent and then serves streams until its listener fails. Each end registers on the raw
 * connection first and wraps that same connection with Encrypt afterwards. The far side writes its
 * OK before reading and the requester reads before writing, so the two never wait for each other's
 * first word.
 */
#include "transport/forwarder_path.h"

#include "api/errors.h"
#include "base/net/tcp.h"
#include "base/random.h"
#include "base/select.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "lib/httpdns/httpdns.h"
#include "message/framing.h"
#include "message/key_block.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "plexon/swap_session.h"
#include "transport/tcp_paths.h"
#include "transport/udp_path.h"
#include "utils/token.h"

namespace larimo::transport {

const Error& ErrUnexpectForwarders = *new Error(NewError("unpexpect forwarders"));
const Error& ErrTryAgain = *new Error(NewError("try again"));
const Error& ErrForwarderParam = *new Error(NewError("forwarder param invalid"));
const Error& ErrSwapInForwardStream = *new Error(NewError("cannot swap client in forward stream"));
const Error& ErrListenerNotFind = *new Error(NewError("listener not find"));

namespace {

constexpr size_t kKeyBlock = 56;  // bytes: key 0-31, nonce 32-39, seed 40-55
constexpr Duration kForwarderDial = std::chrono::seconds(10);
constexpr Duration kForwarderWrite = std::chrono::seconds(10);

const Error& ErrShortForwarderKey = *new Error(NewError("forwarder key shorter than 56 bytes"));
const Error& ErrShortTransferKey = *new Error(NewError("transfer key shorter than 56 bytes"));

// Callers must compare the key with kKeyBlock first: the spans are cut from a bare pointer with no
// bounds check, so a 40-byte key would have the last one read 16 bytes past its end. Bytes after
// the 56th are ignored.
net::ConnPtr Encrypt(net::ConnPtr c, std::string_view key) {
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  return conn::NewSalsa20Conn(std::move(c), std::span(k, 32), std::span(k + 32, 8),
                              std::span(k + 40, 16), platform::GetSettings().cipherSalt);
}

message::Message RegistMessage(TransportApp& app, std::string_view fromUser) {
  message::Message m;
  m.Version = app.GetVersion();
  m.RequestId = message::ProcessRequestId();
  m.Path = std::string(kForwarderRegistPath);
  m.Action = "PUT";
  m.FromUser = std::string(fromUser);
  return m;
}

// Dials the forwarder and writes the registration under its key; gives the connection.
Result<net::ConnPtr> Register(TransportApp& app, const message::ForwarderInfo& f,
                              std::string_view fromUser,
                              const message::ForwarderRegistRequest& reg) {
  // Checked before dialling, so a short key costs no connection.
  if (f.ServerKey.size() < kKeyBlock) return ErrShortForwarderKey;
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr raw,
                          net::DialTCP(httpdns::FixAddr(f.ServerAddr), kForwarderDial));
  auto w =
      conn::NewMessageHeaderWriterFromBlock(f.ServerKey, platform::GetSettings().cipherSalt, raw);
  if (!w.ok()) {
    (void)raw->Close();
    return w.error();
  }
  (void)raw->SetWriteDeadline(net::DeadlineIn(kForwarderWrite));
  if (Status st = (*w)->WriteMessageData(RegistMessage(app, fromUser), reg); !st.ok()) {
    (void)raw->Close();
    return st.error();
  }
  // The write deadline is still set here; both callers clear deadlines before they start a
  // session.
  return raw;
}

Status ReadOK(net::Conn& enc, Duration limit) {
  (void)enc.SetReadDeadline(net::DeadlineIn(limit));
  message::ForwarderRegistResponse resp;
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(enc, resp));
  // The peer's status text becomes the error, so a refusal's own wording reaches the log.
  if (resp.Status != "OK") return NewError(resp.Status);
  return Ok();
}

Status WriteOK(net::Conn& enc) {
  (void)enc.SetWriteDeadline(net::DeadlineIn(kForwarderWrite));
  message::ForwarderRegistResponse ok;
  ok.Status = "OK";
  return message::PackConnMessage(enc, ok);
}

// Asks the far device, through the service's relay, to register at `f` under `reg`'s id.
Status requestForwardTo(TransportApp& app, const transportClient& c,
                        const message::ForwarderInfo& f,
                        const message::ForwarderRegistRequest& reg) {
  message::Message m;
  m.Version = app.GetVersion();
  m.RequestId = message::ProcessRequestId();
  m.Path = std::string(kForwardToPath);
  m.Action = "POST";
  m.FromUser = c.userToken();
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr stream,
                          app.P2POverTcpServer(c.userToken(), c.toDeviceId(), c.toDeviceType(), m));
  message::ForwarderOverTcp req;
  req.Regist = reg;
  req.Forwarder = f;
  (void)stream->SetWriteDeadline(net::DeadlineIn(kForwarderWrite));
  // No answer is read: Ok means only that the request was written. Whether the far device joined
  // shows later, as its OK on the forwarder connection or as a timeout there.
  Status st = message::PackConnMessage(*stream, req);
  (void)stream->Close();
  return st;
}

Status p2pTryForwarder(const std::shared_ptr<transportClient>& c, const message::ForwarderInfo& f,
                       const std::shared_ptr<DialerChan>& out) {
  auto t = c->transport();
  if (!t) return api::ErrDie;
  LARIMO_ASSIGN_OR_RETURN(auto app, t->App());
  message::ForwarderRegistRequest reg;
  LARIMO_ASSIGN_OR_RETURN(reg.Id, NewRegistId());
  reg.FromDevice = app->DeviceId();
  reg.ToDevice = c->toDeviceId();
  // True on the requesting side; forwardTo copies this request, keeps the id and sets the flag to
  // false.
  reg.Regist = true;
  // Registering comes before requestForwardTo, so the forwarder has been sent the id before the
  // far device is told to use it.
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr raw, Register(*app, f, c->userToken(), reg));
  // Closes the forwarder connection on the early returns below. Once keep is set, closing falls to
  // the dialer, or to the explicit closes at the end when nobody takes it.
  struct CloseUnlessKept {
    net::ConnPtr c;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) (void)c->Close();
    }
  } guard{raw};

  LARIMO_ASSIGN_OR_RETURN(api::App::UserKey keys, app->GetUserKey(c->userToken()));
  LARIMO_RETURN_IF_ERROR(requestForwardTo(*app, *c, f, reg));
  if (keys.transKey.size() < kKeyBlock) return ErrShortTransferKey;
  net::ConnPtr enc = Encrypt(raw, keys.transKey);
  // This wait spans the far device's whole part: receiving the request, dialling, registering and
  // writing its OK. A device that never joins costs one linkAnswerTimeout before the next
  // forwarder is tried.
  if (Status st = ReadOK(*enc, t->Options().linkAnswerTimeout); !st.ok()) {
    TransportLog().Debugln("forwarder unpack message failed err=", st.error());
    return st;
  }
  LARIMO_RETURN_IF_ERROR(WriteOK(*enc));
  // Only this device's network decides here, while forwardTo uses the Wi-Fi settings regardless,
  // so the two ends may run different ones.
  const plexon::Config& config =
      app->Wifi() ? plexon::forwarderWifiMuxConfig : plexon::forwarderMuxConfig;
  (void)enc->SetDeadline(MonoTime{});
  // The handshake deadlines are cleared first, because the session outlives them and a leftover
  // one would break an idle link.
  auto sess = plexon::Client(enc, config);
  if (!sess.ok()) {
    TransportLog().Debugln("forwarder plexon client failed, err=", sess.error());
    return sess.error();
  }
  guard.keep = true;
  auto listener = std::make_shared<swapplexon::SwapListener>(
      c->key(), plexon::SwapMuxSession(*sess), std::weak_ptr<Transport>(t));
  auto dialer = std::make_shared<tcpReqSwapDialer>(listener, enc);
  // A send that reports false leaves both flags false and ends as ErrTryAgain; the client's death
  // gives ErrDie.
  bool taken = false;
  bool died = false;
  Select()
      .Send(*out, PeerDialerPtr(dialer), [&](bool sent) { taken = sent; })
      .On(*c->DieChannel(), [&] { died = true; })
      .Run();
  if (taken) return Ok();
  (void)listener->Close();
  (void)enc->Close();
  return died ? api::ErrDie : ErrTryAgain;
}

}  // namespace

Result<std::string> NewRegistId() {
  // RandIntn(16) gives 0 to 15, hence 8 to 23 letters; with the hyphen and the UUID's 36
  // characters an id has 45 to 60.
  LARIMO_ASSIGN_OR_RETURN(std::string uuid, newV4UUID());
  return utils::RandStringRunes(8 + static_cast<int>(RandIntn(16))) + "-" + uuid;
}

Status tcpReqSwapDialer::Close() {
  // The listener's status is the one returned; the connection's is dropped.
  Status st = listener_->Close();
  (void)conn_->Close();
  return st;
}

message::TransportPeerInfo tcpReqSwapDialer::Info() {
  message::TransportPeerInfo p;
  p.LocalAddr = conn_->LocalAddr();
  // This is the remote end of the forwarder connection, not the far device's own address.
  p.RemoteAddr = conn_->RemoteAddr();
  p.Online = !listener_->IsClosed();
  return p;
}

swapplexon::SwapListenerPtr forwarderMux(transportClient& c) {
  // The cast gives null for an empty slot as well as for another kind of dialer.
  auto d = std::dynamic_pointer_cast<tcpReqSwapDialer>(c.peerAt(4));
  if (!d || d->listener()->IsClosed()) return nullptr;
  return d->listener();
}

Status p2pTryForwarders(const ContextPtr&, const std::shared_ptr<transportClient>& c,
                        const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out) {
  std::vector<message::ForwarderInfo> list = c->forwarders();
  if (list.empty()) {
    auto t = c->transport();
    if (!t) return api::ErrDie;
    LARIMO_ASSIGN_OR_RETURN(auto app, t->App());
    message::FetchForwarderRequest req;
    req.FromDeviceId = app->DeviceId();
    req.ToDeviceId = c->toDeviceId();
    req.FromNetInfo = h->localNetInfo;
    req.ToNetInfo = h->remoteNetInfo;
    LARIMO_ASSIGN_OR_RETURN(message::FetchForwarderResponse resp,
                            app->FetchForwarders(c->userToken(), req));
    list = resp.Forwarders;
    // An empty answer is stored too, which leaves the next pass fetching again.
    c->setForwarders(list);
  }
  if (list.empty()) {
    TransportLog().Warnln("none forwarders");
    return ErrUnexpectForwarders;
  }
  // The first success ends the loop, so later forwarders are not dialled. Individual errors go to
  // the log, and the caller sees ErrTryAgain.
  for (const message::ForwarderInfo& f : list) {
    Status st = p2pTryForwarder(c, f, out);
    if (st.ok()) return st;
    TransportLog().Debugln("p2pTryForwarder err=", st.error());
  }
  return ErrTryAgain;
}

void p2pByForwarder(const ContextPtr& ctx, const std::shared_ptr<transportClient>& c,
                    const HandshakerPtr& h, const std::shared_ptr<DialerChan>& out) {
  // With a stale cached list, pass 0 tries it and clears it, and pass 1 fetches a new one. With no
  // cached list, both passes may fetch. A list that fails in pass 1 stays cached.
  for (int pass = 0; pass < 2; pass++) {
    Status st = p2pTryForwarders(ctx, c, h, out);
    if (st.ok()) return;
    TransportLog().Debugln("p2p forwarder err=", st.error());
    // The second pass asks the service again.
    if (pass == 0) c->setForwarders({});
  }
}

// ---- far side ----

Status Transport::forwardTo(const ContextPtr& ctx, const message::Message& msg,
                            const net::ConnPtr& stream, const msgrouter::Params&) {
  message::ForwarderOverTcp req;
  (void)stream->SetReadDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  Status read = message::UnpackConnMessage(*stream, req);
  (void)stream->Close();
  LARIMO_RETURN_IF_ERROR(read);
  LARIMO_ASSIGN_OR_RETURN(auto app, App());
  LARIMO_ASSIGN_OR_RETURN(api::App::UserKey keys, app->GetUserKey(msg.FromUser));
  if (keys.transKey.size() < kKeyBlock) return ErrShortTransferKey;
  // Both parts are optional in the message and are dereferenced below.
  if (!req.Forwarder || !req.Regist) return ErrForwarderParam;
  message::ForwarderRegistRequest reg = *req.Regist;
  reg.Regist = false;
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr raw, Register(*app, *req.Forwarder, msg.FromUser, reg));
  net::ConnPtr enc = Encrypt(raw, keys.transKey);
  // Gathers the steps that can fail after registration, so that one check closes the connection
  // for them all.
  auto sess = [&]() -> Result<std::shared_ptr<plexon::Session>> {
    LARIMO_RETURN_IF_ERROR(WriteOK(*enc));
    LARIMO_RETURN_IF_ERROR(ReadOK(*enc, opts_.linkAnswerTimeout));
    (void)enc->SetDeadline(MonoTime{});
    return plexon::Server(enc, plexon::forwarderWifiMuxConfig);
  }();
  if (!sess.ok()) {
    (void)raw->Close();
    return sess.error();
  }
  // Built from this device's id, not the requester's, so another link from the same user gets the
  // same name.
  const std::string name = msg.FromUser + ":" + app->DeviceId();
  auto listener = std::make_shared<swapplexon::SwapListener>(
      name, plexon::SwapMuxSession(*sess), std::weak_ptr<Transport>(shared_from_this()));
  ContextPtr served = WithValue(linkContext(ctx, msg), kStreamForwarder, true);
  // Entered before the first accept, so the listener can be found by name once streams arrive.
  putSwapListener(name, listener);
  Status st;
  for (;;) {
    auto s = listener->AcceptStream();
    if (!s.ok()) {
      TransportLog().Debugln("swapListener accept error=", s.error());
      st = s.error();
      break;
    }
    // A task for each stream keeps a slow handler from holding up the accept loop. The captures
    // are by value because a stream's task may outlast this call.
    Go("transport.forwarderStream",
       [app, served, s = net::ConnPtr(*s)] { app->ServeNatStream(served, s, true); });
  }
  // The listener is passed along with the name because a newer link may have taken that name by
  // now.
  removeSwapListener(name, listener);
  (void)raw->Close();
  return st;
}

}  // namespace larimo::transport
