/*
 * Turns log-in answers into sessions and answers questions about the users, devices and tokens
 * behind them. The log-in methods obtain an answer and pass it to userLogin, which stores it and
 * then sets either the one app session or an expiring cached session keyed by session id. Lookups
 * go through getUserSession, which tries the app session first. mu_ guards the app session and the
 * device lists, cacheMu_ the cached sessions; where both are held, mu_ is taken first. A pinned
 * owner, kept on disk, decides who may log in to a user's device from the network.
 */
#include "user/user.h"

#include <arpa/inet.h>

#include <cstring>
#include <shared_mutex>

#include "api/errors.h"
#include "api/files.h"
#include "base/random.h"
#include "lib/json/reader.h"
#include "lib/logger/logger.h"
#include "platform/secret.h"
#include "utils/timetext.h"
#include "utils/token.h"

namespace larimo::user {

const Error& ErrEmptyLoginInfo = *new Error(NewError("empty login info"));
const Error& ErrUserConflict = *new Error(NewError("user conflict, already bind to other user"));
const Error& ErrDeviceUserEmpty = *new Error(NewError("device user empty"));
const Error& ErrNotLogin = *new Error(NewError("not login"));
const Error& ErrDeviceListEmpty = *new Error(NewError("device list empty"));

namespace {

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("user", "User sessions");
  return l;
}

api::LoginResultPtr ResultOf(const message::User& u) {
  auto r = std::make_shared<message::LoginResult>();
  r->SessionId = u.SessionId;
  r->UserId = u.UID;
  r->UserToken = u.UUID;
  r->NickName = u.NickName;
  r->Avatar = u.Avatar;
  return r;
}

// Equal answers render to the same JSON; compared field by field, without rendering.
bool SameAnswer(const message::UserPhoneLoginResponse& a,
                const message::UserPhoneLoginResponse& b) {
  if (a.Success != b.Success || a.Error != b.Error ||
      a.Result.has_value() != b.Result.has_value()) {
    return false;
  }
  return !a.Result ||
         (a.Result->User == b.Result->User && a.Result->LocalDevice == b.Result->LocalDevice &&
          a.Result->Devices == b.Result->Devices);
}

std::string_view HostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    return end == std::string_view::npos ? std::string_view() : addr.substr(1, end - 1);
  }
  // One colon: "ip:port"; more: a bare IPv6 address.
  auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);
  }
  return addr;
}

}  // namespace

bool IsThisPCAddr(std::string_view remoteAddr, std::string_view localIpv4) {
  std::string host(HostOf(remoteAddr));
  in_addr v4{};
  bool isV4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
  if (!isV4) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::memcpy(&v4, &v6.s6_addr[12], 4);
  }
  if (ntohl(v4.s_addr) == INADDR_LOOPBACK) return true;
  in_addr local{};
  std::string localText(localIpv4);
  return !localText.empty() && inet_pton(AF_INET, localText.c_str(), &local) == 1 &&
         local.s_addr == v4.s_addr;
}

userService::userService(api::App* app, Options opts) : app_(app), opts_(opts) {}

std::shared_ptr<userService> NewService(api::App* app, Options opts) {
  return std::make_shared<userService>(app, opts);
}

Status userService::Close() { return Ok(); }

// Each hit starts the lifetime anew, so a session ends only after a full lifetime without a
// lookup. One whose expiry equals the present moment is already expired and is erased here. The
// shared pointer keeps a returned session alive even if its entry goes away meanwhile.
userService::SessionPtr userService::cacheGet(const std::string& key) {
  std::lock_guard lk(cacheMu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  MonoTime now = opts_.clock->Now();
  if (it->second.expires <= now) {
    sessions_.erase(it);
    return nullptr;
  }
  it->second.expires = now + opts_.sessionLifetime;
  return it->second.session;
}

std::vector<userService::SessionPtr> userService::cacheValues() {
  std::lock_guard lk(cacheMu_);
  return liveSessions();
}

// The caller must hold cacheMu_. Expired entries are erased on the way; the lifetimes of the
// others are not renewed, unlike in cacheGet.
std::vector<userService::SessionPtr> userService::liveSessions() {
  MonoTime now = opts_.clock->Now();
  std::vector<SessionPtr> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.expires <= now) {
      it = sessions_.erase(it);
      continue;
    }
    out.push_back(it->second.session);
    ++it;
  }
  return out;
}

// An empty key stands for the app session. While there is one, the app key, the any key and its
// own session id all lead to it; other keys go to the cache, where a hit renews the lifetime. A
// caller that already holds mu_ passes `lock` false, so that it is not locked twice.
userService::SessionPtr userService::getUserSession(std::string_view key, bool lock) {
  std::shared_lock<sync::RWMutex> lk(*mu_, std::defer_lock);
  if (lock) lk.lock();
  if (key.empty()) key = kAppSessionKey;
  if (appSession_) {
    if (key == kAppSessionKey || key == kAppAnyKey || key == appSession_->user.SessionId) {
      return appSession_;
    }
  }
  if (key == kAppAnyKey) {
    // Listing does not renew lifetimes, so the chosen session is looked up again. The cache lock
    // is free between the two calls, and a session that expired meanwhile is passed over for the
    // next. This needs the map key to equal the session's SessionId, which userLogin sees to.
    for (const SessionPtr& s : cacheValues()) {
      if (auto found = cacheGet(s->user.SessionId)) return found;
    }
    return nullptr;
  }
  if (key == kAppSessionKey) return nullptr;
  return cacheGet(std::string(key));
}

// Keeps a user's latest answer on disk for offlineSessionLogin. stored_ holds what was written and
// when the entry was last known to be there; it takes a new answer only after the whole write
// succeeded, so a failed write is tried again at a later log-in.
void userService::storeAnswer(const std::string& uuid,
                              const message::UserPhoneLoginResponse& answer) {
  auto ds = app_->GetDeviceService();
  if (!ds) return;
  auto cache = ds->GetCache(uuid);
  if (!cache) return;
  const MonoTime now = opts_.clock->Now();
  bool same = false;
  {
    std::lock_guard lk(storedMu_);
    auto it = stored_.find(uuid);
    same = it != stored_.end() && SameAnswer(it->second.answer, answer);
    // Every session check logs in again and mostly gets the same answer; opening the
    // entry on each of them to see that it is still there would cost a twentieth of a
    // check.
    if (same && now - it->second.seen < kStoredAnswerRecheck) return;
  }
  // The stored answer stays while it is still there.
  if (same && cache->Get(kLoginAnswerKey).ok()) {
    // The lock was not held while the cache was read, so the entry is looked up afresh instead of
    // keeping the iterator from above.
    std::lock_guard lk(storedMu_);
    if (auto it = stored_.find(uuid); it != stored_.end()) it->second.seen = now;
    return;
  }
  // The answer carries the session id and the transfer key: never stored in the clear.
  auto sealed = platform::Protect(app_->GetRootDir(), message::ToJSON(answer));
  if (!sealed) return;
  auto f = cache->Set(kLoginAnswerKey);
  if (!f) return;
  if (!(*f)->Write(AsBytes(*sealed))) {
    (*f)->Discard();
    return;
  }
  if (!(*f)->Close()) return;
  std::lock_guard lk(storedMu_);
  stored_.insert_or_assign(uuid, StoredAnswer{answer, now});
}

Result<message::UserPhoneLoginResponse> userService::loadAnswer(const std::string& uuid) {
  auto ds = app_->GetDeviceService();
  if (!ds) return api::ErrOffline;
  auto cache = ds->GetCache(uuid);
  if (!cache) return api::ErrOffline;
  auto f = cache->Get(kLoginAnswerKey);
  if (!f) return f.error();
  auto text = ReadAll(**f, kMaxStoredAnswer);
  (void)(*f)->Close();
  if (!text) return text.error();
  auto plain = platform::Unprotect(app_->GetRootDir(), *text);
  if (!plain) return plain.error();
  return message::FromJSON<message::UserPhoneLoginResponse>(*plain);
}

// owner_ without a value means not read yet; an empty string means there is no owner. A missing
// cache leaves it unread, while an entry that is absent, unprotected or unreadable is remembered
// as no owner until setOwner runs. The entry is read without the lock, so the version noted
// beforehand shows whether the value changed meanwhile.
std::string userService::OwnerUser() {
  uint64_t version = 0;
  {
    std::lock_guard lk(ownerMu_);
    if (owner_) return *owner_;
    version = ownerVersion_;
  }
  auto ds = app_->GetDeviceService();
  auto cache = ds ? ds->GetCache("") : nullptr;
  if (!cache) return "";  // read again once there is a cache
  std::string read;
  if (auto f = cache->Get(kOwnerKey)) {
    auto text = ReadAll(**f, kMaxStoredOwner);
    (void)(*f)->Close();
    // Only an entry this service wrote counts: it is always protected.
    if (text && platform::IsProtected(*text)) {
      if (auto plain = platform::Unprotect(app_->GetRootDir(), *text)) read = std::move(*plain);
    }
  }
  std::lock_guard lk(ownerMu_);
  // A pin or a release made while the entry was read is newer than what was read.
  if (!owner_ && ownerVersion_ == version) owner_ = std::move(read);
  return owner_.value_or("");
}

// Called after log-ins made at this PC; an owner already known to be the same costs no write.
// While owner_ is still unread, the value is written without comparing.
void userService::pinOwner(const std::string& uuid) {
  {
    std::lock_guard lk(ownerMu_);
    if (owner_ && *owner_ == uuid) return;
  }
  setOwner(uuid);
}

// The empty owner equals no user's UUID, so on a user's device log-ins from the network are then
// refused until a log-in at this PC pins an owner again.
void userService::ReleaseOwner() { setOwner(""); }

// The new owner counts in memory at once, and one task at a time writes it to disk. If A is
// writing version 1 when B sets version 2, B returns straight away; A then sees the version has
// moved on, goes round again and writes B's value. B's return therefore does not mean that the
// disk is up to date.
void userService::setOwner(const std::string& uuid) {
  {
    std::lock_guard lk(ownerMu_);
    owner_ = uuid;
    ++ownerVersion_;
    // The task writing the entry already writes this value once its own write ends.
    if (ownerWriting_) return;
    ownerWriting_ = true;
  }
  for (;;) {
    std::string value;
    uint64_t version = 0;
    {
      std::lock_guard lk(ownerMu_);
      value = owner_.value_or("");
      version = ownerVersion_;
    }
    writeOwner(value);
    std::lock_guard lk(ownerMu_);
    // The version check and the clearing of ownerWriting_ share one hold of the lock. Otherwise a
    // setter could come in between, leave the write to this task, and have its value never
    // written.
    if (ownerVersion_ == version) {
      ownerWriting_ = false;
      return;
    }
  }
}

void userService::writeOwner(const std::string& uuid) {
  auto ds = app_->GetDeviceService();
  auto cache = ds ? ds->GetCache("") : nullptr;
  if (!cache) return;
  if (uuid.empty()) {
    cache->Delete(kOwnerKey);
    return;
  }
  // Kept only for this Windows user, like the stored answer beside it.
  Status st = [&]() -> Status {
    LARIMO_ASSIGN_OR_RETURN(std::string sealed, platform::Protect(app_->GetRootDir(), uuid));
    LARIMO_ASSIGN_OR_RETURN(api::WritableFilePtr f, cache->Set(kOwnerKey));
    if (auto w = f->Write(AsBytes(sealed)); !w) {
      f->Discard();
      return w;
    }
    return f->Close();
  }();
  if (!st) Log().Warnln("keep this PC's own user failed, err=", st.error().message());
}

// An app log-in replaces the app session without a conflict check. Any other goes into the cache,
// where a user's device also demands the same user as the live sessions and, for a log-in from the
// network, the pinned owner. An answer without a user or UUID changes nothing. The owner is pinned
// after the locks are released, since that may write to disk.
Result<api::LoginResultPtr> userService::userLogin(std::string key, bool app, Origin origin,
                                                   const message::UserPhoneLoginResponse* answer) {
  if (answer == nullptr || !answer->Result || !answer->Result->User ||
      answer->Result->User->UUID.empty()) {
    return ErrEmptyLoginInfo;
  }
  const message::UserPhoneLoginResult& result = *answer->Result;
  storeAnswer(result.User->UUID, *answer);

  auto s = std::make_shared<userSession>();
  s->appSession = app;
  s->user = *result.User;
  s->device = result.LocalDevice;
  // The session gets its own copies, and null entries are dropped here because GetDevice and
  // Rename read the list without checking for null.
  for (const auto& d : result.Devices) {
    if (d) s->devices.push_back(std::make_shared<message::UserDevice>(*d));
  }

  // A log-in from the network needs this PC's pinned owner; read before the lock, since
  // it may read the cache.
  const bool fromNetwork = origin == Origin::kNetwork && !app;
  const std::string owner = fromNetwork ? OwnerUser() : std::string();

  const bool userDevice = app_->GetDeviceType() == message::DeviceTypeUser;
  bool setup = false;
  bool conflict = false;
  if (app) {
    sync::WriteLock lk(*mu_);
    appSession_ = s;
    setup = true;
  } else {
    // A phone log-in comes without a session id and takes the one in the answer. A session check
    // keeps the id it asked about and writes it into the user record, so that map key and
    // SessionId agree.
    if (key == kAppSessionKey) {
      key = s->user.SessionId;
    } else {
      s->user.SessionId = key;
    }
    // Every request of a browser session comes here. Only the cache's own lock is taken:
    // the write lock of mu_ is handed from one waiting writer to the next, so checks at once
    // would each wait for the one before them to be scheduled, with readers held behind.
    std::lock_guard clk(cacheMu_);
    // On a user's device the live sessions are listed and the new one stored in one step,
    // so two log-ins of different users cannot both pass.
    std::vector<SessionPtr> live;
    if (userDevice) live = liveSessions();
    // The live sessions on a user's device all belong to one user, so looking at the first is
    // enough. With "u1" live, "u2" is refused from anywhere; with nobody live and no owner pinned,
    // "u1" is refused from the network but accepted from this PC.
    if (userDevice && ((fromNetwork && owner != s->user.UUID) ||
                       (!live.empty() && live.front()->user.UUID != s->user.UUID))) {
      conflict = true;
    } else {
      sessions_[key] = Item{s, opts_.clock->Now() + opts_.sessionLifetime};
      // Only the first live session on a user's device runs the setup below; repeated checks by
      // the same user do not.
      setup = userDevice && live.empty();
    }
  }
  if (!conflict && (app || origin == Origin::kThisPC)) pinOwner(s->user.UUID);
  if (setup) {
    message::DeviceUser du;
    du.UserId = s->user.UID;
    du.UserToken = s->user.UUID;
    du.TransKey = s->user.TransKey;
    if (s->device) {
      du.DeviceToken = s->device->DeviceToken;
      du.DeviceHash = s->device->DeviceHash;
    }
    if (auto ds = app_->GetDeviceService()) (void)ds->AppUserSetup(du);
  }
  if (conflict) return ErrUserConflict;
  (void)app_->GetServerPeer(kServerPeerWaitSeconds);
  return ResultOf(s->user);
}

Result<net::ConnPtr> userService::ConnectDeviceOverTcp(std::string_view key,
                                                       std::string_view deviceId,
                                                       const message::Message& msg) {
  auto dev = GetDevice(key, deviceId);
  if (!dev) return dev.error();
  // GetDevice has released its lock by now, so the session may have expired or been replaced since
  // and is checked again.
  SessionPtr s = getUserSession(key, true);
  if (!s) return api::ErrUserNotFound;
  auto ds = app_->GetDeviceService();
  if (!ds) return api::ErrUserNotFound;
  return ds->P2POverTcpServer(s->user.UUID, deviceId,
                              static_cast<message::DeviceType>((*dev)->DeviceType), msg);
}

// Refreshes only the app session's devices. The service is asked without the lock held, so the app
// session is checked again before the list is put in. An empty list is stored too, and is then
// reported as ErrDeviceListEmpty.
Status userService::DeviceListReset() {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  std::string sid, uuid;
  {
    sync::ReadLock lk(*mu_);
    if (appSession_) {
      sid = appSession_->user.SessionId;
      uuid = appSession_->user.UUID;
    }
  }
  if (sid.empty()) return ErrNotLogin;
  auto answer = api->SessionLogin(app_->DeviceId(), uuid, sid);
  if (!answer) return answer.error();
  std::vector<api::UserDevicePtr> list;
  if ((*answer)->Result) {
    for (const auto& d : (*answer)->Result->Devices) {
      if (d) list.push_back(std::make_shared<message::UserDevice>(*d));
    }
  }
  // Must be read before the list is moved from.
  bool empty = list.empty();
  {
    sync::WriteLock lk(*mu_);
    if (appSession_) appSession_->devices = std::move(list);
  }
  if (empty) return ErrDeviceListEmpty;
  return Ok();
}

// Returns a copy, so a caller cannot change the session's list. A listed device wins; if none
// matches, or there is no session at all, this PC's own id still gives a built-in record that is
// online and has the root "/".
Result<api::UserDevicePtr> userService::GetDevice(std::string_view key, std::string_view deviceId) {
  {
    sync::ReadLock lk(*mu_);
    if (SessionPtr s = getUserSession(key, false)) {
      for (const auto& d : s->devices) {
        if (d->DeviceId == deviceId)
          return api::UserDevicePtr(std::make_shared<message::UserDevice>(*d));
      }
    }
  }
  if (deviceId == app_->DeviceId()) {
    auto d = std::make_shared<message::UserDevice>();
    d->DeviceId = std::string(deviceId);
    d->DeviceName = "我的电脑";
    d->Online = true;
    message::DeviceRoot root;
    root.Name = "abs";
    root.DisplayName = "根目录";
    root.AbsPath = "/";
    d->RootPaths["abs"] = root;
    return api::UserDevicePtr(d);
  }
  return api::ErrDeviceNotFound;
}

Result<api::UserDevicePtr> userService::GetDeviceByBusinessId(std::string_view key, int64_t id) {
  sync::ReadLock lk(*mu_);
  if (SessionPtr s = getUserSession(key, false)) {
    for (const auto& d : s->devices) {
      if (d->ID == id) return api::UserDevicePtr(std::make_shared<message::UserDevice>(*d));
    }
  }
  return api::ErrDeviceNotFound;
}

// Hashes a fresh nonce and time tick with the device's hash and the user's ids. For this PC the
// hash comes from the session's own device record, for others from the device list. An unknown
// device gives an empty string and no error, so callers have to check for that.
Result<std::string> userService::GetDeviceToken(std::string_view key, std::string_view deviceId) {
  message::User user;
  std::optional<message::DeviceUser> device;
  {
    sync::ReadLock lk(*mu_);
    SessionPtr s = getUserSession(key, false);
    if (!s) return api::ErrUserNotFound;
    user = s->user;
    device = s->device;
  }
  std::string nonce = utils::RandStringRunes(8 + static_cast<int>(RandIntn(8)));
  std::string tick = utils::TimeTick(*opts_.clock);
  std::string uid = std::to_string(user.UID);
  if (deviceId == app_->DeviceId()) {
    if (!device) return ErrDeviceUserEmpty;
    return utils::HashSession(nonce, tick, device->DeviceHash, user.UUID, uid);
  }
  // GetDevice takes the read lock itself, which is why the user and device were copied and the
  // lock released above.
  auto d = GetDevice(key, deviceId);
  if (!d) return std::string();
  return utils::HashSession(nonce, tick, (*d)->DeviceHash, user.UUID, uid);
}

Result<std::vector<message::UserDevice>> userService::GetDevices(std::string_view key) {
  sync::ReadLock lk(*mu_);
  SessionPtr s = getUserSession(key, false);
  if (!s) return api::ErrDeviceNotMatched;
  std::vector<message::UserDevice> out;
  out.reserve(s->devices.size());
  for (const auto& d : s->devices) {
    if (d) out.push_back(*d);
  }
  return out;
}

Result<std::shared_ptr<message::User>> userService::GetUser(std::string_view key) {
  SessionPtr s = getUserSession(key, true);
  if (!s) return api::ErrUserNotFound;
  sync::ReadLock lk(*mu_);
  return std::make_shared<message::User>(s->user);
}

// Without `app` the log-in counts as coming from the network and so needs the pinned owner on a
// user's device. PhoneLoginFrom is for callers that know the origin.
Result<api::LoginResultPtr> userService::PhoneLogin(std::string_view phone,
                                                    std::string_view password, bool app) {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  auto answer = api->PhoneLogin(app_->DeviceId(), phone, password);
  if (!answer) return answer.error();
  return userLogin(std::string(kAppSessionKey), app, app ? Origin::kThisPC : Origin::kNetwork,
                   answer->get());
}

Result<api::LoginResultPtr> userService::PhoneLoginFrom(std::string_view phone,
                                                        std::string_view password, Origin origin) {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  auto answer = api->PhoneLogin(app_->DeviceId(), phone, password);
  if (!answer) return answer.error();
  return userLogin(std::string(kAppSessionKey), false, origin, answer->get());
}

Result<api::LoginResultPtr> userService::RegistAndLogin(std::string_view phone,
                                                        std::string_view password,
                                                        std::string_view code,
                                                        std::string_view codeNonce) {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  auto answer = api->PhoneRegistAndLogin(app_->DeviceId(), phone, password, code, codeNonce);
  if (!answer) return answer.error();
  return userLogin(std::string(kAppSessionKey), true, Origin::kThisPC, answer->get());
}

// The list entry is swapped for a renamed copy and the caller gets another, so nothing outside
// shares the session's object. Only the session in memory changes; a list fetched later replaces
// the name.
Result<api::UserDevicePtr> userService::Rename(std::string_view key, int64_t id,
                                               std::string_view name) {
  sync::WriteLock lk(*mu_);
  if (SessionPtr s = getUserSession(key, false)) {
    for (auto& d : s->devices) {
      if (d->ID == id) {
        auto renamed = std::make_shared<message::UserDevice>(*d);
        renamed->DeviceName = std::string(name);
        d = renamed;
        return api::UserDevicePtr(std::make_shared<message::UserDevice>(*renamed));
      }
    }
  }
  return api::ErrDeviceNotFound;
}

Result<api::LoginResultPtr> userService::ResetAndLogin(std::string_view phone,
                                                       std::string_view password,
                                                       std::string_view code,
                                                       std::string_view codeNonce) {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  auto answer = api->PhoneResetAndLogin(app_->DeviceId(), phone, password, code, codeNonce);
  if (!answer) return answer.error();
  return userLogin(std::string(kAppSessionKey), true, Origin::kThisPC, answer->get());
}

Result<api::LoginResultPtr> userService::SessionLogin(std::string_view uuid,
                                                      std::string_view sessionId, bool app) {
  return SessionLoginFrom(uuid, sessionId, app, app ? Origin::kThisPC : Origin::kNetwork);
}

// Only a missing tunnel API leads to the offline path; an error from the service itself is
// returned, without falling back to the stored answer.
Result<api::LoginResultPtr> userService::SessionLoginFrom(std::string_view uuid,
                                                          std::string_view sessionId, bool app,
                                                          Origin origin) {
  auto api = app_->GetTunnelApi();
  if (!api) return offlineSessionLogin(uuid, sessionId, app, origin);
  auto answer = api->SessionLogin(app_->DeviceId(), uuid, sessionId);
  if (!answer) return answer.error();
  return userLogin(std::string(sessionId), app, origin, answer->get());
}

Result<api::LoginResultPtr> userService::offlineSessionLogin(std::string_view uuid,
                                                             std::string_view sessionId, bool app,
                                                             Origin origin) {
  auto stored = loadAnswer(std::string(uuid));
  if (stored && stored->Result) {
    for (auto& d : stored->Result->Devices) {
      if (d) d->Online = false;
    }
    // The stored answer counts only for the very session id it was given for. The check for an
    // empty id keeps a stored answer without one from matching a request without one.
    if (stored->Result->User && !sessionId.empty() &&
        stored->Result->User->SessionId == sessionId) {
      (void)userLogin(std::string(sessionId), app, origin, &*stored);
    }
  }
  return api::ErrOffline;
}

Result<api::UserService::ThirdPartResult> userService::ThirdPartLogin(std::string_view code,
                                                                      bool wechat) {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  auto reply = api->ThirdPartLogin(app_->DeviceId(), code, wechat);
  if (!reply) return reply.error();
  ThirdPartResult out;
  // A pending reply means that no user is logged in yet: its value goes back to the caller and no
  // session is made.
  if (!reply->pending.empty()) {
    out.pending = reply->pending;
    return out;
  }
  auto r = userLogin(std::string(kAppSessionKey), true, Origin::kThisPC, reply->response.get());
  if (!r) return r.error();
  out.result = *r;
  return out;
}

Result<api::LoginResultPtr> userService::ThirdPartRegist(std::string_view phone,
                                                         std::string_view smsCode,
                                                         std::string_view smsNonce,
                                                         std::string_view code,
                                                         std::string_view state, bool wechat) {
  auto api = app_->GetTunnelApi();
  if (!api) return api::ErrOffline;
  auto answer =
      api->ThirdPartRegist(app_->DeviceId(), phone, smsCode, smsNonce, code, state, wechat);
  if (!answer) return answer.error();
  return userLogin(std::string(kAppSessionKey), true, Origin::kThisPC, answer->get());
}

// Gives the user's UUID for a session id. An empty id is ErrForbidden, but an id whose log-in
// fails gives an empty string and no error, so callers must check for it. The app session's id is
// answered from memory; another goes through a whole log-in, which also stores its session in the
// cache with a new lifetime.
Result<std::string> userService::VerifySessionId(std::string_view sessionId) {
  if (sessionId.empty()) return api::ErrForbidden;
  {
    sync::ReadLock lk(*mu_);
    if (appSession_ && appSession_->user.SessionId == sessionId) return appSession_->user.UUID;
  }
  // The names this service uses for its own keys are never session ids.
  if (sessionId == kAppSessionKey || sessionId == kAppAnyKey) return std::string();
  auto r = SessionLoginFrom("", sessionId, false, Origin::kNetwork);
  if (!r) {
    Log().Debugln("verify session failed:", r.error().message());
    return std::string();
  }
  return (*r)->UserToken;
}

}  // namespace larimo::user
