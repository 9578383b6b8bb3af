// The user service: log-ins at the service and the sessions they make. Each session keeps
// the user's record, this PC's registration for the user and the user's device list.
// Browser sessions live in a cache with a sliding 30-minute lifetime; this PC's own log-in
// (appSession) lives until the process ends.
//
// One account per PC. This PC's own user is pinned by its user token (UUID): a log-in made
// on this PC pins its user, the pin is kept protected in the service-wide cache beside the
// stored log-in answer, so it survives a restart, and only a log-out from this PC releases
// it (ReleaseOwner). A log-in from the network is refused with "user conflict, already bind
// to other user" unless its user is the pinned one, so nothing is reachable from the
// network until the owner has logged in on this PC. Besides, while a browser session of
// one user lives, a log-in of another user conflicts; the first log-in after every session
// has lapsed sets its user up in the device service.
//
// Session ids, transfer keys and device tokens are never logged. Safe from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/services.h"
#include "base/time.h"
#include "lib/sync/sync.h"
#include "message/user_records.h"

namespace larimo::user {

// Lifetime of a browser session after its last use.
inline constexpr Duration kSessionLifetime = std::chrono::minutes(30);
// How long a stored log-in answer that a check repeats is taken to be still in the cache
// before the cache is looked at again.
inline constexpr Duration kStoredAnswerRecheck = std::chrono::seconds(1);
// Wait for the server tunnel after a log-in, in seconds.
inline constexpr int kServerPeerWaitSeconds = 5;
// Cache key of the stored log-in answer.
inline constexpr std::string_view kLoginAnswerKey = "_all/device/list";
// Session keys of this PC's own log-in, and of any live session.
inline constexpr std::string_view kAppSessionKey = "app-session";
inline constexpr std::string_view kAppAnyKey = "app-any";
// Bytes of a stored log-in answer read back at most.
inline constexpr size_t kMaxStoredAnswer = 4 * 1024 * 1024;

extern const Error& ErrEmptyLoginInfo;   // "empty login info"
extern const Error& ErrUserConflict;     // "user conflict, already bind to other user"
extern const Error& ErrDeviceUserEmpty;  // "device user empty"
extern const Error& ErrNotLogin;         // "not login"
extern const Error& ErrDeviceListEmpty;  // "device list empty"

// Cache key of the pinned owner's user token (protected like the stored answer).
inline constexpr std::string_view kOwnerKey = "_all/device/owner";
// Bytes of a stored owner entry read back at most.
inline constexpr size_t kMaxStoredOwner = 4096;

// Where a log-in came from: only kThisPC may pin its user as this PC's own user.
enum class Origin { kThisPC, kNetwork };

// True when the peer `remoteAddr` ("ip:port", "[ip]:port" or a bare IP) is this PC itself:
// exactly 127.0.0.1 (also in its IPv4-mapped IPv6 form), ::1, or `localIpv4` (this PC's
// local IPv4 address; ignored when empty). Addresses are parsed, never compared as text,
// so other loopback addresses (127.0.0.2, which may be another process's own address)
// do not count.
bool IsThisPCAddr(std::string_view remoteAddr, std::string_view localIpv4);

struct Options {
  Clock* clock = &SystemClock();
  Duration sessionLifetime = kSessionLifetime;
};

class userService final : public api::UserService {
 public:
  // `app` is borrowed and must outlive the service.
  userService(api::App* app, Options opts);

  Status Close() override;
  Result<net::ConnPtr> ConnectDeviceOverTcp(std::string_view key, std::string_view deviceId,
                                            const message::Message& msg) override;
  Status DeviceListReset() override;
  Result<api::UserDevicePtr> GetDevice(std::string_view key, std::string_view deviceId) override;
  Result<api::UserDevicePtr> GetDeviceByBusinessId(std::string_view key, int64_t id) override;
  Result<std::string> GetDeviceToken(std::string_view key, std::string_view deviceId) override;
  Result<std::vector<message::UserDevice>> GetDevices(std::string_view key) override;
  Result<std::shared_ptr<message::User>> GetUser(std::string_view key) override;
  // From the interface, a log-in without the app flag counts as one from the network.
  Result<api::LoginResultPtr> PhoneLogin(std::string_view phone, std::string_view password,
                                         bool app) override;
  Result<api::LoginResultPtr> RegistAndLogin(std::string_view phone, std::string_view password,
                                             std::string_view code,
                                             std::string_view codeNonce) override;
  Result<api::UserDevicePtr> Rename(std::string_view key, int64_t id,
                                    std::string_view name) override;
  Result<api::LoginResultPtr> ResetAndLogin(std::string_view phone, std::string_view password,
                                            std::string_view code,
                                            std::string_view codeNonce) override;
  Result<api::LoginResultPtr> SessionLogin(std::string_view uuid, std::string_view sessionId,
                                           bool app) override;
  Result<ThirdPartResult> ThirdPartLogin(std::string_view code, bool wechat) override;
  Result<api::LoginResultPtr> ThirdPartRegist(std::string_view phone, std::string_view smsCode,
                                              std::string_view smsNonce, std::string_view code,
                                              std::string_view state, bool wechat) override;
  Result<std::string> VerifySessionId(std::string_view sessionId) override;

  // The browser's log-in, knowing where the request came from.
  Result<api::LoginResultPtr> PhoneLoginFrom(std::string_view phone, std::string_view password,
                                             Origin origin);
  Result<api::LoginResultPtr> SessionLoginFrom(std::string_view uuid, std::string_view sessionId,
                                               bool app, Origin origin);
  // A log-out from this PC: no user is pinned any more, here and on disk.
  void ReleaseOwner();
  // The pinned owner's user token; empty when none is pinned.
  std::string OwnerUser();

 private:
  struct userSession {
    bool appSession = false;
    message::User user;
    std::optional<message::DeviceUser> device;
    std::vector<api::UserDevicePtr> devices;
  };
  using SessionPtr = std::shared_ptr<userSession>;
  struct Item {
    SessionPtr session;
    MonoTime expires;
  };

  SessionPtr getUserSession(std::string_view key, bool lock);
  // Looks up and restarts the item's lifetime. The session's fields are read under mu_.
  SessionPtr cacheGet(const std::string& key);
  // Live sessions of the cache, without restarting anything.
  std::vector<SessionPtr> cacheValues();
  // The same, for a caller that holds cacheMu_.
  std::vector<SessionPtr> liveSessions();
  Result<api::LoginResultPtr> userLogin(std::string key, bool app, Origin origin,
                                        const message::UserPhoneLoginResponse* answer);
  void storeAnswer(const std::string& uuid, const message::UserPhoneLoginResponse& answer);
  Result<message::UserPhoneLoginResponse> loadAnswer(const std::string& uuid);
  void pinOwner(const std::string& uuid);
  // Pins `uuid` (empty: none) and writes the entry, unless a write runs already: that task
  // then writes again until the entry holds the latest value.
  void setOwner(const std::string& uuid);
  // Writes the owner entry; empty deletes it. Called without ownerMu_.
  void writeOwner(const std::string& uuid);
  Result<api::LoginResultPtr> offlineSessionLogin(std::string_view uuid, std::string_view sessionId,
                                                  bool app, Origin origin);

  api::App* const app_;
  const Options opts_;
  // Guards appSession_ and the device lists of the sessions. Taken before cacheMu_, never
  // after it; nothing holds it across a call to the service or to another module. A check
  // of a session never takes it to write.
  const std::shared_ptr<sync::RWMutex> mu_ = sync::NewRWMutex();
  SessionPtr appSession_;
  std::mutex cacheMu_;  // guards sessions_ (the cache guards its own items); a leaf lock
  std::map<std::string, Item, std::less<>> sessions_;
  // Guards the owner fields; never held across the cache's file calls. A leaf lock.
  std::mutex ownerMu_;
  std::optional<std::string> owner_;  // none until read from the cache
  uint64_t ownerVersion_ = 0;         // counts pins and releases
  bool ownerWriting_ = false;         // a task writes the owner entry
  // The answer last stored per user, so that a check repeating the same answer rewrites
  // nothing, and when its entry was last seen in the cache. A leaf lock.
  struct StoredAnswer {
    message::UserPhoneLoginResponse answer;
    MonoTime seen;
  };
  std::mutex storedMu_;
  std::map<std::string, StoredAnswer, std::less<>> stored_;
};

std::shared_ptr<userService> NewService(api::App* app, Options opts = {});

}  // namespace larimo::user
