/*
 * Keeps a multiplexed tunnel to each registered device and runs the relay through which devices
 * and callers reach each other. Register answers a device and turns its connection into a tunnel;
 * SendPeerMessage opens streams on it. To get a user session, OpenUserSession asks the device over
 * the tunnel and waits until the device dials the relay, where CompleteSession matches the request
 * id and hands the session over. RelayCall forwards a caller's stream over such a session. mu_
 * guards the shared maps and counters, cv_ wakes the waiters, and Close waits for the tasks
 * counted in tasks_.
 */
#include "testing/service/tunnel.h"

#include <cstring>

#include "base/io.h"
#include "base/net/addr.h"
#include "base/random.h"
#include "conn/header.h"
#include "conn/listeners.h"
#include "conn/salsa20_conn.h"
#include "message/framing.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "plexon/session.h"

namespace larimo::service {
namespace {

constexpr Duration kStepTimeout = std::chrono::seconds(10);
// How long Announce waits for a device's report before it sends the user list again.
constexpr Duration kAnnounceRetry = std::chrono::seconds(2);
// The first message a caller sends through the relay is a small header.
constexpr uint32_t kMaxRelayedMessage = 64 * 1024;  // bytes
constexpr const char* kVersion = "0.2.57";
constexpr const char* kRelayUrl = "tcp://__relay";

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  SecureRandom(MutableBytes(reinterpret_cast<uint8_t*>(out.data()), n));
  return out;
}

// Reads until the peer closes or the deadline passes.
Error WaitClosed(net::Conn& c, Duration limit) {
  (void)c.SetReadDeadline(net::DeadlineIn(limit));
  uint8_t buf[512];
  for (;;) {
    auto n = c.Read(MutableBytes(buf, sizeof buf));
    // The loop has no other exit, so the result is an error in both cases; its text tells a closed
    // connection from an expired deadline.
    if (!n) return n.error();
  }
}

}  // namespace

// One device's live tunnel. A device that registers again gets a new object, so comparing pointers
// tells the current tunnel from a replaced one.
struct TunnelServer::Tunnel {
  std::shared_ptr<plexon::Session> session;
  RegisteredDevice device;
};

// Where OpenUserSession, which waits, meets CompleteSession, which fills in the result. The waiter
// reads session and err without a lock, so they must be written before done is set.
struct TunnelServer::Pending {
  UserSessionAsk ask;
  Signal done;
  std::shared_ptr<plexon::Session> session;  // set before done
  Error err;                                 // set before done
};

// serverKey_ is drawn once per server: Register hands it to the devices, and ServeRelay reads the
// relay headers with it.
TunnelServer::TunnelServer(GrantFn grant, KeyFn keys)
    : grant_(std::move(grant)), keys_(std::move(keys)), serverKey_(RandomBytes(64)) {}

TunnelServer::~TunnelServer() { Close(); }

Status TunnelServer::Start(const std::string& relayListen) {
  LARIMO_ASSIGN_OR_RETURN(relayL_, net::ListenTCP(relayListen));
  relayAddr_ = relayL_->Addr();
  // The server must already be owned by a shared_ptr. Each task holds one too, so the object
  // outlives its tasks.
  auto self = shared_from_this();
  tasks_.Add(1);
  Go("service-relay", [self] {
    for (;;) {
      auto c = self->relayL_->Accept();
      if (!c) break;
      net::ConnPtr conn = *c;
      if (!self->Track(conn)) break;
      // Counted before the task starts, so that Close cannot finish waiting between the two steps.
      self->tasks_.Add(1);
      Go("service-relay-conn", [self, conn] {
        self->ServeRelay(conn);
        (void)conn->Close();
        self->Untrack(conn);
        self->tasks_.Done();
      });
    }
    self->tasks_.Done();
  });
  return Ok();
}

// Copies what must be ended while holding mu_, then closes it after unlocking, because the tasks
// this wakes take mu_ themselves. Waiting for the tasks comes last, once their connections and
// sessions are closed. Later calls return at once.
void TunnelServer::Close() {
  std::vector<std::shared_ptr<plexon::Session>> sessions;
  std::vector<net::ConnPtr> conns;
  std::vector<std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, t] : tunnels_) sessions.push_back(t->session);
    for (auto& [k, s] : systemSessions_) sessions.push_back(s);
    for (auto& [id, p] : pending_) pending.push_back(p);
    conns.assign(conns_.begin(), conns_.end());
  }
  if (relayL_) (void)relayL_->Close();
  for (auto& s : sessions) (void)s->Close();
  for (auto& c : conns) (void)c->Close();
  for (auto& p : pending) {
    p->err = NewError("closed");
    p->done.Set();
  }
  cv_.notify_all();
  tasks_.Wait();
}

bool TunnelServer::Track(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  // Tested under the same lock as the insert: a connection is either in the set that Close copies
  // or refused here, so none is left open with a task blocked on it.
  if (closed_) {
    (void)c->Close();
    return false;
  }
  conns_.insert(c);
  return true;
}

void TunnelServer::Untrack(const net::ConnPtr& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

// Each registration takes one code from the front. With {-1, 0} the first is refused with -1, the
// second accepted, and later ones are decided by the grants again.
void TunnelServer::ScriptAnswers(std::vector<int32_t> codes) {
  std::lock_guard lk(mu_);
  script_.insert(script_.end(), codes.begin(), codes.end());
}

std::vector<message::DeviceRegistRequest> TunnelServer::Registrations() const {
  std::lock_guard lk(mu_);
  return registrations_;
}

std::vector<RegisteredDevice> TunnelServer::Online() const {
  std::lock_guard lk(mu_);
  std::vector<RegisteredDevice> out;
  for (const auto& [id, t] : tunnels_) out.push_back(t->device);
  return out;
}

bool TunnelServer::IsOnline(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  return tunnels_.count(deviceId) > 0;
}

// The count covers all registrations so far, not those since the call: after a first registration,
// 2 waits for the device to come back. The device must also be online at that moment.
bool TunnelServer::WaitOnline(const std::string& deviceId, size_t count, Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = registered_.find(deviceId);
    return tunnels_.count(deviceId) > 0 && it != registered_.end() && it->second >= count;
  });
}

// Only closes the sessions; each tunnel's watch task then takes it out of tunnels_, so a device
// can still count as online for a moment after this returns.
void TunnelServer::DropAll() {
  std::vector<std::shared_ptr<plexon::Session>> sessions;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, t] : tunnels_) sessions.push_back(t->session);
  }
  for (auto& s : sessions) (void)s->Close();
}

size_t TunnelServer::RelayDials() const {
  std::lock_guard lk(mu_);
  return relayDials_;
}

std::vector<RelayedCall> TunnelServer::Relayed() const {
  std::lock_guard lk(mu_);
  return relayed_;
}

// Takes over the connection once the caller has read the header from it. On each failure the
// connection is closed; on success it belongs to the tunnel's session.
void TunnelServer::Register(net::ConnPtr c, const message::Message& header) {
  (void)c->SetReadDeadline(net::DeadlineIn(kStepTimeout));
  message::DeviceRegistRequest req;
  if (!message::UnpackConnMessage(*c, req)) {
    (void)c->Close();
    return;
  }
  std::optional<int32_t> scripted;
  {
    std::lock_guard lk(mu_);
    // Recorded before the answer is decided, so refused and unanswered registrations show up too.
    registrations_.push_back(req);
    if (!script_.empty()) {
      scripted = script_.front();
      script_.pop_front();
    }
  }
  cv_.notify_all();
  // Leaves the device without an answer on an open connection, until it hangs up or two minutes
  // pass.
  if (scripted == kRegistSilent) {
    (void)WaitClosed(*c, std::chrono::minutes(2));
    (void)c->Close();
    return;
  }
  message::DeviceRegistResponse resp;
  auto grants = grant_(header, req);
  // A scripted code overrides only the status. A scripted 0 succeeds even where there are no
  // grants, and the answer then lists no users.
  if (scripted) {
    resp.Success = *scripted;
  } else if (!grants) {
    resp.Success = -101;
  }
  if (resp.Success != 0) {
    (void)c->SetWriteDeadline(net::DeadlineIn(kStepTimeout));
    (void)message::PackConnMessage(*c, resp);
    (void)c->Close();
    return;
  }
  resp.ServerKey = serverKey_;
  auto hp = net::SplitHostPort(c->RemoteAddr());
  resp.ExternalIpv4 = hp ? hp->host : "";
  if (grants) {
    for (const Grant& g : *grants) {
      message::DeviceUser u;
      u.UserId = g.uid;
      u.UserToken = g.uuid;
      u.UserAddr = relayAddr_;
      u.TransKey = g.transKey;
      u.DeviceToken = g.deviceToken;
      u.DeviceHash = g.deviceHash;
      for (const auto& [name, root] : g.roots) u.RootPaths[name] = root;
      resp.DeviceUsers.push_back(std::move(u));
    }
  }
  (void)c->SetWriteDeadline(net::DeadlineIn(kStepTimeout));
  if (!message::PackConnMessage(*c, resp)) {
    (void)c->Close();
    return;
  }
  (void)c->SetDeadline(MonoTime{});
  // The service takes the multiplexer's client side although the device dialled, as it is the one
  // that opens streams. The deadline is cleared beforehand because the tunnel must outlast the
  // step timeout.
  auto session = plexon::Client(c, plexon::serverTunnelMuxConfig);
  if (!session) {
    (void)c->Close();
    return;
  }
  auto t = std::make_shared<Tunnel>();
  t->session = *session;
  t->device = RegisteredDevice{req.DeviceId,  req.DeviceType, header.FromUser,
                               req.LocalIpv4, req.LocalPort,  c->RemoteAddr()};
  std::shared_ptr<Tunnel> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)t->session->Close();
      return;
    }
    if (auto it = tunnels_.find(req.DeviceId); it != tunnels_.end()) old = it->second;
    // The new tunnel goes into the map before the old session is closed, so the old one's watch
    // task finds another pointer there and leaves the entry alone.
    tunnels_[req.DeviceId] = t;
    ++registered_[req.DeviceId];
    // Counts the watch task started at the end, under the lock that checked closed_, so Close is
    // sure to wait for it.
    tasks_.Add(1);
  }
  if (old) (void)old->session->Close();
  cv_.notify_all();
  bool announce = false;
  {
    std::lock_guard lk(mu_);
    announce = announce_;
  }
  auto self = shared_from_this();
  if (announce && req.DeviceType == message::DeviceTypeUser && !resp.DeviceUsers.empty()) {
    message::DeviceRegistResponse users;
    users.DeviceUsers = resp.DeviceUsers;
    size_t reported = 0;
    {
      std::lock_guard lk(mu_);
      // The reports up to now are the baseline: with 2 on record, Announce goes on until there is
      // a third.
      reported = reports_[req.DeviceId];
      // Close cannot have finished waiting here, since the watch task's count is still held.
      tasks_.Add(1);
    }
    Go("service-announce", [self, t, users = std::move(users), reported] {
      self->Announce(t, users, reported);
      self->tasks_.Done();
    });
  }
  Go("service-tunnel-watch", [self, t] {
    t->session->GetDieCh().Wait();
    {
      std::lock_guard lk(self->mu_);
      auto it = self->tunnels_.find(t->device.deviceId);
      // Erases the entry only while it is still this tunnel; a newer registration of the same
      // device stays.
      if (it != self->tunnels_.end() && it->second == t) self->tunnels_.erase(it);
    }
    self->cv_.notify_all();
    self->tasks_.Done();
  });
}

void TunnelServer::AnnounceUsers(bool on) {
  std::lock_guard lk(mu_);
  announce_ = on;
}

// Repeats the list until the device has reported more than `reported` times, the tunnel is gone or
// replaced, or the server closes. A failed send is not an exit by itself: it waits and tries again
// like an unanswered one.
void TunnelServer::Announce(const std::shared_ptr<Tunnel>& t,
                            const message::DeviceRegistResponse& users, size_t reported) {
  const std::string& id = t->device.deviceId;
  message::Message h;
  h.Version = kVersion;
  h.Path = "/device/user-discovered";
  h.Action = "PUT";
  for (;;) {
    // The device closes the stream once it took the list.
    if (auto st = SendPeerMessage(id, h, users)) (void)(*st)->Close();
    std::unique_lock lk(mu_);
    // Reads tunnels_ and closed_, so mu_ must be held; wait_for holds it whenever it runs the
    // predicate.
    auto live = [&] {
      auto it = tunnels_.find(id);
      return !closed_ && it != tunnels_.end() && it->second == t;
    };
    cv_.wait_for(lk, kAnnounceRetry, [&] { return !live() || reports_[id] > reported; });
    if (!live() || reports_[id] > reported) return;
  }
}

void TunnelServer::DeviceReported(const std::string& deviceId) {
  {
    std::lock_guard lk(mu_);
    ++reports_[deviceId];
  }
  cv_.notify_all();
}

bool TunnelServer::WaitReported(const std::string& deviceId, size_t count, Duration limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = reports_.find(deviceId);
    return it != reports_.end() && it->second >= count;
  });
}

// Sends header and body on a new stream of the device's tunnel and returns the stream open, for
// the caller to read from or close. The session is copied out so that no network step runs under
// mu_.
Result<net::ConnPtr> TunnelServer::SendPeerMessage(const std::string& deviceId,
                                                   const message::Message& header,
                                                   const message::MessageBody& body) {
  std::shared_ptr<plexon::Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = tunnels_.find(deviceId);
    if (it == tunnels_.end()) return Errorf("device {} not online", deviceId);
    s = it->second->session;
  }
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr st, s->Open());
  (void)st->SetWriteDeadline(net::DeadlineIn(kStepTimeout));
  LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*st, header));
  LARIMO_RETURN_IF_ERROR(message::PackConnMessage(*st, body));
  return st;
}

Result<std::shared_ptr<plexon::Session>> TunnelServer::OpenUserSession(const UserSessionAsk& ask,
                                                                       Duration limit) {
  auto p = std::make_shared<Pending>();
  p->ask = ask;
  uint32_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return NewError("closed");
    id = ++lastId_;
    // Entered before the request goes out, since the device may dial the relay before
    // SendPeerMessage has returned.
    pending_[id] = p;
  }
  message::Message header;
  header.Version = kVersion;
  header.RequestId = id;
  header.Path = "/device/usersession";
  header.Action = "PUT";
  header.FromUser = ask.headerUser;
  message::UserSessionCreateRequest req;
  req.Id = id;
  req.User = ask.requestUser;
  req.DeviceId = ask.deviceId;
  req.Url = ask.url;
  req.DeviceType = message::DeviceTypeUser;
  auto st = SendPeerMessage(ask.deviceId, header, req);
  if (st) (void)(*st)->Close();
  bool done = st.ok() && p->done.WaitFor(limit);
  {
    std::lock_guard lk(mu_);
    // From here a late answer with this id finds no entry, and CompleteSession drops its
    // connection.
    pending_.erase(id);
  }
  if (!st) return st.error();
  if (!done) return NewError("timeout");
  if (!p->session) return p->err;
  return p->session;
}

void TunnelServer::ServeRelay(net::ConnPtr c) {
  {
    std::lock_guard lk(mu_);
    // Counted before anything is read, so dials that fail to decode are included.
    ++relayDials_;
  }
  auto reader = conn::NewMessageReader(serverKey_, platform::GetSettings().cipherSalt, c);
  if (!reader) return;
  auto header = (*reader)->ReadMessage(kStepTimeout);
  if (!header) return;
  const message::Message& h = header->message;
  // The header is always read with serverKey_; what follows uses the key of the sender it names. A
  // sender without a key ends the connection, which the accepting task closes.
  std::string key =
      h.FromUser == platform::GetSettings().pseudoUserToken ? serverKey_ : keys_(h.FromUser);
  if (key.empty()) return;
  auto enc = conn::NewSalsa20ConnFromBlock(c, key, platform::GetSettings().cipherSalt,
                                           (*reader)->RanBytes());
  if (!enc) return;
  if (h.Path == "/device/usersession") {
    CompleteSession(*enc);
  } else if (h.Path == "/device/p2povertcp") {
    RelayCall(*enc, h);
  }
}

// Answers the device that dialled back, passes the new session to the waiting OpenUserSession, and
// stays until that session dies, because the connection is closed as soon as this returns.
void TunnelServer::CompleteSession(net::ConnPtr enc) {
  (void)enc->SetReadDeadline(net::DeadlineIn(kStepTimeout));
  message::UserSessionCreateRequest req;
  if (!message::UnpackConnMessage(*enc, req)) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(req.Id);
    if (it == pending_.end()) return;
    p = it->second;
  }
  message::UserSessionCreateResponse resp;
  // Normally echoes the device's own address; answerUrl replaces it so that a test can see the
  // device reject a mismatch.
  resp.Url = p->ask.answerUrl.empty() ? req.Url : p->ask.answerUrl;
  resp.Idle = p->ask.idle;
  (void)enc->SetWriteDeadline(net::DeadlineIn(kStepTimeout));
  if (auto st = message::PackConnMessage(*enc, resp); !st) {
    p->err = st.error();
    p->done.Set();
    return;
  }
  if (resp.Url != req.Url) {
    // The device must refuse the session: it closes without a multiplexer frame.
    p->err = Errorf("device ended the session: {}", WaitClosed(*enc, kStepTimeout));
    p->done.Set();
    return;
  }
  (void)enc->SetDeadline(MonoTime{});
  auto session = plexon::Client(enc, plexon::userSessionMuxConfig);
  if (!session) {
    p->err = session.error();
  } else {
    p->session = *session;
    std::lock_guard lk(mu_);
    // Stored by request id so that Close finds the session; SystemSession stores its own again
    // under device and user.
    systemSessions_["session/" + std::to_string(req.Id)] = *session;
  }
  p->done.Set();
  // The session owns the connection from here; it ends with the session.
  if (p->session) p->session->GetDieCh().Wait();
}

// Reuses one session per device and user, under a key such as "dev1/u7", and opens another when it
// has closed. mu_ is free while opening, since CompleteSession needs it to find the pending entry.
Result<std::shared_ptr<plexon::Session>> TunnelServer::SystemSession(const std::string& deviceId,
                                                                     const std::string& user) {
  std::string key = deviceId + "/" + user;
  {
    std::lock_guard lk(mu_);
    auto it = systemSessions_.find(key);
    if (it != systemSessions_.end() && !it->second->IsClosed()) return it->second;
  }
  UserSessionAsk ask{deviceId, user, user, kRelayUrl, 0, ""};
  LARIMO_ASSIGN_OR_RETURN(auto s, OpenUserSession(ask, kStepTimeout));
  std::lock_guard lk(mu_);
  systemSessions_[key] = s;
  return s;
}

void TunnelServer::RelayCall(net::ConnPtr enc, const message::Message& header) {
  (void)enc->SetReadDeadline(net::DeadlineIn(kStepTimeout));
  uint8_t prefix[4];
  if (!ReadFull(*enc, MutableBytes(prefix, 4))) return;
  // The length is little-endian: bytes 10 27 00 00 give 0x2710, or 10000. The last byte is cast
  // first because shifting it into an int's sign bit could overflow.
  uint32_t n = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | uint32_t(prefix[3]) << 24;
  // Checked before the buffer is allocated, so the caller's number cannot demand more than 64 KiB;
  // exactly 65536 still passes.
  if (n > kMaxRelayedMessage) return;
  std::string framed(4 + n, '\0');
  std::memcpy(framed.data(), prefix, 4);
  if (!ReadFull(*enc, MutableBytes(reinterpret_cast<uint8_t*>(framed.data()) + 4, n))) return;
  {
    std::lock_guard lk(mu_);
    // Recorded before the target is looked up, so calls that name no device or cannot be forwarded
    // are kept as well.
    relayed_.push_back(RelayedCall{header, framed});
  }
  auto target = header.Extra.find("targetDeviceId");
  if (target == header.Extra.end()) return;
  auto session = SystemSession(target->second, header.FromUser);
  if (!session) return;
  auto stream = (*session)->Open();
  if (!stream) return;
  (void)(*stream)->SetWriteDeadline(net::DeadlineIn(kStepTimeout));
  // The first message has already been read from the caller, so it is written on, length prefix
  // included, before the two streams are joined.
  if (!(*stream)->Write(AsBytes(framed))) {
    (void)(*stream)->Close();
    return;
  }
  (void)(*stream)->SetWriteDeadline(MonoTime{});
  (void)enc->SetDeadline(MonoTime{});
  // Copies both ways with no deadline left on either side, so a quiet call is not cut off; both
  // ends are closed once it returns.
  conn::Proxy2Streams(enc, *stream);
  (void)(*stream)->Close();
  (void)enc->Close();
}

}  // namespace larimo::service
