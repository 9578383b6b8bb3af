// The far side of the direct and reverse TCP paths: the routes by which another device's
// link reaches this one. Each first passes the gate: the message's user must be granted on
// this device, and only that user's transfer key opens what follows.
#include "base/net/tcp.h"
#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "message/framing.h"
#include "message/key_block.h"
#include "platform/settings/settings.h"
#include "transport/peer_addr.h"
#include "transport/transport.h"
#include "transport/udp_path.h"

namespace larimo::transport {

const Error& ErrParamErrors = *new Error(NewError("param errors"));
const Error& ErrNatReverseFailed = *new Error(NewError("nat reverse failed"));
const Error& ErrNoLinkUser = *new Error(NewError("link user not granted"));
namespace {

// Any early return of the function that holds this guard closes the connection. The routes set
// keep just before they pass the connection on, because an armed guard would then close a link in
// use.
struct CloseOnFail {
  net::ConnPtr conn;
  bool keep = false;
  ~CloseOnFail() {
    if (!keep && conn) (void)conn->Close();
  }
};

// Reads "targetAddr" and "id"; both must be there and not empty.
Status ReverseParams(const message::Message& msg, std::string* addr, std::string* id) {
  auto a = msg.Extra.find("targetAddr");
  auto i = msg.Extra.find("id");
  // The outputs are assigned only after all these tests pass: with an id but an empty targetAddr
  // the caller gets ErrParamErrors and both strings keep their old values.
  if (a == msg.Extra.end() || i == msg.Extra.end() || a->second.empty() || i->second.empty()) {
    return ErrParamErrors;
  }
  *addr = a->second;
  *id = i->second;
  return Ok();
}

// A dialled-back connection is enciphered under the link user's transfer key; the routes
// that serve a multiplexer on it answer "OK" first, the raw-stream routes start at once.
Result<net::ConnPtr> takeOver(conn::MessageHeaderReader& reader, const std::string& transKey,
                              bool answerOk, Duration timeout) {
  // The cipher takes the random bytes of the header already read, as dialBack takes those of the
  // header it wrote; key, salt and random bytes must match on both ends.
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr enc,
      conn::NewSalsa20ConnFromBlock(reader.OrigConn(), transKey, platform::GetSettings().cipherSalt,
                                    reader.RanBytes()));
  if (answerOk) {
    // The answer goes through enc, so reading it also shows the dialling side that the transfer
    // keys match. If the write fails, the caller has not yet set keep and its guard closes the
    // connection.
    message::NatConnectedResponse ok;
    ok.Status = "OK";
    (void)enc->SetWriteDeadline(net::DeadlineIn(timeout));
    LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*enc, ok));
  }
  (void)enc->SetDeadline(MonoTime{});
  return enc;
}

}  // namespace

Result<api::App::UserKey> Transport::gate(const message::Message& msg) {
  if (msg.FromUser.empty()) return ErrNoLinkUser;
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  LARIMO_ASSIGN_OR_RETURN(auto keys, a->GetUserKey(msg.FromUser));
  // A successful lookup is not enough: if either block fails to parse, the user counts as not
  // granted, with the same error as an empty name. Callers need not parse the keys again.
  if (!message::ParseKeyBlock(keys.serverKey).ok() || !message::ParseKeyBlock(keys.transKey).ok()) {
    return ErrNoLinkUser;
  }
  return keys;
}

// The user is taken from the message unchecked, so call this only after gate has accepted the same
// message. A null context is replaced by the background one.
ContextPtr Transport::linkContext(const ContextPtr& ctx, const message::Message& msg) {
  return WithLinkUser(ctx ? ctx : Context::Background(), msg.FromUser);
}

// The dialling side's reverse request names an address of its own for this device to dial.
Result<net::ConnPtr> Transport::dialBack(const message::Message& msg, const std::string& addr,
                                         Duration timeout, const std::string& serverKey,
                                         const std::string& transKey) {
  LARIMO_RETURN_IF_ERROR(CheckPeerAddr(addr, platform::GetSettings().allowLoopbackPeers));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr raw, net::DialTCP(addr, timeout));
  CloseOnFail guard{raw};
  LARIMO_ASSIGN_OR_RETURN(auto w, conn::NewMessageHeaderWriterFromBlock(
                                      serverKey, platform::GetSettings().cipherSalt, raw));
  (void)raw->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  // The received message goes out again unchanged, so targetAddr and id travel back with it;
  // plexonReverseLocal and natReverseLocal read that id to match the connection to its request.
  LARIMO_RETURN_IF_ERROR(w->WriteMessage(msg, 0));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          conn::NewSalsa20ConnFromBlock(
                              raw, transKey, platform::GetSettings().cipherSalt, w->RanBytes()));
  guard.keep = true;
  return enc;
}

Status Transport::plexonDirectly(const ContextPtr& ctx, const message::Message& msg,
                                 conn::MessageHeaderReader& reader, const msgrouter::Params&) {
  CloseOnFail guard{reader.OrigConn()};
  LARIMO_ASSIGN_OR_RETURN(auto keys, gate(msg));
  // The application is fetched before takeOver, since an "OK" sent first would promise a session
  // that nobody could then serve.
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          takeOver(reader, keys.transKey, true, opts_.exchangeTimeout));
  guard.keep = true;
  (void)a->ServeNatConn(linkContext(ctx, msg), enc, nullptr, false);
  return Ok();
}

// This is the end that asked for the dial-back, so it starts no session itself: the enciphered
// connection goes with its id to connItemNotify.
Status Transport::plexonReverseLocal(const ContextPtr&, const message::Message& msg,
                                     conn::MessageHeaderReader& reader, const msgrouter::Params&) {
  CloseOnFail guard{reader.OrigConn()};
  std::string addr, id;
  LARIMO_RETURN_IF_ERROR(ReverseParams(msg, &addr, &id));
  LARIMO_ASSIGN_OR_RETURN(auto keys, gate(msg));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          takeOver(reader, keys.transKey, true, opts_.exchangeTimeout));
  guard.keep = true;
  return connItemNotify({id, enc});
}

Status Transport::natDirectly(const ContextPtr& ctx, const message::Message& msg,
                              conn::MessageHeaderReader& reader, const msgrouter::Params&) {
  CloseOnFail guard{reader.OrigConn()};
  LARIMO_ASSIGN_OR_RETURN(auto keys, gate(msg));
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          takeOver(reader, keys.transKey, false, opts_.exchangeTimeout));
  guard.keep = true;
  a->ServeNatStream(linkContext(ctx, msg), enc, false);
  return Ok();
}

Status Transport::natReverseLocal(const ContextPtr&, const message::Message& msg,
                                  conn::MessageHeaderReader& reader, const msgrouter::Params&) {
  CloseOnFail guard{reader.OrigConn()};
  // Here the gate runs before the parameter check, the reverse of plexonReverseLocal. A message
  // with neither user nor id gives "link user not granted" here and "param errors" there.
  LARIMO_ASSIGN_OR_RETURN(auto keys, gate(msg));
  std::string addr, id;
  LARIMO_RETURN_IF_ERROR(ReverseParams(msg, &addr, &id));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          takeOver(reader, keys.transKey, false, opts_.exchangeTimeout));
  guard.keep = true;
  return connItemNotify({id, enc});
}

// The relay only delivers the request; the link itself runs over a fresh connection dialled to
// targetAddr. The far end takes it in plexonReverseLocal, whose "OK" is awaited below before a
// session starts.
Status Transport::plexonReverseSystem(const ContextPtr& ctx, const message::Message& msg,
                                      const net::ConnPtr& conn, const msgrouter::Params&) {
  // Nothing is answered on the relayed stream.
  (void)conn->Close();
  LARIMO_ASSIGN_OR_RETURN(auto keys, gate(msg));
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  std::string addr, id;
  LARIMO_RETURN_IF_ERROR(ReverseParams(msg, &addr, &id));
  TransportLog().Debugln("reverse ping id=", id, "targetAddr=", addr);
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr enc, dialBack(msg, addr, opts_.pingDialTimeout, keys.serverKey, keys.transKey));
  // dialBack has disarmed its own guard by now, so this one covers the wait: a timeout, an
  // unreadable answer or a status other than "OK" closes the connection.
  CloseOnFail guard{enc};
  (void)enc->SetReadDeadline(net::DeadlineIn(opts_.linkAnswerTimeout));
  message::NatConnectedResponse resp;
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(*enc, resp));
  if (resp.Status != "OK") return ErrNatReverseFailed;
  (void)enc->SetDeadline(MonoTime{});
  guard.keep = true;
  return a->ServeNatConn(linkContext(ctx, msg), enc, nullptr, false);
}

// No "OK" is awaited here, because natReverseLocal sends none and a read would take stream data or
// run into its deadline. Nothing returns early once dialBack has succeeded, so no guard is needed.
Status Transport::natReverseP2P(const ContextPtr& ctx, const message::Message& msg,
                                const net::ConnPtr& conn, const msgrouter::Params&) {
  (void)conn->Close();
  LARIMO_ASSIGN_OR_RETURN(auto keys, gate(msg));
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  std::string addr, id;
  auto ea = msg.Extra.find("targetAddr");
  auto ei = msg.Extra.find("id");
  TransportLog().Debugln("targetAddr=", ea == msg.Extra.end() ? "" : ea->second,
                         "id=", ei == msg.Extra.end() ? "" : ei->second);
  LARIMO_RETURN_IF_ERROR(ReverseParams(msg, &addr, &id));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          dialBack(msg, addr, opts_.rawDialTimeout, keys.serverKey, keys.transKey));
  (void)enc->SetDeadline(MonoTime{});
  a->ServeNatStream(linkContext(ctx, msg), enc, false);
  return Ok();
}

}  // namespace larimo::transport
