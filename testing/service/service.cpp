/*
 * Runs a small backend in-process for tests: an HTTP API, a message port, an HTTP DNS endpoint and
 * a download server, with a tunnel server beside them. StartService builds a ServiceImpl, binds
 * its ports, launches one task per listener and returns a ServiceHandle whose destruction shuts
 * everything down. API requests pass through Route, which records them, to handlers working on
 * in-memory maps under mu_. Message connections go through ServeMessage to the tunnel or to a
 * single reply. The two sides meet in the session map: a login makes the session id that
 * GrantDevice later demands when the device registers.
 */
#include "testing/service/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "base/random.h"
#include "base/task.h"
#include "conn/header.h"
#include "conn/identify.h"
#include "conn/salsa20_conn.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "message/framing.h"
#include "message/msg.h"
#include "message/session.h"
#include "message/transport.h"
#include "message/user_records.h"
#include "platform/settings/settings.h"
#include "testing/service/web_app.h"

namespace larimo::service {
namespace {

// Upper bound Route passes to ReadAll for a request body: 1 << 20 is 1048576 bytes. When that read
// fails, the request is answered with 400 and is neither recorded nor handled.
constexpr size_t kMaxBody = 1 << 20;
// Bounds the TLS handshake on the API port. On the message port it is set before the connection is
// identified.
constexpr Duration kHandshakeTimeout = std::chrono::seconds(10);
// The refusal of an unknown or ended session.
constexpr std::string_view kSessionRefused = "session expired";

// Returns twice as many characters as bytes asked for, so Hex(16) gives 32. The loop variable is
// unsigned so that the shift yields an index of 0 to 15: byte 0xaf becomes d[10] and d[15], "af".
std::string Hex(size_t bytes) {
  static const char* d = "0123456789abcdef";
  std::string raw(bytes, '\0');
  SecureRandom(MutableBytes(reinterpret_cast<uint8_t*>(raw.data()), raw.size()));
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Keeps only the string members of a JSON object; numbers and nested values are dropped, and a
// body that isn't an object gives an empty map. Handlers read it with m["key"], which yields ""
// for an absent key, so missing and empty fields look the same to them.
std::map<std::string, std::string> TextObject(std::string_view body) {
  std::map<std::string, std::string> out;
  auto v = json::Parse(body);
  if (!v || v->kind != json::Value::kObject) return out;
  for (const auto& [k, m] : v->members) {
    if (m.kind == json::Value::kString) out[k] = m.s;
  }
  return out;
}

// Headers are set before WriteHeader because the status line and headers go out ahead of the body.
void WriteJson(http::ResponseWriter& w, const std::string& body, int status = 200) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(AsBytes(body));
}

// Reports failure in the "success" member, while the HTTP status stays 200. resultJson is copied
// in raw, so it must already be valid JSON; when empty, the member is left out. Success 0 with
// "{}" gives {"error":"","result":{},"success":0}.
void WriteEnvelope(http::ResponseWriter& w, int64_t success, std::string_view error,
                   std::string_view resultJson = {}) {
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Member("error", error);
  if (!resultJson.empty()) {
    j.Key("result");
    j.Raw(resultJson);
  }
  j.MemberInt("success", success);
  j.EndObject();
  WriteJson(w, out);
}

// A device of some user, as the service keeps it.
struct Device {
  // Taken from lastDeviceId_, so the first device made gets 1 and 0 belongs to none.
  int32_t id = 0;
  std::string deviceId;
  // 1 for a device seen at login or registration, 0 for one bound by its serial number.
  int32_t type = 1;
  std::string name;
  std::string hash;
  std::string token;
};

// The session id is the key in sessions_; the value ties it to the account's uuid.
struct Session {
  std::string uuid;
};

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  // Accounts are keyed by phone, so of two with the same phone the later one stays. The trans keys
  // are random and differ from run to run.
  explicit ServiceImpl(ServiceOptions o) : opts_(std::move(o)) {
    for (const Account& a : opts_.accounts) {
      accounts_[a.phone] = a;
      transKeys_[a.uuid] = Hex(32);
    }
  }

  // Must be called on an object already owned by a shared_ptr, since the tasks take
  // shared_from_this. Each step that can fail comes before the first Go, so a failed Start leaves
  // no task holding the object.
  Status Start() {
    auto api = net::ListenTCP(opts_.apiListen);
    if (!api) return api.error();
    auto tls = net::ListenTCP(opts_.tlsListen);
    if (!tls) return tls.error();
    auto dns = net::ListenTCP(opts_.dnsListen);
    if (!dns) return dns.error();
    auto download = net::ListenTCP(opts_.downloadListen);
    if (!download) return download.error();
    downloadL_ = *download;
    apiL_ = *api;
    tlsL_ = *tls;
    dnsL_ = *dns;
    std::string apiAddr = apiL_->Addr();
    std::string host =
        opts_.apiHost.empty() ? apiAddr.substr(0, apiAddr.rfind(':')) : opts_.apiHost;
    apiUrl_ = std::string(opts_.https ? "https://" : "http://") + host +
              apiAddr.substr(apiAddr.rfind(':'));
    peerAddr_ = tlsL_->Addr();
    // Replaces the host alone; the port stays the one the listener is bound to.
    if (!opts_.peerHost.empty()) {
      peerAddr_ = opts_.peerHost + peerAddr_.substr(peerAddr_.rfind(':'));
    }

    // Without https apiTls_ stays null, which is how AcceptApi knows to serve plain HTTP.
    if (opts_.https) {
      net::TlsConfig cfg;
      cfg.cert_file = opts_.certFile;
      cfg.key_file = opts_.keyFile;
      auto ctx = net::NewTlsContext(cfg, net::TlsRole::kServer);
      if (!ctx) return ctx.error();
      apiTls_ = *ctx;
    }
    net::TlsConfig mcfg;
    mcfg.cert_file = opts_.certFile;
    mcfg.key_file = opts_.keyFile;
    mcfg.ca_file = opts_.caFile;
    // Unlike the API port, the message port demands a certificate from the client, checked against
    // caFile.
    mcfg.require_client_cert = true;
    auto mctx = net::NewTlsContext(mcfg, net::TlsRole::kServer);
    if (!mctx) return mctx.error();
    msgTls_ = *mctx;

    // Both callbacks take mu_, so they must not be run by a thread that already holds it.
    // WriteLogin calls IsOnline under mu_, so the tunnel must not run them under a lock that
    // IsOnline needs either.
    tunnel_ = std::make_shared<TunnelServer>(
        [this](const message::Message& h, const message::DeviceRegistRequest& r) {
          return GrantDevice(h, r);
        },
        [this](const std::string& uuid) {
          std::lock_guard lk(mu_);
          auto it = transKeys_.find(uuid);
          // An unknown uuid gives an empty key.
          return it == transKeys_.end() ? std::string() : it->second;
        });
    if (auto st = tunnel_->Start(opts_.relayListen); !st) return st;
    tunnel_->AnnounceUsers(opts_.announceUsers);

    // The routes are all in place before a task can serve a request, so the router isn't changed
    // while it is being read.
    Routes();
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    auto self = shared_from_this();
    // Counted before the tasks start; otherwise a Wait in Close could see zero while a task is
    // still on its way.
    running_.Add(2);
    Go("service-api", [self]() mutable {
      self->AcceptApi();
      Finish(self, &ServiceImpl::running_);
    });
    Go("service-tls", [self]() mutable {
      self->AcceptTls();
      Finish(self, &ServiceImpl::running_);
    });
    dnsServer_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { AnswerDns(w, r); });
    running_.Add(1);
    // Close doesn't close dnsL_ itself: it relies on dnsServer_->Close to make this Serve return,
    // and running_.Wait would block if it didn't. The download task works the same way.
    Go("service-dns", [self]() mutable {
      (void)self->dnsServer_->Serve(self->dnsL_);
      Finish(self, &ServiceImpl::running_);
    });
    downloadServer_ =
        std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
          std::string_view path = r.path;
          if (r.method != "GET" || !path.starts_with(kUpdatePath)) return http::NotFound(w, r);
          // What is left after the prefix must match in full, so anything trailing after ".386"
          // other than ".json" is a 404.
          path.remove_prefix(std::string_view(kUpdatePath).size());
          if (path == ".386.json") return ServeUpdate(w, r, true);
          if (path == ".386") return ServeUpdate(w, r, false);
          http::NotFound(w, r);
        });
    running_.Add(1);
    Go("service-download", [self]() mutable {
      (void)self->downloadServer_->Serve(self->downloadL_);
      Finish(self, &ServiceImpl::running_);
    });
    return Ok();
  }

  std::string ApiUrl() const override { return apiUrl_; }
  std::string PeerAddr() const override { return peerAddr_; }
  // Sharing the same root name again replaces the earlier entry. The grant reaches the device when
  // it next registers, through GrantDevice, while TakeRoots accepts its reports for that user at
  // once.
  void ShareDevice(const std::string& deviceId, const std::string& uuid,
                   const std::string& rootName, const std::string& absPath) override {
    std::lock_guard lk(mu_);
    message::DeviceRoot root;
    root.Name = rootName;
    root.DisplayName = rootName;
    root.AbsPath = absPath;
    shares_[deviceId][uuid][rootName] = root;
  }
  std::string DnsAddr() const override { return dnsL_->Addr(); }
  std::string DownloadUrl() const override { return "http://" + downloadL_->Addr(); }
  std::vector<std::string> DnsQuestions() const override {
    std::lock_guard lk(mu_);
    return dnsQuestions_;
  }

  // An unknown id is ignored. Later requests that name the erased id get kSessionRefused, and a
  // registration using it gets "token error".
  void ExpireSession(const std::string& sessionId) override {
    std::lock_guard lk(mu_);
    sessions_.erase(sessionId);
  }
  std::vector<std::string> LiveSessions() const override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [id, s] : sessions_) out.push_back(id);
    return out;
  }
  // Oldest first, and at most maxSeenRequests of them.
  std::vector<SeenRequest> Requests() const override {
    std::lock_guard lk(seenMu_);
    return std::vector<SeenRequest>(seen_.begin(), seen_.end());
  }
  std::vector<std::string> TlsPaths() const override {
    std::lock_guard lk(mu_);
    return tlsPaths_;
  }
  // Counts from the start of the service, not from this call, because tlsPaths_ is never cleared.
  // After two "/device/update" headers, a count of 2 returns at once and waiting for another one
  // needs 3. False means the limit ran out.
  bool WaitTlsPath(const std::string& path, size_t count, Duration limit) const override {
    std::unique_lock lk(mu_);
    return tlsCv_.wait_for(lk, limit, [&] {
      return static_cast<size_t>(std::count(tlsPaths_.begin(), tlsPaths_.end(), path)) >= count;
    });
  }
  std::vector<AddrCheck> AddrChecks() const override {
    std::lock_guard lk(mu_);
    return addrChecks_;
  }
  std::shared_ptr<TunnelServer> Tunnel() const override { return tunnel_; }
  // Once called, both status and list override the options, even when the new list is empty. A
  // later call replaces the earlier one.
  void SetForwarders(std::string status, std::vector<message::ForwarderInfo> list) override {
    std::lock_guard lk(mu_);
    forwarderList_.emplace(std::move(status), std::move(list));
  }
  // An empty manifest withdraws the offer, the program included, because ServeUpdate tests the
  // manifest for both.
  void OfferUpdate(std::string manifest, std::string program) override {
    std::lock_guard lk(mu_);
    updateManifest_ = std::move(manifest);
    updateProgram_ = std::move(program);
  }

  // Stops in stages: listeners first, then the accept and serve tasks, then the open connections.
  // Needs a Start that succeeded. The exchange lets one call through; a second returns at once,
  // even if the first is still waiting.
  void Close() override {
    if (closed_.exchange(true)) return;
    (void)apiL_->Close();
    (void)tlsL_->Close();
    (void)server_->Close();
    if (dnsServer_) (void)dnsServer_->Close();
    if (downloadServer_) (void)downloadServer_->Close();
    if (tunnel_) tunnel_->Close();
    // Once the accept loops have ended, Track can't be called again, so the set closed below is
    // complete.
    running_.Wait();
    {
      // Closing the connections ends the reads that their tasks may be blocked in. The lock is
      // released before connTasks_.Wait, because each task still needs connMu_ in Untrack.
      std::lock_guard lk(connMu_);
      connsClosed_ = true;
      for (const auto& c : conns_) (void)c->Close();
    }
    connTasks_.Wait();
    (void)server_->WaitIdle(std::chrono::seconds(5));
    if (dnsServer_) (void)dnsServer_->WaitIdle(std::chrono::seconds(5));
    if (downloadServer_) (void)downloadServer_->WaitIdle(std::chrono::seconds(5));
  }

 private:
  // The update location: the offered manifest or program, 404 while nothing is offered.
  void ServeUpdate(http::ResponseWriter& w, http::Request& r, bool manifest) {
    std::string body;
    {
      std::lock_guard lk(mu_);
      // Copies the text under the lock and sends it after release, so a slow client doesn't hold
      // up the other handlers.
      if (!updateManifest_.empty()) body = manifest ? updateManifest_ : updateProgram_;
    }
    if (body.empty()) return http::NotFound(w, r);
    w.Headers().Set("Content-Type", manifest ? "application/json" : "application/octet-stream");
    w.Headers().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(AsBytes(body));
  }

  // The HTTP DNS endpoint: the configured answer as the whole body.
  void AnswerDns(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" || r.path != "/d") {
      w.WriteHeader(404);
      return;
    }
    std::string name = r.QueryFirst("dn");
    std::string answer;
    {
      std::lock_guard lk(mu_);
      // Recorded before the lookup, so DnsQuestions also lists names with no configured answer.
      // Those are answered with an empty body.
      dnsQuestions_.push_back(name);
      auto it = opts_.dnsNames.find(name);
      if (it != opts_.dnsNames.end()) answer = it->second;
    }
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write(AsBytes(answer));
  }

  // Connection tasks are counted so that Close returns only once each has ended.
  bool Track(const net::ConnPtr& c) {
    std::lock_guard lk(connMu_);
    // Refuses a connection once Close has swept the set. False also ends the accept loop that
    // called.
    if (connsClosed_) {
      (void)c->Close();
      return false;
    }
    conns_.insert(c);
    // Counted under the same lock as the check above, so a tracked connection has its task counted
    // before another thread can sweep the set.
    connTasks_.Add(1);
    return true;
  }
  // Needs the very pointer given to Track. A TLS wrapper around it is another pointer and would
  // erase nothing.
  void Untrack(const net::ConnPtr& c) {
    std::lock_guard lk(connMu_);
    conns_.erase(c);
  }
  // Ends a task: lets go of the service before telling Close, so that the last owner is
  // never a task that outlives Close (and the process's end).
  static void Finish(std::shared_ptr<ServiceImpl>& self, WaitGroup ServiceImpl::*group) {
    // The group is picked out before self is dropped. It stays valid afterwards because the
    // ServiceHandle still owns the object until Close has waited for this Done.
    WaitGroup& g = (*self).*group;
    self.reset();
    g.Done();
  }

  // Runs until Accept fails, which Close brings about by closing the listener. Each connection
  // gets its own task holding a reference to the service.
  void AcceptApi() {
    for (;;) {
      auto c = apiL_->Accept();
      if (!c) return;
      auto self = shared_from_this();
      net::ConnPtr conn = *c;
      if (!Track(conn)) return;
      Go("service-api-conn", [self, conn]() mutable {
        net::ConnPtr served = conn;
        // The handshake runs here and not in the accept loop, so a client that stalls in it delays
        // no one else. If it fails, nothing is served and the task goes straight to its cleanup.
        if (self->apiTls_) {
          (void)conn->SetDeadline(net::DeadlineIn(kHandshakeTimeout));
          auto t = net::TlsServer(conn, self->apiTls_);
          if (t) {
            // After the handshake the deadline is lifted, since the HTTP exchange may last longer
            // than ten seconds.
            served = *t;
            (void)served->SetDeadline(MonoTime{});
            self->server_->ServeConn(served);
          }
        } else {
          self->server_->ServeConn(served);
        }
        // conn, not served, because the raw connection is what was tracked.
        self->Untrack(conn);
        Finish(self, &ServiceImpl::connTasks_);
      });
    }
  }

  void AcceptTls() {
    for (;;) {
      auto c = tlsL_->Accept();
      if (!c) return;
      auto self = shared_from_this();
      net::ConnPtr conn = *c;
      if (!Track(conn)) return;
      Go("service-tls-conn", [self, conn]() mutable {
        self->ServeMessage(conn);
        self->Untrack(conn);
        Finish(self, &ServiceImpl::connTasks_);
      });
    }
  }

  // One request per connection: a framed Message header and a framed body, answered by
  // one framed body.
  void ServeMessage(net::ConnPtr conn) {
    (void)conn->SetDeadline(net::DeadlineIn(kHandshakeTimeout));
    // Tells TLS from the relay's framing, as both arrive on this one port.
    auto kind = conn::IdentifyConn(conn);
    if (!kind) {
      (void)conn->Close();
      return;
    }
    // From here on the connection IdentifyConn returned is used. The parameter is a copy, so the
    // caller still holds the tracked pointer for Untrack.
    conn = kind->conn;
    if (kind->kind != conn::kConnTLS) {
      // The pseudo-user's sessions dial this address with the relay's keyed framing.
      (void)conn->SetDeadline(MonoTime{});
      tunnel_->ServeRelayConn(conn);
      (void)conn->Close();
      return;
    }
    // On this branch the function doesn't lift the deadline set on entry, so handshake and request
    // share the same ten seconds.
    auto t = net::TlsServer(conn, msgTls_);
    if (!t) return;
    net::ConnPtr c = *t;
    message::Message header;
    if (!message::UnpackConnMessage(*c, header)) {
      (void)c->Close();
      return;
    }
    {
      std::lock_guard lk(mu_);
      // Noted before the body is read or answered. A WaitTlsPath that succeeds therefore proves
      // that the header arrived, not that the reply was sent.
      tlsPaths_.push_back(header.Path);
    }
    tlsCv_.notify_all();
    if (header.Path == "/device/peer") {
      // The connection passes to the tunnel, so this returns early and skips the Close at the end.
      tunnel_->Register(c, header);
      return;
    }
    // A path that none of these branches names, or a body that can't be unpacked, gets no reply:
    // the connection is just closed.
    if (header.Path == "/transport/fetchForwarders") {
      message::FetchForwarderRequest req;
      if (message::UnpackConnMessage(*c, req)) {
        message::FetchForwarderResponse resp;
        resp.Status = opts_.forwardersStatus;
        // Each configured address gets a fresh random key on each request. This list is dropped
        // again below if SetForwarders was called.
        for (const std::string& addr : opts_.forwarders) {
          message::ForwarderInfo f;
          f.ServerAddr = addr;
          f.ServerKey = Hex(32);
          resp.Forwarders.push_back(f);
        }
        {
          std::lock_guard lk(mu_);
          if (forwarderList_) {
            resp.Status = forwarderList_->first;
            resp.Forwarders = forwarderList_->second;
          }
        }
        (void)message::PackConnMessage(*c, resp);
      }
    } else if (header.Path == "/device/sendSMSCode") {
      message::SendSmsCode req;
      if (message::UnpackConnMessage(*c, req)) {
        message::SendSmsCode resp;
        resp.Status = "OK";
        // The reply carries a reference of "ref-" and eight hex digits, not the code itself. The
        // login routes compare against opts_.smsCode.
        resp.RefCode = "ref-" + Hex(4);
        (void)message::PackConnMessage(*c, resp);
      }
    } else if (header.Path == "/device/update") {
      message::DeviceUpdateRequest req;
      if (message::UnpackConnMessage(*c, req)) {
        // The roots are stored before the tunnel is told, so anyone who learns of the report
        // through it finds them in place.
        TakeRoots(req);
        tunnel_->DeviceReported(req.DeviceId);
        message::DeviceUpdateResponse resp;
        resp.Status = "OK";
        (void)message::PackConnMessage(*c, resp);
      }
    } else if (header.Path == "/device/checkAddr") {
      message::CheckExternalAddr req;
      if (message::UnpackConnMessage(*c, req)) {
        message::CheckExternalAddr resp;
        // Run without mu_, since dialing and waiting for the device can take seconds. The result
        // is recorded before the reply goes out, so a caller that has the reply will find it in
        // AddrChecks.
        resp.Status = CheckAddr(req);
        {
          std::lock_guard lk(mu_);
          addrChecks_.push_back({req.DeviceId, req.NewAddr, resp.Status});
        }
        resp.NewAddr = req.NewAddr;
        resp.DeviceId = req.DeviceId;
        (void)message::PackConnMessage(*c, resp);
      }
    }
    (void)c->Close();
  }

  // Dials the address a device reports as its own and asks it, keyed by the tunnel's server
  // key, to answer the check: "OK" only when the device itself answered there.
  std::string CheckAddr(const message::CheckExternalAddr& req) {
    // Used twice, for the dial and then as a fresh deadline for the exchange, so a check may take
    // about ten seconds.
    constexpr Duration kCheckLimit = std::chrono::seconds(5);
    // Lets a test play an unreachable device without any dialing.
    if (!opts_.dialCheckAddr) return "connect failed";
    auto c = net::DialTCP(req.NewAddr, kCheckLimit);
    if (!c.ok()) return "connect failed";
    net::ConnPtr conn = *c;
    (void)conn->SetDeadline(net::DeadlineIn(kCheckLimit));
    const std::string salt = platform::GetSettings().cipherSalt;
    auto writer = conn::NewMessageHeaderWriterFromBlock(tunnel_->ServerKey(), salt, conn);
    std::string status = "check failed";
    if (writer.ok()) {
      message::Message h;
      h.Version = "0.2.57";
      h.RequestId = message::ProcessRequestId();
      h.Path = "/device/checkAddr";
      h.Action = "POST";
      message::CheckExternalAddr ask;
      ask.DeviceId = req.DeviceId;
      ask.NewAddr = req.NewAddr;
      // The cipher for the answer is built from the random bytes of the header writer, which ties
      // both directions to the same exchange.
      auto enc =
          conn::NewSalsa20ConnFromBlock(conn, tunnel_->ServerKey(), salt, (*writer)->RanBytes());
      message::CheckExternalAddr answer;
      // The order matters: the question is sent first, and only then is the answer read. Comparing
      // the device id rejects another device that happens to answer at that address.
      if ((*writer)->WriteMessageData(h, ask).ok() && enc.ok() &&
          message::UnpackConnMessage(**enc, answer).ok() && answer.Status == "OK" &&
          answer.DeviceId == req.DeviceId) {
        status = "OK";
      }
    }
    (void)conn->Close();
    return status;
  }

  // Keeps the root folders a device reports for its users, for the device list. Only a user
  // the device belongs to or was granted on may be reported: a device never speaks for
  // another user's device.
  void TakeRoots(const message::DeviceUpdateRequest& req) {
    std::lock_guard lk(mu_);
    for (const message::DeviceUserUpdate& u : req.UserUpdate) {
      // UserToken holds the account's uuid, the key of devices_; WriteLogin hands it out that way.
      const auto own = devices_.find(u.UserToken);
      const bool mine = own != devices_.end() &&
                        std::any_of(own->second.begin(), own->second.end(),
                                    [&](const Device& d) { return d.deviceId == req.DeviceId; });
      const auto shared = shares_.find(req.DeviceId);
      const bool granted = shared != shares_.end() && shared->second.contains(u.UserToken);
      // Replaces the whole earlier report for that user, so a root the device leaves out
      // disappears from the list.
      if (mine || granted) reportedRoots_[req.DeviceId][u.UserToken] = u.RootPaths;
    }
  }

  // A user device registers with a live session of its from-user; a share device with its
  // serial.
  Result<std::vector<Grant>> GrantDevice(const message::Message& h,
                                         const message::DeviceRegistRequest& r) {
    std::lock_guard lk(mu_);
    // Other device types register without a session and get an empty list of grants, which is not
    // an error.
    if (r.DeviceType != message::DeviceTypeUser) return std::vector<Grant>{};
    // AuthCode is the session id from a login. It must belong to the very user named in the
    // header, so a live session of someone else is refused too.
    auto s = sessions_.find(r.AuthCode);
    if (s == sessions_.end() || s->second.uuid != h.FromUser) return NewError("token error");
    const Account* a = ByUuid(h.FromUser);
    if (a == nullptr) return NewError("token error");
    Device& d = DeviceOf(a->uuid, r.DeviceId, 1);
    // The device's own user comes first, with the token and hash that login also returns. Users it
    // is shared with follow, with a token and hash made anew at each registration.
    std::vector<Grant> grants{{a->uid, a->uuid, transKeys_[a->uuid], d.token, d.hash}};
    for (const auto& [uuid, roots] : shares_[r.DeviceId]) {
      const Account* other = ByUuid(uuid);
      // Skips a share for a uuid that has no account, and one for the owner, who is already in the
      // list.
      if (other == nullptr || other->uuid == a->uuid) continue;
      Grant g{other->uid, other->uuid, transKeys_[other->uuid], Hex(16), Hex(16)};
      g.roots = roots;
      grants.push_back(std::move(g));
    }
    return grants;
  }

  using Fn = std::function<void(http::ResponseWriter&, http::Request&, const std::string& body)>;

  // Wraps a handler so that the body is read and the request recorded before it runs. Handlers run
  // without a lock and take mu_ themselves.
  void Route(std::string_view method, std::string_view pattern, Fn fn) {
    auto self = this;
    router_.Handle(method, pattern,
                   [self, fn](http::ResponseWriter& w, http::Request& r, const http::Params&) {
                     auto body = ReadAll(*r.body, kMaxBody);
                     if (!body) {
                       http::WriteError(w, body.error().message(), 400);
                       return;
                     }
                     self->Record(r, *body);
                     fn(w, r, *body);
                   });
  }

  // Keeps the request for tests to look at. Every request passes here, so the copy is made
  // and the evicted one freed outside the lock: only moving them in and out is inside.
  void Record(const http::Request& r, const std::string& body) {
    // A limit of 0 turns recording off.
    if (opts_.maxSeenRequests == 0) return;
    SeenRequest seen{r.method, r.path, r.header, body};
    SeenRequest evicted;
    {
      std::lock_guard lk(seenMu_);
      // One out for one in keeps the size at the limit: with a limit of 2, requests a, b, c leave
      // b and c.
      if (seen_.size() >= opts_.maxSeenRequests) {
        evicted = std::move(seen_.front());
        seen_.pop_front();
      }
      seen_.push_back(std::move(seen));
    }
  }

  void Routes() {
    // What-is-my-IP: the caller's address as the service sees it.
    Route("GET", "/dyndns/getip", [](auto& w, auto& r, const std::string&) {
      // Sends the host without its port, or an empty body when the address can't be split.
      auto hp = net::SplitHostPort(r.remoteAddr);
      w.Headers().Set("Content-Type", "text/plain");
      (void)w.Write(hp.ok() ? hp->host + "\n" : std::string());
    });
    Route("POST", "/api/network/servers/", [this](auto& w, auto&, const std::string&) {
      // Tells a client both places to connect to: the HTTP API and the message port.
      message::ServerUrl u;
      u.TunnelAddr = apiUrl_;
      u.PeerAddr = peerAddr_;
      WriteJson(w, message::ToJSON(u));
    });
    Route("POST", "/api/user/login", [this](auto& w, auto&, const std::string& body) {
      auto m = TextObject(body);
      // Held until the reply is written, because WriteLogin reads the account and the device list
      // in place.
      std::lock_guard lk(mu_);
      auto it = accounts_.find(m["phone"]);
      // An unknown phone and a wrong password give the same error.
      if (it == accounts_.end() || it->second.password != m["password"]) {
        return WriteLoginError(w, -1, "wrong phone or password");
      }
      WriteLogin(w, it->second, m["deviceId"], NewSession(it->second.uuid));
    });
    Route("POST", "/api/user/loginSession", [this](auto& w, auto& r, const std::string& body) {
      auto m = TextObject(body);
      // The id in the body wins over the SESSIONID header. The session is carried on under the
      // same id, and no new one is made.
      std::string sid = m["sessionId"].empty() ? r.header.Get("SESSIONID") : m["sessionId"];
      std::lock_guard lk(mu_);
      auto s = sessions_.find(sid);
      const Account* a = s == sessions_.end() ? nullptr : ByUuid(s->second.uuid);
      // The uuid is optional, but one that is sent must match the session's account.
      if (a == nullptr || (!m["uuid"].empty() && m["uuid"] != a->uuid)) {
        return WriteLoginError(w, -1, kSessionRefused);
      }
      WriteLogin(w, *a, m["deviceId"], sid);
    });
    // Makes the handler for both routes. With true the phone must be new and an account is
    // created; with false it must exist and its password is replaced. The code is checked before
    // either.
    auto withCode = [this](bool regist) {
      return [this, regist](http::ResponseWriter& w, http::Request&, const std::string& body) {
        auto m = TextObject(body);
        std::lock_guard lk(mu_);
        if (m["code"] != opts_.smsCode) return WriteLoginError(w, -1, "wrong code");
        auto it = accounts_.find(m["phone"]);
        if (regist) {
          if (it != accounts_.end()) return WriteLoginError(w, -1, "phone already registered");
          Account a{m["phone"], m["password"], NextUid(), Hex(16), m["phone"], ""};
          // WriteLogin looks the key up by uuid, so an account added without this line would be
          // sent an empty one.
          transKeys_[a.uuid] = Hex(32);
          it = accounts_.emplace(a.phone, a).first;
        } else {
          if (it == accounts_.end()) return WriteLoginError(w, -1, "phone not registered");
          it->second.password = m["password"];
        }
        WriteLogin(w, it->second, m["deviceId"], NewSession(it->second.uuid));
      };
    };
    Route("POST", "/api/user/registAndLogin", withCode(true));
    Route("POST", "/api/user/resetAndLogin", withCode(false));
    // Serves both outside logins, and both read the code from "wechatCode".
    auto third = [this](http::ResponseWriter& w, http::Request&, const std::string& body) {
      auto m = TextObject(body);
      std::lock_guard lk(mu_);
      for (const auto& [phone, a] : accounts_) {
        // Accounts without a bound code are skipped; otherwise a request lacking the field would
        // match the first of them.
        if (!a.wechatCode.empty() && a.wechatCode == m["wechatCode"]) {
          return WriteLogin(w, a, m["deviceId"], NewSession(a.uuid));
        }
      }
      // An outside account that no phone is bound to yet: the client asks for one.
      WriteLoginError(w, -999, "bind phone");
    };
    Route("POST", "/api/user/wechatLogin", third);
    Route("POST", "/api/user/appleLogin", third);
    auto thirdRegist = [this](http::ResponseWriter& w, http::Request&, const std::string& body) {
      auto m = TextObject(body);
      std::lock_guard lk(mu_);
      if (m["smsCode"] != opts_.smsCode) return WriteLoginError(w, -1, "wrong code");
      auto it = accounts_.find(m["phone"]);
      if (it == accounts_.end()) {
        // A new account gets a random password that isn't sent back, so logging in by password
        // needs a reset first. An existing account keeps its password and is merely bound to the
        // code.
        Account a{m["phone"], Hex(8), NextUid(), Hex(16), m["phone"], ""};
        transKeys_[a.uuid] = Hex(32);
        it = accounts_.emplace(a.phone, a).first;
      }
      it->second.wechatCode = m["wechatCode"];
      WriteLogin(w, it->second, m["deviceId"], NewSession(it->second.uuid));
    };
    Route("POST", "/api/user/wechatRegist", thirdRegist);
    Route("POST", "/api/user/appleRegist", thirdRegist);

    Route("POST", "/api/device/bind", [this](auto& w, auto& r, const std::string& body) {
      std::lock_guard lk(mu_);
      const Account* a = SessionUser(r);
      if (a == nullptr) return WriteEnvelope(w, -1, kSessionRefused);
      auto m = TextObject(body);
      if (m["deviceSerial"].empty()) return WriteEnvelope(w, -1, "device serial empty");
      // Binding the same serial again finds the existing device and adds nothing.
      DeviceOf(a->uuid, "serial-" + m["deviceSerial"], 0);
      WriteEnvelope(w, 0, "");
    });
    Route("POST", "/api/device/rename/", [this](auto& w, auto& r, const std::string& body) {
      std::lock_guard lk(mu_);
      const Account* a = SessionUser(r);
      if (a == nullptr) return WriteEnvelope(w, -1, kSessionRefused);
      // Read with ObjectReader because id is a number, which TextObject would drop. If it is
      // missing, id stays 0 and matches no device.
      auto v = json::Parse(body);
      int64_t id = 0;
      std::string name;
      if (v) {
        if (auto o = json::ObjectReader::From(*v)) {
          (void)o->Int64("id", &id);
          (void)o->Text("newName", &name);
        }
      }
      // Searches the caller's own devices alone, so another user's device id is reported as not
      // found.
      for (Device& d : devices_[a->uuid]) {
        if (d.id == id) {
          d.name = name;
          return WriteEnvelope(w, 0, "");
        }
      }
      WriteEnvelope(w, -1, "device not found");
    });
    // Routes the client passes through for a logged-in user: answered with an empty
    // success for a live session.
    for (const char* p :
         {"/api/device/delete/", "/api/device/sharedUsers/invite/",
          "/api/device/sharedUsers/ownerApprove/", "/api/device/sharedUsers/ownerCancel/",
          "/api/device/sharedUsers/receiverAccept/", "/api/device/sharedUsers/receiverReject/",
          "/api/device/sharedUsers/detail/", "/api/user/message/read/", "/api/device/scanCode/"}) {
      Route("POST", p, [this](auto& w, auto& r, const std::string&) { SessionOnly(w, r, "{}"); });
    }
    for (const char* p : {"/api/device/sharedUsers/list/", "/api/user/message/list/"}) {
      Route("GET", p,
            [this](auto& w, auto& r, const std::string&) { SessionOnly(w, r, R"({"list":[]})"); });
    }
    Route("GET", "/api/version/check/", [](auto& w, auto&, const std::string&) {
      WriteEnvelope(w, 0, "", R"({"version":"0.2.57","upgrade":false})");
    });
    // Offers the same two texts as the download server. These requests pass through Route, so they
    // show up in Requests.
    for (bool manifest : {true, false}) {
      std::string path = std::string(kUpdatePath) + (manifest ? ".386.json" : ".386");
      Route("GET", path, [this, manifest](auto& w, auto& r, const std::string&) {
        ServeUpdate(w, r, manifest);
      });
    }
    Route("GET", "/api/banner/home/media/",
          [](auto& w, auto&, const std::string&) { WriteEnvelope(w, 0, "", R"({"banners":[]})"); });
    // The name is ignored: each avatar request gets the same picture.
    Route("GET", "/static/avatar/:name", [](auto& w, auto&, const std::string&) {
      std::string png = AvatarPng();
      w.Headers().Set("Content-Type", "image/png");
      w.Headers().Set("Content-Length", std::to_string(png.size()));
      w.WriteHeader(200);
      (void)w.Write(AsBytes(png));
    });
    Route("GET", "/static/web/0.1.0/*file", [](auto& w, auto& r, const std::string&) {
      // Cuts the prefix but keeps the slash after it: "/static/web/0.1.0/index.html" is looked up
      // as "/index.html".
      std::string_view name = std::string_view(r.path).substr(strlen("/static/web/0.1.0"));
      const WebFile* f = FindWebFile(name);
      if (f == nullptr) return http::NotFound(w, r);
      w.Headers().Set("Content-Type", std::string(f->contentType));
      w.Headers().Set("Content-Length", std::to_string(f->body.size()));
      w.WriteHeader(200);
      (void)w.Write(AsBytes(f->body));
    });
  }

  // Takes mu_ itself, so it must not be called with the lock held. result has to be finished JSON.
  void SessionOnly(http::ResponseWriter& w, http::Request& r, std::string_view result) {
    std::lock_guard lk(mu_);
    if (SessionUser(r) == nullptr) return WriteEnvelope(w, -1, kSessionRefused);
    WriteEnvelope(w, 0, "", result);
  }

  // Requires mu_.
  const Account* SessionUser(const http::Request& r) const {
    // Finds the caller from the SESSIONID header. A UUID header may be left out, but if present it
    // must match the account.
    auto s = sessions_.find(r.header.Get("SESSIONID"));
    if (s == sessions_.end()) return nullptr;
    const Account* a = ByUuid(s->second.uuid);
    std::string uuid = r.header.Get("UUID");
    if (a == nullptr || (!uuid.empty() && uuid != a->uuid)) return nullptr;
    return a;
  }
  const Account* ByUuid(const std::string& uuid) const {
    // Requires mu_. Scans all accounts, since the map is keyed by phone. Accounts are not erased,
    // so the pointer stays valid, but what it points to is still guarded.
    for (const auto& [p, a] : accounts_) {
      if (a.uuid == uuid) return &a;
    }
    return nullptr;
  }
  int32_t NextUid() {
    // Requires mu_, held until the account is inserted, or two callers could get the same uid. The
    // floor makes 1001 the lowest result; uids 7 and 2005 give 2006.
    int32_t m = 1000;
    for (const auto& [p, a] : accounts_) m = std::max(m, a.uid);
    return m + 1;
  }
  // Requires mu_. Earlier sessions of the same user stay alive, so several logins can run side by
  // side.
  std::string NewSession(const std::string& uuid) {
    std::string id = Hex(16);
    sessions_[id] = Session{uuid};
    return id;
  }
  // Requires mu_. The user's device of that id, made on first sight.
  Device& DeviceOf(const std::string& uuid, const std::string& deviceId, int32_t type) {
    // Devices are kept per user, so one device id under two users gives two entries with different
    // tokens. The returned reference may dangle after the next device is added for that user.
    auto& list = devices_[uuid];
    for (Device& d : list) {
      if (d.deviceId == deviceId) return d;
    }
    Device d;
    d.id = ++lastDeviceId_;
    d.deviceId = deviceId;
    // Type and name are settled at creation; a later call with another type leaves them alone.
    // Type 1 with id "a1b2c3d4" is named "PC-a1b2c3".
    d.type = type;
    d.name = type == 1 ? "PC-" + deviceId.substr(0, 6) : "Box-" + deviceId.substr(0, 6);
    d.hash = Hex(16);
    d.token = Hex(16);
    list.push_back(d);
    return list.back();
  }

  // Requires mu_.
  void WriteLogin(http::ResponseWriter& w, const Account& a, const std::string& deviceId,
                  const std::string& sessionId) {
    message::UserPhoneLoginResponse resp;
    message::UserPhoneLoginResult res;
    message::User u;
    u.UID = a.uid;
    u.UUID = a.uuid;
    u.TransKey = transKeys_[a.uuid];
    u.SessionId = sessionId;
    u.NickName = a.nickName;
    u.Avatar = apiUrl_ + "/static/avatar/" + std::to_string(a.uid) + ".png";
    res.User = u;
    // Done before the list is built, so a device logging in for the first time is already in
    // Devices. Without a device id, LocalDevice stays unset.
    if (!deviceId.empty()) {
      Device& d = DeviceOf(a.uuid, deviceId, 1);
      message::DeviceUser du;
      du.UserId = a.uid;
      du.UserToken = a.uuid;
      du.TransKey = u.TransKey;
      du.DeviceToken = d.token;
      du.DeviceHash = d.hash;
      res.LocalDevice = du;
    }
    for (const Device& d : devices_[a.uuid]) {
      message::UserDevice ud;
      ud.ID = d.id;
      ud.DeviceId = d.deviceId;
      ud.DeviceType = d.type;
      ud.DeviceName = d.name;
      ud.DeviceToken = d.token;
      ud.DeviceHash = d.hash;
      ud.PublicIp = "127.0.0.1";
      ud.Owner = true;
      // Calls into the tunnel with mu_ held; see the callbacks given to it in Start.
      ud.Online = tunnel_->IsOnline(d.deviceId);
      ud.SdkVersion = "0.2.57";
      // Looks up with find so that merely listing devices adds no empty entries. Only the roots
      // reported for this user are shown.
      if (auto dev = reportedRoots_.find(d.deviceId); dev != reportedRoots_.end()) {
        if (auto roots = dev->second.find(a.uuid); roots != dev->second.end()) {
          ud.RootPaths = roots->second;
        }
      }
      res.Devices.emplace_back(ud);
    }
    resp.Result = res;
    WriteJson(w, message::ToJSON(resp));
  }

  // Touches no shared state, so it works with or without the lock. The code goes into the Success
  // field, and the HTTP status remains 200.
  static void WriteLoginError(http::ResponseWriter& w, int32_t code, std::string_view text) {
    message::UserPhoneLoginResponse resp;
    resp.Success = code;
    resp.Error = std::string(text);
    WriteJson(w, message::ToJSON(resp));
  }

  // Not changed after construction, so it is read without a lock.
  ServiceOptions opts_;
  // What the forwarder list answers once a test set it (status, forwarders); guarded by mu_.
  std::optional<std::pair<std::string, std::vector<message::ForwarderInfo>>> forwarderList_;
  std::shared_ptr<net::TcpListener> apiL_;
  std::shared_ptr<net::TcpListener> tlsL_;
  std::shared_ptr<net::TcpListener> dnsL_;
  std::unique_ptr<http::Server> dnsServer_;
  std::shared_ptr<net::TcpListener> downloadL_;
  std::unique_ptr<http::Server> downloadServer_;
  net::TlsContextPtr apiTls_;
  net::TlsContextPtr msgTls_;
  std::shared_ptr<TunnelServer> tunnel_;
  std::string apiUrl_;
  std::string peerAddr_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  // Counts the four listener tasks; connTasks_ counts the tasks of single connections. Close waits
  // for them one after the other.
  WaitGroup running_;
  std::atomic<bool> closed_{false};
  std::mutex connMu_;
  std::set<net::ConnPtr> conns_;  // guarded by connMu_
  bool connsClosed_ = false;      // guarded by connMu_
  WaitGroup connTasks_;

  // Guards the maps and lists below, apart from seen_, and also the update texts. It is not held
  // together with connMu_ or seenMu_ in this class.
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;             // by phone
  std::map<std::string, std::string> transKeys_;        // by uuid
  std::map<std::string, Session> sessions_;             // by session id
  std::map<std::string, std::vector<Device>> devices_;  // by uuid
  int32_t lastDeviceId_ = 0;
  mutable std::mutex seenMu_;
  std::deque<SeenRequest> seen_;  // guarded by seenMu_
  std::vector<std::string> tlsPaths_;
  mutable std::condition_variable tlsCv_;  // tlsPaths_ grew
  std::vector<AddrCheck> addrChecks_;
  std::vector<std::string> dnsQuestions_;
  // Users granted on a device besides its own: device id -> uuid -> roots.
  std::map<std::string, std::map<std::string, std::map<std::string, message::DeviceRoot>>> shares_;
  // Root folders as each device last reported them: device id -> uuid -> roots.
  std::map<std::string,
           std::map<std::string, std::map<std::string, std::optional<message::DeviceRoot>>>>
      reportedRoots_;
  // Empty means that no update is on offer.
  std::string updateManifest_;
  std::string updateProgram_;
};

// Closes the servers when the last owner lets go.
class ServiceHandle final : public Service {
 public:
  // The running tasks own the ServiceImpl as well, so its own destructor could not be what stops
  // them. This handle stands outside that circle and can.
  explicit ServiceHandle(std::shared_ptr<ServiceImpl> s) : s_(std::move(s)) {}
  // Harmless after an explicit Close, since the second call returns at once.
  ~ServiceHandle() override { s_->Close(); }
  std::string ApiUrl() const override { return s_->ApiUrl(); }
  std::string PeerAddr() const override { return s_->PeerAddr(); }
  void ShareDevice(const std::string& deviceId, const std::string& uuid,
                   const std::string& rootName, const std::string& absPath) override {
    s_->ShareDevice(deviceId, uuid, rootName, absPath);
  }
  std::string DnsAddr() const override { return s_->DnsAddr(); }
  std::string DownloadUrl() const override { return s_->DownloadUrl(); }
  std::vector<std::string> DnsQuestions() const override { return s_->DnsQuestions(); }
  void ExpireSession(const std::string& id) override { s_->ExpireSession(id); }
  std::vector<std::string> LiveSessions() const override { return s_->LiveSessions(); }
  std::vector<SeenRequest> Requests() const override { return s_->Requests(); }
  std::vector<std::string> TlsPaths() const override { return s_->TlsPaths(); }
  bool WaitTlsPath(const std::string& path, size_t count, Duration limit) const override {
    return s_->WaitTlsPath(path, count, limit);
  }
  std::vector<AddrCheck> AddrChecks() const override { return s_->AddrChecks(); }
  std::shared_ptr<TunnelServer> Tunnel() const override { return s_->Tunnel(); }
  void SetForwarders(std::string status, std::vector<message::ForwarderInfo> list) override {
    s_->SetForwarders(std::move(status), std::move(list));
  }
  void OfferUpdate(std::string manifest, std::string program) override {
    s_->OfferUpdate(std::move(manifest), std::move(program));
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<ServiceImpl> s_;
};

}  // namespace

// All or nothing: one bad entry fails the whole load. Repeated phones are not refused here; the
// ServiceImpl constructor keeps the last.
Result<std::vector<Account>> LoadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Errorf("open {}: cannot read", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Parse(ss.str());
  if (!v) return v.error();
  if (v->kind != json::Value::kArray) return Errorf("{}: not a JSON array", path);
  std::vector<Account> out;
  for (const json::Value& item : v->items) {
    auto o = json::ObjectReader::From(item);
    if (!o) return o.error();
    Account a;
    // All six fields are read before the first status is looked at, and the first failure in this
    // order is returned.
    for (auto st : {o->Text("phone", &a.phone), o->Text("password", &a.password),
                    o->Int32("uid", &a.uid), o->Text("uuid", &a.uuid),
                    o->Text("nickName", &a.nickName), o->Text("wechatCode", &a.wechatCode)}) {
      if (!st) return st.error();
    }
    // Phone and uuid are the keys of the service's maps, so accounts with empty ones would run
    // into each other.
    if (a.phone.empty() || a.uuid.empty()) return Errorf("{}: account without phone or uuid", path);
    out.push_back(a);
  }
  return out;
}

Result<std::unique_ptr<Service>> StartService(ServiceOptions options) {
  // Must be a shared_ptr before Start is called, because Start uses shared_from_this.
  auto impl = std::make_shared<ServiceImpl>(std::move(options));
  if (auto st = impl->Start(); !st) return st.error();
  // Made only after a successful Start, so the Close in its destructor finds the listeners and
  // servers in place.
  std::unique_ptr<Service> h = std::make_unique<ServiceHandle>(impl);
  return h;
}

}  // namespace larimo::service
