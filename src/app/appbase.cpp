/*
 * Builds the application object and runs its network side: one TCP port shared by HTTP and message
 * connections, the streams of NAT links, and the tunnel to the server. NewAppBase wires the
 * services and starts the tasks; serveMain accepts, serveMainConn sorts by kind, and an HTTP
 * server or a message router takes over. The tunnel comes from createPeer, which peerCreator_
 * calls, and servePeer then serves its streams. Fields that change later, such as apiListener_,
 * peerAddr_ and tunnelApi_, are guarded by mu_. The serving tasks share ownership of the object,
 * so Close must be called to end them.
 */
#include "app/appbase.h"

#include <atomic>
#include <filesystem>

#include "api/errors.h"
#include "app/app_log.h"
#include "app/task.h"
#include "app/tunnelapi/http_client.h"
#include "app/tunnelapi/tls_request.h"
#include "app/tunnelapi/tunnel_api.h"
#include "base/net/accept.h"
#include "base/net/addr.h"
#include "base/net/ifaddr.h"
#include "base/net/tcp.h"
#include "base/select.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/identify.h"
#include "device/netinfo.h"
#include "lib/events/events.h"
#include "lib/fs/filesystem.h"
#include "lib/httpdns/httpdns.h"
#include "lib/logger/logger.h"
#include "message/framing.h"
#include "message/user_records.h"
#include "peer/stun/natclass.h"
#include "platform/settings/settings.h"
#include "plexon/config.h"
#include "plexon/session.h"
#include "quarnexrsync/task_manager.h"

namespace larimo::app {

// The local static is built on the first call, once even when threads race, so logging does not
// depend on the order of static initialisation.
const logger::Logger& AppLog() {
  static const logger::Logger l = logger::Facility("appbase", "Appbase log");
  return l;
}

namespace {

// The application object as the creator's owner: its death is the object's stop signal.
class CreatorOwnerView final : public utils::CreatorOwner {
 public:
  // Holds the signal and not the application object: that object owns this view through owner_,
  // and a shared pointer back would keep both alive.
  explicit CreatorOwnerView(std::shared_ptr<Signal> die) : die_(std::move(die)) {}
  std::shared_ptr<Signal> DieChannel() override { return die_; }

 private:
  std::shared_ptr<Signal> die_;
};

// The server tunnel as the creator keeps it.
class PeerObject final : public utils::CreatorObject {
 public:
  explicit PeerObject(std::shared_ptr<api::ServerPeer> peer) : peer_(std::move(peer)) {}
  Status Close() override { return peer_->Close(); }
  std::shared_ptr<const Signal> DieChannel() override {
    // Shares ownership with the tunnel, whose member the signal is.
    return std::shared_ptr<const Signal>(peer_, &peer_->DieChannel());
  }
  bool IsClosed() override { return peer_->IsClosed(); }
  const std::shared_ptr<api::ServerPeer>& peer() const { return peer_; }

 private:
  std::shared_ptr<api::ServerPeer> peer_;
};

// The application object whose task or request handler runs on this thread, so that a
// Close from there does not wait for itself.
thread_local const AppBase* tls_serving = nullptr;

// Marks nest: an HTTP handler can run on a serveMain task that is marked already. The destructor
// puts back the earlier value rather than null, so the outer task stays marked after the handler
// returns.
class ServingMark {
 public:
  explicit ServingMark(const AppBase* a) : prev_(tls_serving) { tls_serving = a; }
  ~ServingMark() { tls_serving = prev_; }
  ServingMark(const ServingMark&) = delete;
  ServingMark& operator=(const ServingMark&) = delete;

 private:
  const AppBase* prev_;
};

// "/data//x/../files/" becomes "/data/files". The size test keeps "/" from being cut to nothing,
// and an empty path comes out as ".".
std::string CleanRoot(const std::string& dir) {
  std::string clean = std::filesystem::path(fs::ToSlash(dir)).lexically_normal().generic_string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

}  // namespace

Result<std::shared_ptr<AppBase>> NewAppBase(ContextPtr outer, std::shared_ptr<api::AppSuper> host,
                                            std::string rootDir, std::string apiAddr,
                                            std::string serverAddr, std::string deviceId,
                                            std::string serial, message::DeviceType type,
                                            message::ProductChannel channel, AppOptions opts) {
  // Listening comes first, so a port that cannot be had ends the call before any service or task
  // exists.
  LARIMO_ASSIGN_OR_RETURN(auto tcp, net::ListenTCP(apiAddr));
  // Every client of this port speaks first (the port tells its kinds apart by their first
  // bytes).
  (void)tcp->SetDeferAccept(kSniffDeadline);
  auto a = std::make_shared<AppBase>();
  std::tie(a->ctx_, a->cancelFn_) = WithCancel(outer ? outer : Context::Background());
  a->httpRouter_ = std::make_shared<http::Router>();
  a->peerRouter_ = std::make_shared<msgrouter::MuxRouter>();
  a->mu_ = sync::NewRWMutex();
  a->rootDir_ = CleanRoot(rootDir);
  a->systemRouter_ = std::make_shared<msgrouter::MuxRouter>();
  a->msgRouter_ = std::make_shared<msgrouter::MsgRouter>();
  a->p2pRouter_ = std::make_shared<msgrouter::MuxRouter>();
  a->apiAddr_ = apiAddr;
  // The port the kernel picked for port 0 is the one other devices must be told.
  if (auto hp = net::SplitHostPort(apiAddr); hp.ok() && hp->port == 0) {
    // "host:0" with port 41234 picked is stored as "host:41234". RestartListener listens on the
    // stored address and so keeps the port.
    a->apiAddr_ = net::JoinHostPort(hp->host, tcp->Port());
  }
  a->deviceId_ = deviceId;
  a->deviceType_ = type;
  a->channel_ = std::move(channel);
  a->serial_ = std::move(serial);
  a->opts_ = std::move(opts);
  a->serverAddr_ = serverAddr;
  if (serverAddr.size() <= 3 || serverAddr.rfind("http", 0) != 0) {
    a->peerAddr_ = serverAddr;
    a->serverAddr_ = "http://" + serverAddr;
  }
  http::CurlOptions copts;
  if (a->serverAddr_.rfind("https://", 0) == 0) {
    if (a->serverAddr_.substr(8).find(':') == std::string::npos) a->serverAddr_ += ":443";
  } else {
    if (a->serverAddr_.size() < 7 || a->serverAddr_.substr(7).find(':') == std::string::npos) {
      a->serverAddr_ += ":80";
    }
  }
  (void)copts;
  a->httpClient_ = createHttpClient(a->serverAddr_.rfind("https://", 0) == 0,
                                    platform::GetSettings().apiRootBundle);
  a->exePath_ = a->opts_.upgrade.exePath;
  if (a->exePath_.empty()) {
    std::error_code ec;
    // With the error_code overload a failed read raises no filesystem error and leaves exePath_
    // empty.
    a->exePath_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  if (host) {
    a->upgradeUrl_ = host->UpgradeUrl();
    a->showLocalDir_ = host->ShowLocalDir();
  }
  // The callbacks below are kept by members of the object itself. A shared pointer in them would
  // form a cycle, so each locks this weak one and copes with the object being gone.
  auto weak = std::weak_ptr<AppBase>(a);
  auto handler = [weak](http::ResponseWriter& w, http::Request& r) {
    if (auto self = weak.lock()) {
      ServingMark mark(self.get());
      self->gateway_->ServeHTTP(w, r);
    }
  };
  a->pubHttpServer_ = std::make_unique<http::Server>(handler);
  a->natHttpServer_ = std::make_unique<http::Server>(handler);
  a->pubHttpServer_->SetLimits(a->opts_.httpLimits);
  a->natHttpServer_->SetLimits(a->opts_.httpLimits);
  a->owner_ = std::make_shared<CreatorOwnerView>(a->dieCh_);
  a->peerCreator_ = std::make_shared<utils::Creator>(
      a->mu_,
      [weak](
          std::shared_ptr<utils::CreatorOwner>) -> Result<std::shared_ptr<utils::CreatorObject>> {
        auto self = weak.lock();
        if (!self) return api::ErrDie;
        return self->createPeer();
      });
  // Without keep-alive a NAT stream carries one request and then ends, instead of idling while it
  // holds a serving slot.
  a->natHttpServer_->SetKeepAlivesEnabled(false);
  a->natMapping_ =
      utils::NewNatMapping(a->mu_, deviceId, a->opts_.natTiming, a->opts_.natProviders);
  // Must follow the completion of serverAddr_ above, since the default URL is that address plus a
  // path.
  if (a->opts_.deviceOptions.getIpURL.empty()) {
    a->opts_.deviceOptions.getIpURL = a->serverAddr_ + device::kGetIpPath;
  }
  if (!a->opts_.deviceOptions.natDiscovery) {
    a->opts_.deviceOptions.natDiscovery = [](net::PacketConnPtr pc, const std::string& server,
                                             bool verbose) -> Result<std::pair<int, std::string>> {
      LARIMO_ASSIGN_OR_RETURN(auto to, net::ResolveUDPAddr(server));
      peer::stun::NATOptions o;
      if (verbose) o.debug = [](const std::string& line) { AppLog().Debugln(line); };
      LARIMO_ASSIGN_OR_RETURN(auto r, peer::stun::DiscoverNAT(*pc, to, o));
      // The address is an empty string when discovery found no mapped one.
      return std::make_pair(r.nat, r.mapped ? r.mapped->IPString() : std::string());
    };
  }
  a->deviceService_ = device::NewService(*a, a->opts_.deviceOptions);
  // The closed-job callback keeps ended jobs in the task list for their cache time.
  quarnexrsync::TaskManagerOptions taskOpts;
  if (a->opts_.rsyncSpeedTick > Duration::zero()) taskOpts.tick = a->opts_.rsyncSpeedTick;
  a->rsyncTaskManager_ = quarnexrsync::NewRsyncTaskManager(
      a->ctx_, NewRsyncTransport(a), nullptr, [](const message::RsyncJobInfo&) {}, taskOpts);
  a->p2pRouter_->Handle("POST", "/rsync/request",
                        [weak](const ContextPtr& ctx, const message::Message& msg,
                               const net::ConnPtr& conn, const msgrouter::Params&) -> Status {
                          auto self = weak.lock();
                          if (!self) {
                            (void)conn->Close();
                            return api::ErrDie;
                          }
                          return rsyncRequestHandler(*self, ctx, msg, conn);
                        });
  // The user service may stay null. It has to exist before the gateway services are filled in
  // below, because they take a copy of the pointer.
  if (a->opts_.newUserService) a->userService_ = a->opts_.newUserService(*a);
  a->transport_ = transport::NewTransport(a, a->opts_.transportOptions);
  GatewayServices gs;
  gs.deviceId = a->deviceId_;
  gs.deviceType = a->deviceType_;
  gs.showLocalDir = a->showLocalDir_;
  gs.serverAddr = a->serverAddr_;
  gs.devices = a->deviceService_;
  gs.users = a->userService_;
  gs.httpClient = a->httpClient_;
  gs.tasks = a->rsyncTaskManager_;
  gs.transport = a->transport_;
  gs.tunnel = [weak] {
    auto self = weak.lock();
    return self ? self->GetTunnelApi() : nullptr;
  };
  gs.serverConnected = [weak] {
    auto self = weak.lock();
    return self && self->peerCreator_->Try().second;
  };
  gs.wifi = [weak] {
    auto self = weak.lock();
    return self && self->Wifi();
  };
  gs.host = host;
  gs.router = a->httpRouter_;
  a->gateway_ = NewGateway(std::move(gs));
  a->bisyncInit();
  // Only apiListener_ accepts from the socket. The two MuxListeners just carry its address;
  // ServeNatStream feeds the NAT one through PutConn.
  a->apiListener_ = std::make_shared<conn::ClosedListener>(tcp);
  a->pubHttpListener_ = std::make_shared<conn::MuxListener>(tcp->Addr());
  a->natHttpListener_ = std::make_shared<conn::MuxListener>(tcp->Addr());
  // These tasks hold the object by shared pointer, so dropping the caller's pointer does not stop
  // the application; Close does, by closing the listeners they wait on.
  a->spawn("app.pubHttp", [a] { a->serveHttp(*a->pubHttpServer_, a->pubHttpListener_); });
  a->spawn("app.natHttp", [a] { a->serveHttp(*a->natHttpServer_, a->natHttpListener_); });
  a->startServeMain(a->apiListener_);
  return a;
}

// Raises the stop signal first, then closes whatever the tasks may be blocked on, and only then
// waits for them. Waiting earlier would just use up kCloseWait. A second call returns ErrDie and
// does nothing.
Status AppBase::Close() {
  {
    // RestartListener checks dieCh_ and stores its listener under this same lock, so a new
    // listener is either stored in time to be closed below or refused.
    sync::WriteLock l(*mu_);
    if (!dieCh_->Set()) return api::ErrDie;
  }
  cancelFn_();
  // The renewal loop ends after the pass it may be in; nothing waits for it.
  natMapping_->Stop();
  // Each of these fails only when it is closed already.
  pubHttpListener_->Close().IgnoreError();
  natHttpListener_->Close().IgnoreError();
  std::shared_ptr<conn::ClosedListener> api;
  {
    sync::ReadLock l(*mu_);
    api = apiListener_;
  }
  if (api) api->Close().IgnoreError();
  // Connections already handed to the HTTP servers end too, so nothing serves after Close.
  pubHttpServer_->Close().IgnoreError();
  natHttpServer_->Close().IgnoreError();
  // Closing the tunnel makes Accept in servePeer fail, which lets that task end before the wait
  // below.
  if (auto [obj, live] = peerCreator_->Try(); live) obj->Close().IgnoreError();
  if (userService_) {
    if (auto st = userService_->Close(); !st)
      AppLog().Warnln("close user service, err=", st.error());
  }
  rsyncTaskManager_->Stop();
  if (auto st = deviceService_->Close(); !st) {
    AppLog().Warnln("close device service, err=", st.error());
  }
  std::vector<net::ConnPtr> sniffing;
  {
    // serveMain tests IsClosed and inserts under sniffMu_, and the stop signal is already set, so
    // a connection is either in this copy or not admitted. The closing is done outside the lock,
    // which serveMainConn needs for its erase.
    std::lock_guard<std::mutex> lock(sniffMu_);
    sniffing.assign(sniffing_.begin(), sniffing_.end());
  }
  for (const auto& c : sniffing) c->Close().IgnoreError();
  // Nothing that serves outlives Close, so the object is never destroyed on a serving task
  // while its owner goes on. A Close from one of those tasks cannot wait for itself.
  if (tls_serving != this) {
    // The three waits share one deadline: were kCloseWait 5 s and the tasks took 3, the HTTP
    // servers would have 2 left between them. A timeout is only logged.
    MonoTime until = net::DeadlineIn(kCloseWait);
    bool ended = tasks_->WaitFor(kCloseWait) &&
                 pubHttpServer_->WaitIdle(until - std::chrono::steady_clock::now()) &&
                 natHttpServer_->WaitIdle(until - std::chrono::steady_clock::now());
    if (!ended)
      AppLog().Warnln("close: serving tasks still running after ", DurationString(kCloseWait));
  }
  return Ok();
}

// Runs fn on a task that Close waits for. The count goes up before the task starts, so Close
// cannot miss one that is started but not yet running.
void AppBase::spawn(std::string name, std::function<void()> fn) {
  tasks_->Add();
  Go(std::move(name), [this, tasks = tasks_, fn = std::move(fn)]() mutable {
    {
      ServingMark mark(this);
      fn();
    }
    // Drops what fn captured, often a shared pointer to this object, while the task still counts
    // as running. The object may be gone after this, so the last step uses only the task's own
    // copy of tasks_.
    fn = nullptr;
    tasks->Done();
  });
}

std::string AppBase::ListenAddr() {
  sync::ReadLock l(*mu_);
  return apiListener_ ? apiListener_->Addr() : "";
}

// Each listener gets its own count of waiting tasks, starting at 1 for the task made here, so
// tasks of an old listener do not disturb those of a new one.
void AppBase::startServeMain(net::ListenerPtr l) {
  auto waiting = std::make_shared<std::atomic<int>>(1);
  spawn("app.serveMain",
        [self = shared_from_this(), l = std::move(l), waiting] { self->serveMain(l, waiting); });
}

// Each task accepts a connection, serves it to its end and then accepts again. The caller must
// have counted the task in `waiting` before it starts.
void AppBase::serveMain(const net::ListenerPtr& l,
                        const std::shared_ptr<std::atomic<int>>& waiting) {
  for (net::AcceptRetry retry;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      // An accept error ends the loop when the retry gives up or the application has closed;
      // otherwise accepting goes on.
      if (retry.Wait(c.error(), dieCh_.get()) && !IsClosed()) continue;
      break;
    }
    retry.Reset();
    bool admitted = false;
    {
      std::lock_guard<std::mutex> lock(sniffMu_);
      // Bounds the connections whose kind is not yet known. One over the limit is closed at once,
      // and this task stays counted as waiting.
      if (sniffing_.size() < opts_.maxSniffingConns && !IsClosed()) {
        sniffing_.insert(*c);
        admitted = true;
      }
    }
    if (!admitted) {
      (*c)->Close().IgnoreError();
      continue;
    }
    // The connection is served on this task, which is awake and holds it: handing it to
    // another task would put that task's wake-up before every connection's first byte.
    // Someone must accept meanwhile; when this was the last task waiting, a new one does.
    if (waiting->fetch_sub(1) == 1) {
      // With one task waiting, fetch_sub returns 1 and leaves 0; this brings the count back to 1
      // on behalf of the task spawned next.
      waiting->fetch_add(1);
      spawn("app.serveMain",
            [self = shared_from_this(), l, waiting] { self->serveMain(l, waiting); });
    }
    serveMainConn(*c);
    // Back to accepting: the next connection then finds a task waiting rather than waking
    // one, unless enough of them wait already.
    if (waiting->fetch_add(1) >= kWaitingAcceptors) {
      waiting->fetch_sub(1);
      return;
    }
  }
  // A task that leaves the loop was still counted as waiting, so it takes itself off.
  waiting->fetch_sub(1);
  l->Close().IgnoreError();
}

void AppBase::serveHttp(http::Server& server, net::ListenerPtr l) {
  // Once the application closes, the listener's end is the expected one.
  if (auto st = server.Serve(std::move(l)); !st && !IsClosed()) {
    AppLog().Warnln("HTTP server stopped, err=", st.error());
  }
}

// Runs on the accepting task and returns when the connection has been served. The read deadline
// limits how long a silent client can keep its place in sniffing_.
void AppBase::serveMainConn(net::ConnPtr c) {
  c->SetReadDeadline(net::DeadlineIn(opts_.sniffDeadline)).IgnoreError();
  auto id = conn::IdentifyConn(c);
  {
    std::lock_guard<std::mutex> lock(sniffMu_);
    // The place is freed before the result is looked at, so failed connections give theirs back
    // too. The key is c, the connection serveMain inserted, not id->conn.
    sniffing_.erase(c);
  }
  if (!id.ok()) {
    c->Close().IgnoreError();
    return;
  }
  // A zero time lifts the deadline, which would otherwise cut off a long request or message
  // stream.
  c->SetReadDeadline(MonoTime{}).IgnoreError();
  // HTTP is served on this task: a hand-over to another task would cost each connection
  // a second thread, which is what a burst of connections waits on.
  if (id->kind == conn::kConnHTTP) {
    pubHttpServer_->ServeConn(id->conn);
    return;
  }
  // So is a message connection (one per stream of a LAN link), for the same reason.
  auto peer = GetServerPeer(opts_.localNatPeerWait);
  AppLog().Debugln("serveLocalNat, err=", peer.ok() ? Error() : peer.error());
  if (!peer.ok() || IsClosed()) {
    id->conn->Close().IgnoreError();
    return;
  }
  serveLocalNatConn(ctx_, *peer, id->conn);
}

// Reads one header message and routes by it. The connection is closed here only when the reader or
// the header fails; after that it is left to the router and its handler.
void AppBase::serveLocalNatConn(ContextPtr ctx, std::shared_ptr<api::ServerPeer> peer,
                                net::ConnPtr c) {
  auto reader = conn::NewMessageReader(peer->ServerKey(), platform::GetSettings().cipherSalt, c);
  if (!reader.ok()) {
    c->Close().IgnoreError();
    AppLog().Debugln("localNatConn read local message failed, err=", reader.error());
    return;
  }
  auto header = (*reader)->ReadMessage(opts_.sniffDeadline);
  if (!header.ok()) {
    c->Close().IgnoreError();
    AppLog().Debugln("localNatConn read local message failed, err=", header.error());
    return;
  }
  // The handler gets the reader rather than the bare connection, so it goes on reading where the
  // header ended.
  if (auto st = msgRouter_->ServeMessage(ctx, header->message, **reader); !st) {
    AppLog().Debugln("localNatConn serve message failed, err=", st.error());
  }
}

// Serves a link as the accepting side of a multiplexed session and blocks until the session ends.
// The result is then the error that ended Accept, so even a normal end returns an error.
Status AppBase::ServeNatConn(const ContextPtr& ctx, net::ConnPtr c,
                             std::shared_ptr<const plexon::Config> config, bool flag) {
  // The settings are copied, and a null config means directMuxConfig.
  plexon::Config cfg = config ? *config : plexon::directMuxConfig;
  auto session = plexon::Server(c, cfg);
  if (!session.ok()) {
    c->Close().IgnoreError();
    return session.error();
  }
  auto self = shared_from_this();
  // A link lives no longer than the application object.
  if (ctx) {
    // Closing the session is what gets the Accept loop below out of its wait. The empty second arm
    // ends this watcher when the session dies first; otherwise it would linger until ctx is done.
    spawn("app.natConnWatch", [ctx, s = *session] {
      Select().On(ctx->Done(), [&] { (void)s->Close(); }).On(s->GetDieCh(), [] {}).Run();
    });
  }
  // Each served stream holds a task; a peer that opens streams without end must not be able
  // to pile them up.
  auto serving = std::make_shared<std::atomic<int>>(0);
  Status result;
  for (;;) {
    auto s = (*session)->Accept();
    if (!s.ok()) {
      result = s.error();
      break;
    }
    // Only this loop raises the count, so testing and then adding cannot overshoot. With a limit
    // of 100 and 100 streams served, the next is closed and the loop goes on.
    if (serving->load() >= opts_.maxNatStreams) {
      AppLog().Debugln("p2p router refused stream: ", opts_.maxNatStreams, " streams served");
      (*s)->Close().IgnoreError();
      continue;
    }
    serving->fetch_add(1);
    spawn("app.natStream", [self, ctx, st = *s, flag, serving] {
      self->ServeNatStream(ctx, st, flag);
      serving->fetch_sub(1);
    });
  }
  (*session)->Close().IgnoreError();
  return result;
}

// Sorts a stream as serveMainConn does a connection, but hands HTTP to natHttpListener_ and
// messages to p2pRouter_. One deadline covers both the identification and the whole first message.
void AppBase::ServeNatStream(const ContextPtr& ctx, net::ConnPtr c, bool) {
  c->SetReadDeadline(net::DeadlineIn(opts_.sniffDeadline)).IgnoreError();
  auto id = conn::IdentifyConn(c);
  if (!id.ok()) {
    AppLog().Debugln("p2p router stream error=", id.error());
    c->Close().IgnoreError();
    return;
  }
  if (id->kind == conn::kConnHTTP) {
    // The deadline is lifted before the hand-over, since after PutConn another task may already be
    // reading.
    c->SetReadDeadline(MonoTime{}).IgnoreError();
    // A refused connection still belongs to this task and has to be closed here.
    if (!natHttpListener_->PutConn(id->conn).ok()) id->conn->Close().IgnoreError();
    return;
  }
  // The message must follow its first bytes promptly; a silent peer holds nothing for long.
  message::Message msg;
  if (auto st = message::UnpackConnMessage(*id->conn, msg); !st) {
    AppLog().Debugln("p2p router unpack message error=", st.error());
    id->conn->Close().IgnoreError();
    return;
  }
  c->SetReadDeadline(MonoTime{}).IgnoreError();
  if (auto st = p2pRouter_->ServeMux(ctx, msg, id->conn); !st) {
    AppLog().Debugln("p2p router serve error=", st.error());
  }
}

// Serves the tunnel until its Accept fails, then closes it. For a share device the users are
// updated first; a failure there is logged and does not stop the serving.
void AppBase::servePeer(ContextPtr ctx, std::shared_ptr<api::ServerPeer> peer) {
  if (deviceType_ == message::DeviceTypeShare) {
    if (auto st = deviceService_->UpdateDevice(peer); !st) {
      AppLog().Warnln("update device users failed, err=", st.error());
    }
  }
  auto self = shared_from_this();
  for (;;) {
    auto s = peer->Accept();
    if (!s.ok()) break;
    // The first message is read on the stream's own task, so a slow stream does not hold up the
    // accept loop.
    spawn("app.peerConn", [self, ctx, st = *s] {
      st->SetReadDeadline(net::DeadlineIn(self->opts_.sniffDeadline)).IgnoreError();
      message::Message msg;
      if (!message::UnpackConnMessage(*st, msg).ok()) {
        st->Close().IgnoreError();
        return;
      }
      st->SetReadDeadline(MonoTime{}).IgnoreError();
      if (auto served = self->peerRouter_->ServeMux(ctx, msg, st); !served) {
        AppLog().Debugln("peer router serve error=", served.error());
      }
    });
  }
  AppLog().Debugln("peer accept break");
  peer->Close().IgnoreError();
}

// The old listener is closed before the new one opens because both use the address in apiAddr_. If
// listening fails, the error is returned and apiListener_ still points to the closed listener.
Status AppBase::RestartListener() {
  if (IsClosed()) return conn::ErrAlreadyDie;
  std::shared_ptr<conn::ClosedListener> old;
  {
    sync::ReadLock l(*mu_);
    old = apiListener_;
  }
  if (old && !old->IsClosed()) old->Close().IgnoreError();
  LARIMO_ASSIGN_OR_RETURN(auto tcp, net::ListenTCP(apiAddr_));
  (void)tcp->SetDeferAccept(kSniffDeadline);
  auto fresh = std::make_shared<conn::ClosedListener>(tcp);
  bool stored = false;
  {
    // Close may have run since the check at the top. It would not know of the new listener, so in
    // that case the listener is closed here instead of stored.
    sync::WriteLock l(*mu_);
    if (!dieCh_->IsSet()) {
      apiListener_ = fresh;
      stored = true;
    }
  }
  if (!stored) {
    fresh->Close().IgnoreError();
    return conn::ErrAlreadyDie;
  }
  startServeMain(fresh);
  return Ok();
}

// Stops accepting without closing the application; RestartListener can open the port again. The
// pointer is copied under the lock and closed outside it.
void AppBase::CloseListener() {
  std::shared_ptr<conn::ClosedListener> l;
  {
    sync::ReadLock g(*mu_);
    l = apiListener_;
  }
  if (l) l->Close().IgnoreError();
}

// Only records the wish: nothing is stopped here, and ShouldRestart reports the flag to whoever
// asks.
void AppBase::markRestart() {
  sync::WriteLock l(*mu_);
  restartFlag_ = true;
}
bool AppBase::ShouldRestart() {
  sync::WriteLock l(*mu_);
  return restartFlag_;
}
void AppBase::SetWifi(bool on) {
  sync::WriteLock l(*mu_);
  wifi_ = on;
}
bool AppBase::Wifi() {
  sync::ReadLock l(*mu_);
  return wifi_;
}

Status AppBase::GetLocalNetInfo(message::NetInfo* info) {
  return deviceService_->GetLocalNetInfo(info);
}

Result<net::ConnPtr> AppBase::P2POverTcpServer(std::string_view userToken,
                                               std::string_view deviceId, message::DeviceType type,
                                               const message::Message& msg) {
  return deviceService_->P2POverTcpServer(userToken, deviceId, type, msg);
}

void AppBase::OnMapping(const std::string& protocol, const std::string& ip, int port,
                        api::MappingChangeSubscriber subscriber) {
  natMapping_->OnMapping(protocol, ip, port, std::move(subscriber));
}

peer::Config AppBase::PeerConfig() {
  peer::Config c;
  c.ProbeTimeout = std::chrono::seconds(1);
  c.ProbeInterval = std::chrono::milliseconds(200);
  c.DecisionTime = std::chrono::seconds(3);
  c.PeerDeadline = std::chrono::seconds(6);
  c.Verbose = false;
  std::string host = serverAddr_;
  if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  if (auto hp = net::SplitHostPort(host); hp.ok()) host = hp->host;
  c.StunServer = host + ":3478";
  return c;
}

Result<message::FetchForwarderResponse> AppBase::FetchForwarders(
    std::string_view userToken, const message::FetchForwarderRequest& request) {
  TlsEndpoint ep;
  ep.peerAddr = httpdns::FixAddr(PeerAddr());
  // The app:: prefix picks the free function; the bare name would find this member. TlsRequest
  // below does the same.
  return app::FetchForwarders(ep, userToken, request);
}

// The client of the service's TLS endpoint arrives with its own module.
Status AppBase::TlsRequest(const message::Message& header, const message::MessageBody& request,
                           message::MessageBody* response) {
  TlsEndpoint ep;
  ep.peerAddr = httpdns::FixAddr(PeerAddr());
  return app::TlsRequest(ep, header, request, response);
}

// The tunnel address given at start, else the one the service's server list names.
std::string AppBase::PeerAddr() {
  {
    // The lock ends with this block because GetTunnelApi takes mu_ for writing and would deadlock
    // under it. If the list cannot be had, the result is empty, which createPeer reports as
    // ErrNetworkNotReady.
    sync::ReadLock l(*mu_);
    if (!peerAddr_.empty()) return peerAddr_;
  }
  (void)GetTunnelApi();  // fetches the server list
  sync::ReadLock l(*mu_);
  return peerAddr_;
}

// Made on the first successful server list and never replaced.
std::shared_ptr<api::TunnelApi> AppBase::GetTunnelApi() {
  {
    // The server list is fetched without the lock, so a slow network does not block other users of
    // mu_. On failure the result is null and nothing is stored, so the next call tries again.
    sync::ReadLock l(*mu_);
    if (tunnelApi_) return tunnelApi_;
  }
  auto urls = GetServerUrl(*httpClient_, serverAddr_, deviceId_, deviceType_, &channel_);
  if (!urls.ok()) return nullptr;
  auto w = weak_from_this();
  auto tunnel = newTunnelApi(urls->tunnelAddr, httpClient_, channel_,
                             [w](std::string_view userToken) -> std::shared_ptr<api::HttpCache> {
                               auto self = w.lock();
                               if (!self || !self->deviceService_) return nullptr;
                               return self->deviceService_->GetHttpCache(userToken);
                             });
  if (!tunnel.ok()) return nullptr;
  sync::WriteLock l(*mu_);
  // Two callers may both have fetched the list. The first to get here stores its tunnel and the
  // other returns that one, dropping its own. A peerAddr_ given at start is not overwritten.
  if (!tunnelApi_) {
    tunnelApi_ = *tunnel;
    if (peerAddr_.empty()) peerAddr_ = urls->peerAddr;
  }
  return tunnelApi_;
}

Result<std::shared_ptr<api::ServerPeer>> AppBase::GetServerPeer(int seconds) {
  LARIMO_ASSIGN_OR_RETURN(auto obj, peerCreator_->Get(owner_, seconds));
  // The cast holds because createPeer, the creator's only source, returns nothing but PeerObject.
  return std::static_pointer_cast<PeerObject>(obj)->peer();
}

// Builds a tunnel with the credentials current at this moment: a user device uses its user's
// SessionId and UUID, other types use the serial. Missing users, addresses or factories end in an
// error before any task starts.
Result<std::shared_ptr<utils::CreatorObject>> AppBase::createPeer() {
  std::string authCode, fromUser;
  if (deviceType_ == message::DeviceTypeUser) {
    if (!userService_) return api::ErrUserNotFound;
    LARIMO_ASSIGN_OR_RETURN(auto user, userService_->GetUser("app-any"));
    if (!user) return api::ErrUserNotFound;
    authCode = user->SessionId;
    fromUser = user->UUID;
  } else {
    // Without a serial, device "1A2B3C4D" uses "serial-1A2B3C4D".
    authCode = serial_.empty() ? "serial-" + deviceId_ : serial_;
  }
  std::string addr = PeerAddr();
  if (addr.empty()) return ErrNetworkNotReady;
  if (!opts_.newServerPeer) return ErrNetworkNotReady;
  auto peer = opts_.newServerPeer(*this, addr, authCode, deviceId_, fromUser, deviceType_);
  if (!peer.ok()) {
    AppLog().Debugln("newServerPeer failed, err=", peer.error());
    return peer.error();
  }
  auto p = *peer;
  // The task has its own reference to the tunnel and ends when the tunnel is closed, which fails
  // its Accept.
  spawn("app.servePeer", [self = shared_from_this(), p] { self->servePeer(self->ctx_, p); });
  events::Default().Log(events::DeviceConnected);
  return std::shared_ptr<utils::CreatorObject>(std::make_shared<PeerObject>(p));
}

// Closes the live tunnel of a user device so that a later one is built with the user's new
// session. Other types return Ok at once, since their code does not come from a user.
Status AppBase::ResetServerPeer() {
  if (deviceType_ != message::DeviceTypeUser) return Ok();
  if (!userService_) return api::ErrUserNotFound;
  // Checked before closing: if the lookup fails, its error is returned and the present tunnel is
  // left alone.
  LARIMO_RETURN_IF_ERROR(userService_->GetUser("app-session"));
  if (auto [obj, live] = peerCreator_->Try(); live) obj->Close().IgnoreError();
  return Ok();
}

// An empty token gives the server key alone, with transKey left as it was made. Otherwise the
// tunnel is asked for the user, and a failed lookup fails the whole call.
Result<api::App::UserKey> AppBase::GetUserKey(std::string_view userToken) {
  LARIMO_ASSIGN_OR_RETURN(auto peer, GetServerPeer(10));
  UserKey k;
  k.serverKey = peer->ServerKey();
  if (userToken.empty()) return k;
  LARIMO_ASSIGN_OR_RETURN(auto user, peer->GetDeviceUser(userToken));
  k.transKey = user.TransKey;
  return k;
}

}  // namespace larimo::app
