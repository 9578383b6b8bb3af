// The user service: log-ins at the service and the sessions they make. Each session keeps
// the user's record, this PC's registration for the user and the user's device list.
// Browser sessions live in a cache with a sliding 30-minute lifetime; this PC's own log-in
// (appSession) lives until the process ends.
//
// One account per PC: the first log-in that arrives from this PC itself while no session
// lives makes that user this PC's own user (set up in the device service); further log-ins
// of the same user add sessions; a log-in of another user is refused with "user conflict,
// already bind to other user" while a session of the first lives, or, for a log-in from
// the network, while this PC has an own user at all. A log-in from the network never makes
// its user this PC's own user.
//
// Session ids, transfer keys and device tokens are never logged. Safe from any task.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/services.h"
#include "base/time.h"
#include "message/user_records.h"

namespace larimo::user {

// Lifetime of a browser session after its last use.
inline constexpr Duration kSessionLifetime = std::chrono::minutes(30);
// Wait for the server tunnel after a log-in, in seconds.
inline constexpr int kServerPeerWaitSeconds = 5;
// Cache key of the stored log-in answer.
inline constexpr std::string_view kLoginAnswerKey = "_all/device/list";
// Session keys of this PC's own log-in, and of any live session.
inline constexpr std::string_view kAppSessionKey = "app-session";
inline constexpr std::string_view kAppAnyKey = "app-any";
// Bytes of a stored log-in answer read back at most.
inline constexpr size_t kMaxStoredAnswer = 4 * 1024 * 1024;

extern const Error ErrEmptyLoginInfo;   // "empty login info"
extern const Error ErrUserConflict;     // "user conflict, already bind to other user"
extern const Error ErrDeviceUserEmpty;  // "device user empty"
extern const Error ErrNotLogin;         // "not login"
extern const Error ErrDeviceListEmpty;  // "device list empty"

// Where a log-in came from: only kThisPC may make its user this PC's own user.
enum class Origin { kThisPC, kNetwork };

// True when `remoteAddr` ("ip:port", "[ip]:port" or a bare IP) is a loopback address of
// this PC; the address is parsed, never compared as text.
bool IsLoopbackAddr(std::string_view remoteAddr);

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
  Result<std::vector<api::UserDevicePtr>> GetDevices(std::string_view key) override;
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
  // Requires mu_ (read or write). Looks up and restarts the item's lifetime.
  SessionPtr cacheGet(const std::string& key);
  // Requires mu_. Live sessions of the cache, without restarting anything.
  std::vector<SessionPtr> cacheValues();
  Result<api::LoginResultPtr> userLogin(std::string key, bool app, Origin origin,
                                        const message::UserPhoneLoginResponse* answer);
  void storeAnswer(const std::string& uuid, const message::UserPhoneLoginResponse& answer);
  Result<message::UserPhoneLoginResponse> loadAnswer(const std::string& uuid);
  Result<api::LoginResultPtr> offlineSessionLogin(std::string_view uuid, std::string_view sessionId,
                                                  bool app, Origin origin);

  api::App* const app_;
  const Options opts_;
  // Guards appSession_, the session cache and the device lists of the sessions.
  std::shared_mutex mu_;
  SessionPtr appSession_;
  std::mutex cacheMu_;  // guards sessions_ (the cache guards its own items)
  std::map<std::string, Item, std::less<>> sessions_;
};

std::shared_ptr<userService> NewService(api::App* app, Options opts = {});

}  // namespace larimo::user
