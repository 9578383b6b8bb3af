/*
 * Runs the device side of the application: for each user token it keeps an instance with explorer,
 * file router, caches and, on share devices, a search index, and it learns the addresses under
 * which the device can be reached. AppUserSetup and DeviceUserSetup build an instance and publish
 * it under `mu_`; the getters look it up there and return shared handles. Network checks, the STUN
 * run and reports to the service run as background tasks counted in `updates_`, which Close waits
 * for. A further task turns click events into recent items until `stop_` is set. NewService makes
 * the object, runs Init and then registers the messages.
 */
#include "device/device_service.h"

#include <sys/stat.h>

#include <filesystem>

#include "actiondb/actiondb.h"
#include "api/errors.h"
#include "base/net/addr.h"
#include "base/net/udp.h"
#include "base/select.h"
#include "base/task.h"
#include "conn/aes_stun_conn.h"
#include "device/explorer.h"
#include "device/netinfo.h"
#include "fileserve/fileserve.h"
#include "httpcache/http_cache.h"
#include "httpcache/image_cache.h"
#include "lib/events/events.h"
#include "lib/fs/filesystem.h"
#include "lib/http/curl_client.h"
#include "lib/httpdns/httpdns.h"
#include "platform/settings/settings.h"
#include "search/root_index.h"
#include "utils/files/net_helpers.h"
#include "utils/token.h"

namespace larimo::device {

const Error& ErrUserNotInDevice = *new Error(NewError("user not in device"));
const Error& ErrDeviceTokenNotFound = *new Error(NewError("deviceToken not found"));

namespace {

// A what-is-my-IP answer is one address.
constexpr size_t kMaxGetIpBody = 4096;

// Cleans the path as text, without looking at the disk: "a//b/../c" becomes "a/c". Links are
// therefore not resolved.
std::string Slashes(const std::string& p) {
  return std::filesystem::path(fs::ToSlash(p)).lexically_normal().generic_string();
}

std::string Join(const std::string& a, const std::string& b) { return Slashes(a + "/" + b); }

// Makes `dir` and its parents. A failure is only logged: what then uses the folder fails
// with its own error.
void MakeDirs(const std::string& dir, std::filesystem::perms perms) {
  std::error_code ec;
  // A folder that exists already keeps its permissions.
  if (std::filesystem::exists(dir, ec)) return;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    DeviceLog().Warnln("make folder ", dir, " failed, err=", ec.message());
    return;
  }
  // Sets the permissions of the last folder only; parents made on the way keep the default ones.
  std::filesystem::permissions(dir, perms, ec);
}

// What one user token is served with. The set-up methods fill an instance completely before they
// put it into `instances_` and replace it as a whole later, so a caller that still holds an older
// one keeps a consistent set.
struct userInstance {
  message::DeviceUser deviceUser;
  std::shared_ptr<DeviceExplorer> explorer;
  std::shared_ptr<api::SearchRoot> privateIndex;  // share devices only
  std::shared_ptr<http::Router> router;
  std::shared_ptr<api::Cache> cache;
  std::shared_ptr<api::HttpCache> httpCache;
  bool pcUser = false;  // made by AppUserSetup: the PC's own logged-in user
};

// Decides whether an instance can stay as it is. The root paths are not compared, so a change in
// them alone does not cause a new set-up.
bool SameUser(const message::DeviceUser& a, const message::DeviceUser& b) {
  return a.UserId == b.UserId && a.UserToken == b.UserToken && a.UserAddr == b.UserAddr &&
         a.TransKey == b.TransKey && a.DeviceToken == b.DeviceToken && a.DeviceHash == b.DeviceHash;
}

message::DeviceRoot Root(std::string name, std::string display, std::string abs) {
  message::DeviceRoot r;
  r.Name = std::move(name);
  r.DisplayName = std::move(display);
  r.AbsPath = std::move(abs);
  return r;
}

// The thumbnails of one user's explorer, kept in `cache`.
std::shared_ptr<api::ImageCache> Thumbnails(const std::string& dataDir,
                                            const std::shared_ptr<api::Cache>& cache) {
  // Gives null for a missing cache or one of another kind; the thumbnails then get an empty folder
  // name.
  auto disk = std::dynamic_pointer_cast<DiskCache>(cache);
  return httpcache::NewImageCache(dataDir, cache, disk ? disk->CacheDir() : "");
}

// The recent and starred store reads the user's roots from the explorer, which holds the
// store: a weak handle keeps the two from holding each other.
class ExplorerRoots final : public actiondb::RootResolver {
 public:
  explicit ExplorerRoots(std::weak_ptr<DeviceExplorer> e) : explorer_(std::move(e)) {}
  api::RootTablePtr RootPaths() override {
    // Once the explorer is gone the answer is null, which the caller has to expect.
    auto e = explorer_.lock();
    return e ? e->RootPaths() : nullptr;
  }

 private:
  std::weak_ptr<DeviceExplorer> explorer_;
};

}  // namespace

class deviceService final : public api::DeviceService,
                            public std::enable_shared_from_this<deviceService> {
 public:
  deviceService(api::App& app, ServiceOptions opts) : app_(app), opts_(std::move(opts)) {}
  // Ends the event task even when Close was never called.
  ~deviceService() override { stop_->Set(); }

  // Separate from the constructor because weak_from_this gives an empty handle until a shared_ptr
  // owns the object.
  void Init() {
    std::string data = app_.GetRootDir();
    deviceId_ = app_.DeviceId();
    shareDir_ = Join(data, "devicedata/shared");
    boltDir_ = Join(data, "devicedata/bolt.db");
    // Comes early because it makes the "devicedata" folder and because a failure here may end the
    // process, before an index has been opened.
    setupDB();
    if (IsShare()) {
      MakeDirs(shareDir_, std::filesystem::perms::owner_all);
      shareIndex_ = OpenIndex("share", shareDir_, Join(data, "devicedata/sharedindex"));
    }
    // A strong handle in the task would keep the service alive, so its destructor could not run
    // and set the stop signal.
    auto self = weak_from_this();
    auto sub = events::Default().Subscribe(events::RecentClick);
    // The task holds its own stop signal, set by Close (the application closes its device
    // service) or when the service goes: the application's signal may be gone by the time
    // the task notices it.
    Go("device.processEvents", [self, sub, stop = stop_] { processEvents(self, sub, *stop); });
  }

  Status AppUserSetup(const message::DeviceUser& in) override {
    message::DeviceUser user = in;
    std::string cacheDir;
    std::shared_ptr<api::Cache> cache;
    std::shared_ptr<api::HttpCache> httpCache;
    {
      // Takes over what SetCache has stored. A later SetCache does not reach this instance, so
      // call SetCache first; otherwise the user has no "cache" root.
      sync::ReadLock l(*mu_);
      cacheDir = cacheDir_;
      cache = cache_;
      httpCache = httpCache_;
    }
    auto table = std::make_shared<api::RootTable>();
    for (auto& [name, root] : user.RootPaths) {
      if (!root) continue;
      if (name == "share") root->AbsPath = shareDir_;
      (*table)[name] = *root;
    }
    if (!cacheDir.empty()) {
      (*table)["cache"] = Root("cache", "缓存", cacheDir);
      MakeDirs(Join(cacheDir, "download"), std::filesystem::perms::owner_all);
    }
    (*table)["abs"] = Root("abs", "根目录", "/");
    auto inst = std::make_shared<userInstance>();
    inst->deviceUser = user;
    inst->explorer = std::make_shared<DeviceExplorer>(deviceId_, user.UserToken, table, &app_,
                                                      Thumbnails(app_.GetRootDir(), cache));
    inst->router = fileserve::NewFileRouter(inst->explorer);
    inst->cache = cache;
    inst->httpCache = httpCache;
    inst->pcUser = true;
    {
      // Both maps change under one lock, so whoever finds the token by user id also finds the
      // instance for it.
      sync::WriteLock l(*mu_);
      instances_[user.UserToken] = inst;
      uuids_[user.UserId] = user.UserToken;
    }
    // The new tunnel comes after the set-up: the service's first announcement on it must
    // find this user's roots for the report. Without a link now, one is made on first use.
    if (auto st = app_.ResetServerPeer(); !st) {
      DeviceLog().Debugln("reset server peer failed, err=", st.error());
    }
    (void)app_.GetServerPeer(0);
    return Ok();
  }

  // Closes the search indexes (share devices) and ends the event task.
  Status Close() override {
    {
      // The signal is set and the STUN socket closed under the same lock that StunTask takes to
      // store its socket. Either the task sees the signal and gives up, or the socket is here to
      // be closed; without that, the wait below could last as long as the discovery.
      sync::WriteLock l(*mu_);
      stop_->Set();
      if (stunConn_) (void)stunConn_->Close();
    }
    // Indexes takes `mu_` itself, so the write lock above has to be released first.
    for (auto& idx : Indexes()) (void)idx->Close();
    // The report to the service reaches the application object: it ends before Close.
    updates_.Wait();
    return Ok();
  }
  std::string DeviceId() override { return deviceId_; }

  // Folders, index and store are made without the lock, and the finished instance is swapped in at
  // the end, so requests of other users do not wait for the disk. UpdateDevice calls this for
  // every user it is given; the early return for an unchanged record keeps that user's index and
  // caches in use.
  Status DeviceUserSetup(const message::DeviceUser& user) override {
    std::string cacheDir;
    std::shared_ptr<userInstance> current;
    {
      sync::ReadLock l(*mu_);
      cacheDir = cacheDir_;
      if (auto it = instances_.find(user.UserToken); it != instances_.end()) current = it->second;
    }
    if (current && SameUser(current->deviceUser, user)) return Ok();
    // The service lists this PC's own user among those granted here, with a record that
    // never equals the log-in's; its set-up (the whole disk, the cache) stays.
    if (current && current->pcUser) return Ok();
    // A token names a folder of its own: one that is not a single plain element would
    // reach outside the data and cache folders.
    if (!IsSingleElement(user.UserToken)) return Ok();
    std::string data = app_.GetRootDir();
    auto table = std::make_shared<api::RootTable>();
    (*table)["private"] = Root("private", "个人空间", Join(data, user.UserToken + "/private"));
    (*table)["share"] = Root("share", "家庭空间", shareDir_);
    (*table)["usb0"] = Root("usb0", "USB", Join(data, "devicedata/usb0"));
    (*table)["cache"] = Root("cache", "cache", Join(cacheDir, user.UserToken));
    // The share folder appears in each user's table, so it is usually there already and MakeDirs
    // returns at once.
    for (auto& [name, root] : *table) MakeDirs(root.AbsPath, std::filesystem::perms::owner_all);

    auto inst = std::make_shared<userInstance>();
    inst->deviceUser = user;
    auto cache = NewDiskCache(Join(cacheDir, user.UserToken + "/tmp"));
    inst->explorer = std::make_shared<DeviceExplorer>(deviceId_, user.UserToken, table, &app_,
                                                      Thumbnails(data, cache));
    if (IsShare()) {
      // The old index uses the same folder as the new one, so it is closed before that folder is
      // opened again.
      if (current && current->privateIndex) (void)current->privateIndex->Close();
      inst->privateIndex = OpenIndex("private", (*table)["private"].AbsPath,
                                     Join(data, user.UserToken + "/privateindex"));
      inst->explorer->SetSearcher(inst->privateIndex, shareIndex_);
      // Without a database, or when the store cannot be made, the user still gets an explorer,
      // just without recent and starred items.
      if (boltdb_) {
        auto store = actiondb::NewUserActionWithDB(
            deviceId_, user.UserToken, boltdb_,
            std::make_shared<ExplorerRoots>(std::weak_ptr<DeviceExplorer>(inst->explorer)));
        if (store) {
          inst->explorer->SetActionDB(*store);
        } else {
          DeviceLog().Warnln("create action db failed, err=", store.error());
        }
      }
    }
    inst->router = fileserve::NewFileRouter(inst->explorer);
    cache->Refresh();
    inst->cache = cache;
    inst->httpCache = httpcache::NewHttpCache(cache);
    sync::WriteLock l(*mu_);
    instances_[user.UserToken] = inst;
    uuids_[user.UserId] = user.UserToken;
    return Ok();
  }

  std::shared_ptr<api::Cache> GetCache(std::string_view token) override {
    // Asked before the lock is taken, so no call into the application happens while `mu_` is held.
    // A user device has one cache for everything; elsewhere the token picks its user's cache, and
    // an unknown token gives null.
    const bool userDevice = app_.GetDeviceType() == message::DeviceTypeUser;
    sync::ReadLock l(*mu_);
    if (token.empty() || userDevice) return cache_;
    auto it = instances_.find(std::string(token));
    return it == instances_.end() ? nullptr : it->second->cache;
  }
  Result<message::DeviceUser> GetDeviceUser(std::string_view token) override {
    LARIMO_ASSIGN_OR_RETURN(auto inst, Instance(token));
    return inst->deviceUser;
  }
  Result<std::shared_ptr<api::FileExplorer>> GetExplorer(std::string_view token) override {
    LARIMO_ASSIGN_OR_RETURN(auto inst, Instance(token));
    return std::shared_ptr<api::FileExplorer>(inst->explorer);
  }
  Result<std::shared_ptr<http::Router>> GetFileRouter(std::string_view token) override {
    LARIMO_ASSIGN_OR_RETURN(auto inst, Instance(token));
    return inst->router;
  }
  std::shared_ptr<api::HttpCache> GetHttpCache(std::string_view token) override {
    // Chosen by the same rules as in GetCache, so both caches of a request belong to the same
    // user.
    const bool userDevice = app_.GetDeviceType() == message::DeviceTypeUser;
    sync::ReadLock l(*mu_);
    if (token.empty() || userDevice) return httpCache_;
    auto it = instances_.find(std::string(token));
    return it == instances_.end() ? nullptr : it->second->httpCache;
  }

  // The addresses that discovery learns (external port, NAT class) arrive with the port
  // mapping; until then they keep their start values.
  Status GetLocalNetInfo(message::NetInfo* info) override {
    sync::ReadLock l(*mu_);
    info->LocalIpv4 = localIpv4_;
    info->LocalPort = localPort_;
    info->ExternalIpv4 = externalIpv4_;
    info->ExternalIpv4Port = externalIpv4Port_;
    info->UdpNatType = natType_;
    info->UdpIp = udpIp_;
    return Ok();
  }
  std::string GetOwnerUser() override { return "TODO"; }
  void IndexAll() override {
    for (auto& idx : Indexes()) idx->IndexAll();
  }
  // Finds the local and the external address, asks for a port mapping and starts the checks, then
  // returns without waiting for them. The results arrive later in the fields behind `mu_`, where
  // GetLocalNetInfo reads them. A failure to parse the local address is returned before the
  // mapping is asked for.
  Status NetworkDiscovery() override {
    std::string localIp, externalIp;
    int port = 0;
    {
      sync::ReadLock l(*mu_);
      localIp = localIpv4_;
      externalIp = externalIpv4_;
      port = localPort_;
    }
    if (localIp.empty()) {
      if (auto out = utils::GetOutboundIP(); out.ok()) {
        // The outbound address comes with a port, which is dropped; the port to map is the one
        // RefreshNetInfo took from the API address.
        if (auto hp = net::SplitHostPort(*out); hp.ok()) {
          localIp = hp->host;
          sync::WriteLock l(*mu_);
          localIpv4_ = localIp;
        }
      }
    }
    // A failed what-is-my-IP keeps the last external address and is not reported.
    if (auto ip = WhatIsMyIp(); ip.ok()) {
      SetExternalIpv4(*ip);
      externalIp = *ip;
    } else {
      DeviceLog().Debugln("get external ip, err=", ip.error());
    }
    LARIMO_ASSIGN_OR_RETURN(auto local, net::UdpAddr::Parse(net::JoinHostPort(localIp, port)));
    // The application keeps the callback for as long as it likes. A weak handle lets the service
    // go meanwhile, and a mapping that arrives late is ignored.
    std::weak_ptr<deviceService> weak = shared_from_this();
    app_.OnMapping("TCP", local.IPString(), local.port,
                   [weak](const std::shared_ptr<nat::Mapping>& m, const std::vector<nat::Address>&,
                          const std::vector<nat::Address>&) {
                     auto self = weak.lock();
                     if (!self || self->stop_->IsSet()) return;
                     if (self->app_.DieChannel().IsSet()) {
                       DeviceLog().Warnln("OnMapping but client already exited");
                       return;
                     }
                     self->changeExternalAddr(m->ExternalAddresses());
                   });
    auto self = shared_from_this();
    // Tests whether the external address answers on the same port number as the local one, as it
    // does when the router forwards that port unchanged or the machine has a public address. This
    // needs no mapping, so it runs beside the request for one.
    const std::string samePort = externalIp + ":" + std::to_string(port);
    // The checks and the STUN task use the application: Close waits for them.
    updates_.Add(1);
    Go("device.checkAddr", [self, samePort, port] {
      if (CheckExternalTcpAddr(self->app_, samePort).ok()) {
        sync::WriteLock l(*self->mu_);
        self->externalIpv4Port_ = port;
      }
      self->updates_.Done();
    });
    if (opts_.natDiscovery) {
      updates_.Add(1);
      Go("device.stun", [self] {
        self->StunTask();
        self->updates_.Done();
      });
    }
    return Ok();
  }

  Result<std::string> WhatIsMyIp() {
    if (opts_.getIpURL.empty()) return NewError("no what-is-my-IP service");
    auto client = app_.GetHttpClient();
    if (!client) return api::ErrOffline;
    LARIMO_ASSIGN_OR_RETURN(auto req, http::NewRequest("GET", opts_.getIpURL));
    LARIMO_ASSIGN_OR_RETURN(auto resp, client->Do(req));
    // The size cap keeps a wrong or endless answer from filling memory. The body is closed before
    // the error check, so both ways out release it.
    auto body = ReadAll(*resp.body, kMaxGetIpBody);
    (void)resp.body->Close();
    if (!body.ok()) return body.error();
    return ParseGetIpAnswer(resp.status, *body);
  }

  void changeExternalAddr(const std::vector<nat::Address>& addrs) {
    std::string externalIp;
    int proven = 0;
    {
      sync::ReadLock l(*mu_);
      externalIp = externalIpv4_;
      proven = externalIpv4Port_;
    }
    std::string current;
    // A port above 0 means that an earlier check got through, so that address competes with the
    // newly mapped ones. Until then `current` stays empty.
    if (proven > 0) {
      if (auto a = net::UdpAddr::Parse(net::JoinHostPort(externalIp, proven)); a.ok()) {
        current = a->String();
      }
    }
    const ExternalChoice choice = ChooseExternalAddr(externalIp, current, addrs);
    auto self = shared_from_this();
    updates_.Add(1);
    // The check goes over the network, so it gets its own task instead of holding up whoever
    // reported the mapping.
    Go("device.checkAddr", [self, choice] {
      self->checkChosen(choice);
      self->updates_.Done();
    });
  }

  void checkChosen(const ExternalChoice& choice) {
    int port = 0;
    if (!choice.addr.empty()) {
      auto hp = net::SplitHostPort(choice.addr);
      if (!hp.ok()) return;
      port = hp->port;
    }
    // The port is stored only after the address has answered; a failed check leaves the last
    // proven port in place.
    if (!CheckExternalTcpAddr(app_, choice.addr).ok()) return;
    {
      sync::WriteLock l(*mu_);
      externalIpv4Port_ = port;
    }
    DeviceLog().Debugln("using upnp public addr=", choice.addr, "doUpdate=", choice.update);
  }

  void StunTask() {
    auto sock = net::ListenUDP("0.0.0.0:0");
    if (!sock.ok()) return;
    const peer::Config pc = app_.PeerConfig();
    auto stunConn = conn::NewAESStunConn(*sock, platform::GetSettings());
    {
      // Close ends the discovery by closing its socket.
      sync::WriteLock l(*mu_);
      // Close may have run before this socket was stored and so could not have closed it. Checking
      // the signal under the lock covers that case.
      if (stop_->IsSet()) {
        (void)stunConn->Close();
        return;
      }
      stunConn_ = stunConn;
    }
    // Runs without the lock, as it may take long; Close ends it by closing the socket.
    auto got = opts_.natDiscovery(stunConn, httpdns::FixAddr(pc.StunServer), pc.Verbose);
    (void)stunConn->Close();
    {
      // Forgets the socket so that a later Close does not touch one that is already finished.
      sync::WriteLock l(*mu_);
      stunConn_.reset();
    }
    if (!got.ok()) return;
    {
      sync::WriteLock l(*mu_);
      natType_ = got->first;
      udpIp_ = got->second;
    }
    DeviceLog().Debugln("discovery nat type=", got->first, "udpIP=", got->second);
  }

  Result<net::ConnPtr> P2POverTcpServer(std::string_view userToken, std::string_view deviceId,
                                        message::DeviceType type,
                                        const message::Message& msg) override {
    auto peer = app_.GetServerPeer(kTunnelWait);
    if (!peer) {
      DeviceLog().Debugln("serverPeer, err=", peer.error());
      return peer.error();
    }
    // The address to dial and the transport key come from the service's record for this token and
    // not from `instances_`, so the user need not be set up on this device.
    LARIMO_ASSIGN_OR_RETURN(auto user, (*peer)->GetDeviceUser(userToken));
    message::Message header;
    header.Version = "0.2.57";
    header.RequestId = message::ProcessRequestId();
    header.Path = "/device/p2povertcp";
    header.Action = "PUT";
    header.FromUser = std::string(userToken);
    header.Extra["targetDeviceId"] = std::string(deviceId);
    header.Extra["targetAddr"] = user.UserAddr;
    header.Extra["targetDeviceType"] = message::String(type);
    return DialKeyed(user.UserAddr, (*peer)->ServerKey(), user.TransKey, header, msg,
                     opts_.timeouts);
  }

  // An address from the options wins over the detected one. If neither is there, the last known
  // address stays, while the port is overwritten each time and becomes 0 when the API address
  // cannot be split.
  void RefreshNetInfo() override {
    std::string ip = opts_.localIpv4;
    if (ip.empty()) {
      if (auto out = utils::GetOutboundIP(); out.ok()) {
        if (auto hp = net::SplitHostPort(*out); hp.ok()) ip = hp->host;
      }
    }
    int port = 0;
    if (auto hp = net::SplitHostPort(app_.ApiAddr()); hp.ok()) port = hp->port;
    sync::WriteLock l(*mu_);
    if (!ip.empty()) localIpv4_ = ip;
    localPort_ = port;
  }

  void SetCache(std::string_view dir) override {
    std::string cacheDir = Slashes(std::string(dir));
    MakeDirs(cacheDir, std::filesystem::perms::owner_all);
    auto cache = NewDiskCache(Join(cacheDir, "tmp"));
    {
      // Folder, cache and HTTP cache change together, so a reader never combines an old one with a
      // new one. Users set up earlier keep the caches they were given.
      sync::WriteLock l(*mu_);
      cacheDir_ = cacheDir;
      cache_ = cache;
      httpCache_ = httpcache::NewHttpCache(cache);
    }
    // Done after the lock is released, so requests do not wait while the cache refreshes.
    cache->Refresh();
  }
  void SetExternalIpv4(std::string_view ip) override {
    sync::WriteLock l(*mu_);
    externalIpv4_ = std::string(ip);
  }

  // Sets up the users first, because the report that follows sends the roots of the instances made
  // here.
  Status UpdateDevice(std::shared_ptr<api::ServerPeer> peer) override {
    auto users = peer->GetDeviceUsers();
    for (auto& u : users) DeviceLog().Debugln("update devUser id=", u.UserId);
    for (auto& u : users) {
      // One user that cannot be set up does not keep the others out.
      if (auto st = DeviceUserSetup(u); !st) {
        DeviceLog().Warnln("set up device user ", u.UserId, " failed, err=", st.error());
      }
    }

    // Once the service is stopping, the report is left out, as it would reach into the application
    // during its shutdown.
    if (stop_->IsSet()) return Ok();
    auto self = shared_from_this();
    updates_.Add(1);
    Go("device.updateToServer", [self] {
      if (auto st = self->UpdateDeviceToServer(); !st) {
        DeviceLog().Debugln("update device to server failed, err=", st.error());
      }
      self->updates_.Done();
    });
    return Ok();
  }

  Status UpdateDeviceToServer() {
    message::DeviceUpdateRequest req;
    req.DeviceId = deviceId_;
    req.DeviceType = app_.GetDeviceType();
    {
      // The request is put together under the lock and sent after its release, so a slow service
      // does not hold up set-ups that need to write.
      sync::ReadLock l(*mu_);
      for (auto& [token, inst] : instances_) {
        message::DeviceUserUpdate u;
        u.UserToken = token;
        u.UserAddr = inst->deviceUser.UserAddr;
        if (auto roots = inst->explorer->RootPaths()) {
          for (auto& [name, root] : *roots) u.RootPaths[name] = root;
        }
        req.UserUpdate.push_back(std::move(u));
      }
    }
    message::Message header;
    header.Version = "0.2.57";
    header.RequestId = message::ProcessRequestId();
    header.Path = "/device/update";
    header.Action = "POST";
    message::DeviceUpdateResponse resp;
    LARIMO_RETURN_IF_ERROR(app_.TlsRequest(header, req, &resp));
    // A request that got through can still be refused: a status other than "OK" becomes the error
    // text.
    if (resp.Status != "OK") return NewError(resp.Status);
    return Ok();
  }

  Result<std::string> VerifyDeviceToken(std::string_view token) override {
    // Goes from user id to token through `uuids_`, then to the device hash through `instances_`.
    // One read lock covers both steps, so a set-up running at the same time cannot mix old and new
    // entries.
    std::string user = utils::DeviceVerify(token, [this](int64_t id) {
      sync::ReadLock l(*mu_);
      auto u = uuids_.find(id);
      if (u == uuids_.end()) return utils::DeviceTokenKey{};
      auto it = instances_.find(u->second);
      if (it == instances_.end()) return utils::DeviceTokenKey{};
      return utils::DeviceTokenKey{it->second->deviceUser.DeviceHash, u->second};
    });
    if (user.empty()) return ErrDeviceTokenNotFound;
    return user;
  }

 private:
  bool IsShare() { return app_.GetDeviceType() == message::DeviceTypeShare; }

  // An index that cannot be opened leaves its root without a timeline.
  std::shared_ptr<api::SearchRoot> OpenIndex(const std::string& name, const std::string& dir,
                                             const std::string& indexDir) {
    // The background context keeps the index independent of the request or set-up that opened it;
    // it ends with its own Close.
    auto idx = search::NewRootIndex(Context::Background(), name, dir, indexDir);
    if (!idx) {
      DeviceLog().Warnln("open index", indexDir, "failed, err=", idx.error());
      return nullptr;
    }
    return *idx;
  }

  // Copies the handles, so that IndexAll and Close can work on the indexes for a long time without
  // holding `mu_`.
  std::vector<std::shared_ptr<api::SearchRoot>> Indexes() {
    std::vector<std::shared_ptr<api::SearchRoot>> out;
    sync::ReadLock l(*mu_);
    if (shareIndex_) out.push_back(shareIndex_);
    for (auto& [_, inst] : instances_) {
      if (inst->privateIndex) out.push_back(inst->privateIndex);
    }
    return out;
  }

  Result<std::shared_ptr<userInstance>> Instance(std::string_view token) {
    sync::ReadLock l(*mu_);
    auto it = instances_.find(std::string(token));
    if (it == instances_.end()) return ErrUserNotInDevice;
    // The shared handle stays valid after the lock is released, even if a set-up replaces the
    // instance meanwhile.
    return it->second;
  }

  void setupDB() {
    std::string dir = std::filesystem::path(boltDir_).parent_path().string();
    MakeDirs(dir, std::filesystem::perms::owner_all);
    auto db = BoltDB::Open(boltDir_, 0600, opts_.boltOpenTimeout);
    if (!db.ok()) {
      DeviceLog().Warnln("create boltdb failed, err=", db.error());
      // With a handler the service goes on with a null `boltdb_`; without one the process ends at
      // once through _Exit, which runs no destructors or exit handlers. A second process that
      // finds the file locked gets here after the open time-out.
      if (opts_.onBoltFailure) {
        opts_.onBoltFailure(db.error());
        return;
      }
      std::_Exit(kBoltExitCode);
    }
    boltdb_ = *db;
  }

  // Static and given a weak handle, so the loop itself does not keep the service alive; it takes a
  // strong one just for the event in hand.
  static void processEvents(std::weak_ptr<deviceService> weak,
                            std::shared_ptr<events::Subscription> sub, const Signal& die) {
    std::optional<events::Event> ev;
    bool stop = false;
    // Built once: a recent click of every file served comes here.
    Select sel;
    // An empty event means that the subscription has ended, which stops the loop just like the
    // signal does.
    sel.On(die, [&] { stop = true; }).Recv<events::Event>(sub->C(), [&](auto e) {
      if (!e) stop = true;
      ev = std::move(e);
    });
    for (;;) {
      ev.reset();
      sel.Run();
      if (stop) break;
      auto self = weak.lock();
      // If the service is gone, the signal is already set or about to be, so the next Run ends the
      // loop. Events without data are passed over.
      if (!self || !ev || !ev->Data) continue;
      auto& data = *ev->Data;
      // A missing key and a null value both read as an empty string.
      auto get = [&](const char* k) {
        auto it = data.find(k);
        return it != data.end() && it->second ? *it->second : std::string();
      };
      auto explorer = self->GetExplorer(get("userToken"));
      // A click whose token has no instance here is dropped without a log line.
      if (!explorer.ok()) continue;
      if (auto st = (*explorer)->AddRecent(Context::Background(), get("action"), get("item"));
          !st) {
        DeviceLog().Debugln("add recent item failed, err=", st.error());
      }
    }
    events::Default().Unsubscribe(sub);
  }

  // Held by reference, so the application must outlive the service and its counted tasks.
  api::App& app_;
  ServiceOptions opts_;
  // Shared with the event task, which may still look at it after the service has been destroyed.
  std::shared_ptr<Signal> stop_ = std::make_shared<Signal>();
  std::shared_ptr<sync::RWMutex> mu_ = sync::NewRWMutex();
  std::string deviceId_;
  // Guarded by mu_, like `cache_` and `httpCache_`, which SetCache replaces together with it. The
  // other paths here are written in Init alone and read without the lock.
  std::string cacheDir_;
  std::string shareDir_;
  std::string boltDir_;
  // Set in Init and null if the open failed and a handler took the error.
  std::shared_ptr<BoltDB> boltdb_;
  std::shared_ptr<api::SearchRoot> shareIndex_;  // share devices only; set by Init
  std::string localIpv4_;                        // guarded by mu_
  WaitGroup updates_;                            // running reports to the service
  int32_t localPort_ = 0;                        // guarded by mu_
  std::string externalIpv4_;                     // guarded by mu_
  int32_t externalIpv4Port_ = 0;                 // guarded by mu_
  int32_t natType_ = 0;                          // guarded by mu_
  std::string udpIp_;                            // guarded by mu_
  net::PacketConnPtr stunConn_;                  // guarded by mu_; while STUN runs
  std::shared_ptr<api::Cache> cache_;
  std::shared_ptr<api::HttpCache> httpCache_;
  // By user token; guarded by mu_.
  std::map<std::string, std::shared_ptr<userInstance>> instances_;
  // User id to user token, the key into `instances_`; guarded by mu_ and written together with it.
  std::map<int64_t, std::string> uuids_;
};

std::shared_ptr<api::DeviceService> NewService(api::App& app, ServiceOptions opts) {
  // Copied before `opts` is moved into the service, because the registration below still needs it.
  MessageTimeouts timeouts = opts.timeouts;
  auto s = std::make_shared<deviceService>(app, std::move(opts));
  s->Init();
  // Comes after Init, so a message that arrives at once finds the folders, the database and the
  // share index in place.
  RegisterDeviceMessages(app, s, timeouts);
  return s;
}

}  // namespace larimo::device
