/*
 * Receives messages from the routers that RegisterDeviceMessages fills, and acts on them: it opens
 * user sessions, refreshes the list of granted users, logs events and answers address checks. On
 * the peer router a handler first takes the body off the stream with ReadBody, which also closes
 * that stream, so the outcome stays on the device as a status and a log line. NewUserSession does
 * the longest job: it finds the user's key and address, dials out through DialKeyed, compares the
 * answer and leaves the session to a task running ProcessTimeoutMux. That task starts one more
 * task per accepted stream. The app is held by reference throughout, so it must outlive the
 * routers and these tasks.
 */
#include "device/messages.h"

#include <map>

#include "api/errors.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/listeners.h"
#include "conn/salsa20_conn.h"
#include "device/explorer.h"
#include "lib/events/events.h"
#include "lib/httpdns/httpdns.h"
#include "message/framing.h"
#include "message/key_block.h"
#include "message/session.h"
#include "msgrouter/router.h"
#include "platform/settings/settings.h"
#include "plexon/session.h"
#include "utils/mux_url.h"

namespace larimo::device {

// These errors are allocated once and not deleted, so the references stay valid even while static
// objects are destroyed at exit.
const Error& ErrUserNotMatch = *new Error(NewError("user not match"));
const Error& ErrUrlNotMatch = *new Error(NewError("url not match"));
const Error& ErrDeviceIdNotMatch = *new Error(NewError("device id not match"));
const Error& ErrRelayNetwork = *new Error(NewError("relay network not allowed"));

namespace {

constexpr const char* kVersion = "0.2.57";
constexpr std::string_view kSystemPrefix = "tcp://__";

using Handler = std::function<Status(const ContextPtr&, api::App&, api::DeviceService&,
                                     const message::Message&, const net::ConnPtr&)>;

// Reads the stream's one body and closes the stream: no handler answers on it.
Status ReadBody(const net::ConnPtr& stream, message::MessageBody& body, Duration limit) {
  (void)stream->SetReadDeadline(net::DeadlineIn(limit));
  // The status is kept until the stream is closed, so a body that fails to parse or comes too late
  // closes it as well.
  Status st = message::UnpackConnMessage(*stream, body);
  (void)stream->Close();
  return st;
}

// One stream of a system session: its first message names the system route.
void ServeSystemStream(const ContextPtr& ctx, api::App& app, net::ConnPtr stream, Duration limit) {
  (void)stream->SetReadDeadline(net::DeadlineIn(limit));
  message::Message msg;
  // A stream that sends no readable message within the limit is dropped without an answer.
  if (!message::UnpackConnMessage(*stream, msg)) {
    (void)stream->Close();
    return;
  }
  (void)stream->SetReadDeadline(MonoTime{});
  // The deadline covered only the opening message. It is cleared by now, so a route may keep its
  // stream open for longer than the limit.
  auto router = app.GetSystemRouter();
  if (!router) {
    (void)stream->Close();
    return;
  }
  if (auto st = router->ServeMux(ctx, msg, stream); !st) {
    DeviceLog().Debugln("system stream, err=", st.error());
  }
}

// Copies bytes both ways between the stream and a fresh TCP connection, and closes both ends once
// the copying returns. The limit bounds the dial alone; a relay that is running has no deadline
// from here.
void RelayStream(net::ConnPtr stream, const utils::MuxUrl& to, Duration dialLimit) {
  auto c = net::DialTCP(to.address, dialLimit);
  if (!c) {
    (void)stream->Close();
    return;
  }
  conn::Proxy2Streams(stream, *c);
  (void)stream->Close();
  (void)(*c)->Close();
}

// Serves a user session until it ends: each stream goes to the system router or is relayed.
void ProcessTimeoutMux(ContextPtr ctx, api::App& app, std::shared_ptr<plexon::Session> session,
                       std::string url, MessageTimeouts t) {
  // The address is parsed once, before any stream is accepted, so a bad URL ends the whole session
  // rather than failing on each stream.
  auto to = utils::ParseMuxUrl(url);
  // Only TCP is relayed: a session naming another network could reach local sockets.
  bool system = url.rfind(kSystemPrefix, 0) == 0;
  bool tcp = to && (to->network == "tcp" || to->network == "tcp4" || to->network == "tcp6");
  if (!to || (!system && !tcp)) {
    // The logged error tells the two refusals apart: the parser's own error for a URL that does
    // not parse, ErrRelayNetwork for one that parses but names another network.
    DeviceLog().Debugln("user session url=", url, "err=", to ? ErrRelayNetwork : to.error());
    (void)session->Close();
    return;
  }
  // The loop lasts until Accept fails, which is how the end of the session is noticed. Each stream
  // gets its own task, so a slow one does not hold up the next Accept.
  for (;;) {
    auto s = session->Accept();
    if (!s) break;
    net::ConnPtr stream = *s;
    if (system) {
      Go("device.session.systemStream", [ctx, &app, stream, limit = t.systemStream] {
        ServeSystemStream(ctx, app, stream, limit);
      });
    } else {
      // The destination is copied into the task, because this function may return while the relay
      // is still running.
      Go("device.session.relayStream",
         [stream, dest = *to, limit = t.relayDial] { RelayStream(stream, dest, limit); });
    }
  }
  (void)session->Close();
}

// Turns the server's request into a running session in a fixed order: read the request, find the
// user, dial, compare the answer, start the multiplexer. A failure at any step returns before the
// task starts, and once the connection exists each failing path closes it.
Status NewUserSession(const ContextPtr& ctx, api::App& app, const message::Message& msg,
                      const net::ConnPtr& stream, const MessageTimeouts& t) {
  message::UserSessionCreateRequest req;
  Status read = ReadBody(stream, req, t.body);
  DeviceLog().Debugln("device new user session from tls, err=", read ? Error() : read.error());
  LARIMO_RETURN_IF_ERROR(read);
  // The user in the header is the one looked up and dialled below, so the body has to name the
  // same one.
  if (req.User != msg.FromUser) return ErrUserNotMatch;
  LARIMO_ASSIGN_OR_RETURN(auto peer, app.GetServerPeer(kTunnelWait));
  message::DeviceUser user;
  const std::string& pseudo = platform::GetSettings().pseudoUserToken;
  // The configured pseudo user has no entry in the peer's list, so its record is built here, with
  // the server key as transfer key and the app's peer address as target. The check for an empty
  // setting matters: without it, a message with no FromUser would equal an unset token and take
  // this branch.
  if (!pseudo.empty() && msg.FromUser == pseudo) {
    user.UserId = -1;
    user.UserToken = pseudo;
    user.TransKey = peer->ServerKey();
    user.UserAddr = app.PeerAddr();
  } else {
    // An unknown token ends the request here with the peer's error, before anything is dialled.
    LARIMO_ASSIGN_OR_RETURN(user, peer->GetDeviceUser(msg.FromUser));
  }
  message::Message header;
  header.Version = kVersion;
  header.RequestId = message::ProcessRequestId();
  header.Path = "/device/usersession";
  header.Action = "PUT";
  header.FromUser = msg.FromUser;
  // The service's request travels on unchanged as the first message under the transfer key; only
  // the header around it is new.
  LARIMO_ASSIGN_OR_RETURN(
      net::ConnPtr c, DialKeyed(user.UserAddr, peer->ServerKey(), user.TransKey, header, req, t));
  (void)c->SetReadDeadline(net::DeadlineIn(t.sessionAnswer));
  message::UserSessionCreateResponse resp;
  if (auto st = message::UnpackConnMessage(*c, resp); !st) {
    (void)c->Close();
    return st;
  }
  // The answer must repeat the requested URL, since ProcessTimeoutMux later relays to req.Url.
  if (resp.Url != req.Url) {
    (void)c->Close();
    return ErrUrlNotMatch;
  }
  (void)c->SetDeadline(MonoTime{});
  // The deadlines are lifted before the multiplexer takes the connection. Otherwise the limit set
  // for the answer, 30 seconds by default, would still apply to the session's reads.
  auto session = plexon::Server(c, UserSessionConfig(resp.Idle));
  if (!session) {
    (void)c->Close();
    return session.error();
  }
  // The handler returns as soon as the task is started, so Ok means the session was set up, not
  // that it has ended. The task holds copies of the session, URL and timeouts, because the locals
  // here are gone by then.
  Go("device.session",
     [ctx, &app, s = *session, url = req.Url, t] { ProcessTimeoutMux(ctx, app, s, url, t); });
  return Ok();
}

Status Discovered(const net::ConnPtr& stream, Duration limit) {
  message::DeviceDiscovered d;
  LARIMO_RETURN_IF_ERROR(ReadBody(stream, d, limit));
  events::Default().Log(
      events::DeviceDiscovered,
      events::DataMap{{"item", d.DeviceId}, {"deviceType", String(d.DeviceType)}});
  return Ok();
}

Status UserDiscovered(api::App& app, api::DeviceService& ds, const net::ConnPtr& stream,
                      Duration limit) {
  message::DeviceRegistResponse r;
  LARIMO_RETURN_IF_ERROR(ReadBody(stream, r, limit));
  // UpdateUserDevices replaces the whole list, so an answer without users must stop here or it
  // would wipe the users already known.
  if (r.DeviceUsers.empty()) return Ok();
  std::map<std::string, message::DeviceUser> users;
  // Keyed by token, so when a token comes twice the later entry wins.
  for (auto& u : r.DeviceUsers) users[u.UserToken] = u;
  // The wait given here is 0, unlike the kTunnelWait seconds that NewUserSession allows for the
  // tunnel.
  LARIMO_ASSIGN_OR_RETURN(auto peer, app.GetServerPeer(0));
  peer->UpdateUserDevices(users);
  (void)ds.UpdateDevice(peer);
  return Ok();
}

Status UserMessage(const net::ConnPtr& stream, Duration limit) {
  message::UserMessageNotify n;
  LARIMO_RETURN_IF_ERROR(ReadBody(stream, n, limit));
  events::Default().Log(events::StateChanged,
                        events::DataMap{{"item", "usermessage"}, {"messageType", n.MessageType}});
  return Ok();
}

// Proves to the caller that its connection reached this very device: the answer goes back on the
// same connection, encrypted under the server key of the user named in the header.
Status CheckAddr(api::App& app, const message::Message& msg, conn::MessageHeaderReader& reader,
                 const MessageTimeouts& t) {
  net::ConnPtr raw = reader.OrigConn();
  // The steps sit in a lambda so that every early return still passes the Close below.
  auto run = [&]() -> Status {
    LARIMO_ASSIGN_OR_RETURN(auto keys, app.GetUserKey(msg.FromUser));
    message::CheckExternalAddr check;
    LARIMO_RETURN_IF_ERROR(reader.ReadData(check));
    if (check.DeviceId != app.DeviceId()) return ErrDeviceIdNotMatch;
    // The answer's cipher is built from the random bytes that came with the request header, so it
    // belongs to this exchange.
    LARIMO_ASSIGN_OR_RETURN(
        net::ConnPtr enc,
        conn::NewSalsa20ConnFromBlock(raw, keys.serverKey, platform::GetSettings().cipherSalt,
                                      reader.RanBytes()));
    (void)enc->SetWriteDeadline(net::DeadlineIn(t.write));
    // The request object doubles as the answer, so the device id and address go back as they came,
    // with the status filled in.
    check.Status = "OK";
    return message::PackConnMessage(*enc, check);
  };
  Status st = run();
  (void)raw->Close();
  return st;
}

}  // namespace

plexon::Config UserSessionConfig(int32_t idle) {
  plexon::Config c = plexon::userSessionMuxConfig;
  // With the limit at 600, an answer of 900 gives 900 seconds, while 600, 0 or a negative number
  // leaves the configured timeout alone.
  if (idle > kMinAnsweredIdle) c.MaxIdleTimeout = std::chrono::seconds(idle);
  return c;
}

Result<net::ConnPtr> DialKeyed(const std::string& addr, std::string_view serverKey,
                               std::string_view transKey, const message::Message& header,
                               const message::MessageBody& first, const MessageTimeouts& t) {
  // Both blocks are checked before anything goes out.
  LARIMO_RETURN_IF_ERROR(message::ParseKeyBlock(serverKey));
  LARIMO_RETURN_IF_ERROR(message::ParseKeyBlock(transKey));
  // The address passes through FixAddr first, so the host dialled may differ from the one given.
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, net::DialTCP(httpdns::FixAddr(addr), t.dial));
  // From here on a connection is open, so errors leave through this helper, which closes it.
  auto fail = [&c](Error e) -> Error {
    (void)c->Close();
    return e;
  };
  auto writer =
      conn::NewMessageHeaderWriterFromBlock(serverKey, platform::GetSettings().cipherSalt, c);
  if (!writer) return fail(writer.error());
  (void)c->SetWriteDeadline(net::DeadlineIn(t.write));
  // The header must go out before the body: the second cipher below starts from the random bytes
  // of this writer, under the transfer key instead of the server key.
  if (auto st = (*writer)->WriteMessage(header, 0); !st) return fail(st.error());
  auto enc = conn::NewSalsa20ConnFromBlock(c, transKey, platform::GetSettings().cipherSalt,
                                           (*writer)->RanBytes());
  if (!enc) return fail(enc.error());
  (void)(*enc)->SetWriteDeadline(net::DeadlineIn(t.write));
  if (auto st = message::PackConnMessage(**enc, first); !st) return fail(st.error());
  (void)(*enc)->SetDeadline(MonoTime{});
  // The deadlines are cleared on return, so the caller sets its own; NewUserSession does so for
  // the answer.
  return enc;
}

void RegisterDeviceMessages(api::App& app, std::weak_ptr<api::DeviceService> service,
                            const MessageTimeouts& t) {
  auto peers = app.GetPeerRouter();
  auto wrap = [&app, service](const char* name, Handler h) {
    return
        [&app, service, name, h](const ContextPtr& ctx, const message::Message& msg,
                                 const net::ConnPtr& stream, const msgrouter::Params&) -> Status {
          // Locking the weak pointer keeps the service alive for the length of the call. Once the
          // service is gone, the handler closes the stream and reports ErrDie instead.
          auto ds = service.lock();
          if (!ds) {
            (void)stream->Close();
            return api::ErrDie;
          }
          Status st = h(ctx, app, *ds, msg, stream);
          (void)stream->Close();
          if (!st) DeviceLog().Debugln(name, "err=", st.error());
          return st;
        };
  };
  // Either router may be missing, in which case its routes are left out and the other's are still
  // registered.
  if (peers) {
    // The handlers capture the timeouts by value, because they outlive this call and its reference
    // parameter.
    peers->Handle("PUT", "/device/usersession",
                  wrap("usersession", [t](const ContextPtr& ctx, api::App& a, api::DeviceService&,
                                          const message::Message& m, const net::ConnPtr& s) {
                    return NewUserSession(ctx, a, m, s, t);
                  }));
    peers->Handle("PUT", "/device/discovered",
                  wrap("discovered", [t](const ContextPtr&, api::App&, api::DeviceService&,
                                         const message::Message&,
                                         const net::ConnPtr& s) { return Discovered(s, t.body); }));
    peers->Handle("PUT", "/device/user-discovered",
                  wrap("user-discovered", [t](const ContextPtr&, api::App& a, api::DeviceService& d,
                                              const message::Message&, const net::ConnPtr& s) {
                    return UserDiscovered(a, d, s, t.body);
                  }));
    peers->Handle("PUT", "/device/user-message",
                  wrap("user-message", [t](const ContextPtr&, api::App&, api::DeviceService&,
                                           const message::Message&, const net::ConnPtr& s) {
                    return UserMessage(s, t.body);
                  }));
  }
  if (auto msgs = app.GetMsgRouter()) {
    // This route goes without the wrapper: it needs no device service, and CheckAddr closes the
    // raw connection itself.
    msgs->Handle("POST", "/device/checkAddr",
                 [&app, t](const ContextPtr&, const message::Message& msg,
                           conn::MessageHeaderReader& reader, const msgrouter::Params&) {
                   Status st = CheckAddr(app, msg, reader, t);
                   if (!st) DeviceLog().Debugln("checkAddr err=", st.error());
                   return st;
                 });
  }
}

}  // namespace larimo::device
