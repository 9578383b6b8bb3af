/*
 * Lets two devices read each other's network details and test whether an address of one can be
 * reached from the other. getRemoteNetInfo and pingMe ask over the relay, and processNetInfo and
 * pingTo answer there. For its answer pingTo runs pingOther, which dials the address directly and
 * is served by echoLocal, so a pingMe result has crossed both connections. These exchanges carry
 * one reply and close their connection on return; quickConnect instead keeps the relayed
 * connection and serves it as a stream from its own task.
 */
#include "transport/netinfo.h"

#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/salsa20_conn.h"
#include "message/framing.h"
#include "message/key_block.h"
#include "platform/settings/settings.h"
#include "transport/peer_addr.h"

namespace larimo::transport {

namespace {

// Closes the connection when the exchange that owns it ends.
struct CloseOnReturn {
  net::ConnPtr conn;
  // Closes on success as well as on failure, so it fits only exchanges that end with the function,
  // not connections that are handed on.
  ~CloseOnReturn() {
    if (conn) (void)conn->Close();
  }
};

}  // namespace

// No body follows the message given to P2POverTcpServer; the next thing read is the reply. The
// read deadline keeps a silent device from holding the caller, and info is untouched if an earlier
// step fails.
Status Transport::getRemoteNetInfo(std::string_view userToken, std::string_view deviceId,
                                   message::DeviceType type, message::NetInfo* info) {
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  message::Message m = newMessage("/transport/netinfo", userToken);
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, a->P2POverTcpServer(userToken, deviceId, type, m));
  CloseOnReturn closer{c};
  (void)c->SetReadDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  return message::UnpackConnMessage(*c, *info);
}

Status Transport::processNetInfo(const ContextPtr&, const message::Message&,
                                 const net::ConnPtr& conn, const msgrouter::Params&) {
  CloseOnReturn closer{conn};
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  // The result of the local lookup is ignored, so a failure there still sends a reply, holding
  // whatever fields were filled.
  message::NetInfo info;
  (void)a->GetLocalNetInfo(&info);
  (void)conn->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  return message::PackConnMessage(*conn, info);
}

// The header goes out under the server key and the reply comes back under the transfer key.
// fromUser tells the answering device whose keys to look up, so it must name the user these keys
// belong to.
Result<message::EchoResponse> Transport::pingOther(std::string_view serverKey,
                                                   std::string_view transKey,
                                                   std::string_view fromUser,
                                                   std::string_view addr) {
  // Both key blocks are checked before anything goes on the wire.
  LARIMO_RETURN_IF_ERROR(message::ParseKeyBlock(serverKey));
  LARIMO_RETURN_IF_ERROR(message::ParseKeyBlock(transKey));
  LARIMO_RETURN_IF_ERROR(CheckPeerAddr(addr, platform::GetSettings().allowLoopbackPeers));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, net::DialTCP(addr, opts_.pingDialTimeout));
  CloseOnReturn closer{c};
  LARIMO_ASSIGN_OR_RETURN(auto writer, conn::NewMessageHeaderWriterFromBlock(
                                           serverKey, platform::GetSettings().cipherSalt, c));
  message::Message m = newMessage("/transport/echo", fromUser);
  (void)c->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  LARIMO_RETURN_IF_ERROR(writer->WriteMessage(m, 0));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr enc,
                          conn::NewSalsa20ConnFromBlock(
                              c, transKey, platform::GetSettings().cipherSalt, writer->RanBytes()));
  (void)enc->SetReadDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  message::EchoResponse resp;
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(*enc, resp));
  return resp;
}

Result<message::EchoResponse> Transport::pingMe(std::string_view userToken,
                                                std::string_view deviceId, std::string_view addr,
                                                message::DeviceType type) {
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  message::Message m = newMessage("/transport/pingTo", userToken);
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, a->P2POverTcpServer(userToken, deviceId, type, m));
  CloseOnReturn closer{c};
  message::PingRequest req;
  req.TargetAddr = std::string(addr);
  (void)c->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*c, req));
  (void)c->SetReadDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  // When the ping fails over there, pingTo closes the relayed connection without a reply, so the
  // caller sees a read error here and not the cause, such as a refused address.
  message::EchoResponse resp;
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(*c, resp));
  return resp;
}

Status Transport::echoStream(const ContextPtr&, const message::Message&, const net::ConnPtr& conn,
                             const msgrouter::Params&) {
  CloseOnReturn closer{conn};
  message::EchoResponse resp;
  resp.Status = "OK";
  // The addresses are seen from the answering side: RequestAddr is where the asker appears to come
  // from, LocalAddr the address it reached.
  resp.RequestAddr = conn->RemoteAddr();
  resp.LocalAddr = conn->LocalAddr();
  (void)conn->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  return message::PackConnMessage(*conn, resp);
}

Status Transport::echoLocal(const ContextPtr&, const message::Message& msg,
                            conn::MessageHeaderReader& reader, const msgrouter::Params&) {
  net::ConnPtr raw = reader.OrigConn();
  CloseOnReturn closer{raw};
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  // A failed lookup closes the connection unanswered, so the asker's read can end without waiting
  // for its deadline.
  LARIMO_ASSIGN_OR_RETURN(auto keys, a->GetUserKey(msg.FromUser));
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr enc,
      conn::NewSalsa20ConnFromBlock(raw, keys.transKey, platform::GetSettings().cipherSalt,
                                    reader.RanBytes()));
  (void)enc->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  message::EchoResponse resp;
  resp.Status = "OK";
  resp.RequestAddr = raw->RemoteAddr();
  resp.LocalAddr = raw->LocalAddr();
  return message::PackConnMessage(*enc, resp);
}

Status Transport::pingTo(const ContextPtr&, const message::Message& msg, const net::ConnPtr& conn,
                         const msgrouter::Params&) {
  CloseOnReturn closer{conn};
  (void)conn->SetReadDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  message::PingRequest req;
  LARIMO_RETURN_IF_ERROR(message::UnpackConnMessage(*conn, req));
  LARIMO_ASSIGN_OR_RETURN(auto a, App());
  LARIMO_ASSIGN_OR_RETURN(auto keys, a->GetUserKey(msg.FromUser));
  TransportLog().Debugln("pingTo addr=", req.TargetAddr);
  LARIMO_ASSIGN_OR_RETURN(auto resp,
                          pingOther(keys.serverKey, keys.transKey, msg.FromUser, req.TargetAddr));
  (void)conn->SetWriteDeadline(net::DeadlineIn(opts_.exchangeTimeout));
  return message::PackConnMessage(*conn, resp);
}

Status Transport::quickConnect(const ContextPtr& ctx, const message::Message& msg,
                               const net::ConnPtr& conn, const msgrouter::Params&) {
  // The connection must outlive this function, so there is no CloseOnReturn and each failure path
  // closes it by hand.
  auto a = App();
  if (!a.ok()) {
    (void)conn->Close();
    return a.error();
  }
  // A relayed stream is a link like the direct ones: its user must be granted here.
  if (auto keys = gate(msg); !keys.ok()) {
    (void)conn->Close();
    return keys.error();
  }
  ContextPtr relayed = WithValue(linkContext(ctx, msg), kStreamForwarder, true);
  // The stream may last long, so it runs in a task and the route returns at once. The lambda holds
  // its own copies of the application, context and connection pointers, which stay valid after the
  // return.
  Go("transport.quickConnect",
     [app = *a, relayed, conn] { app->ServeNatStream(relayed, conn, true); });
  return Ok();
}

}  // namespace larimo::transport
