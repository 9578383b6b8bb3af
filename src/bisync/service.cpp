/*
 * Creates, lists and controls folder sync sessions for users, and serves the beta side when
 * another device asks for it. ServiceInit must run first, as it registers the handlers that reach
 * local and remote endpoints. For a beta on another device, CreateSession packs a JSON host record
 * into the URL's hostname, and the protocol handler unpacks it to open the stream. HandleStream
 * reads such a record on the serving device and checks it against the link's user before serving.
 * A label derived from the user key ties a session to its creator.
 */
#include "bisync/service.h"

#include <google/protobuf/text_format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "lib/logger/logger.h"
#include "message/user_records.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/endpoint/local/endpoint.h"
#include "ostrel/pkg/session/endpoint/remote/remote.h"
#include "ostrel/pkg/session/protocol.h"
#include "rsync/receive.pb.h"
#include "transport/udp_path.h"
#include "utils/real_path.h"

namespace larimo::bisync {

namespace {

namespace session = ostrel::session;
namespace url = ostrel::url;
namespace stdfs = std::filesystem;

// Key in a message's Extra under which HandleStream expects the JSON host record.
constexpr const char* kHostExtra = "bisynchost";

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("bisync", "two-way sync sessions");
  return l;
}

std::string Slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool WithinByText(const std::string& folder, const std::string& root) {
  // The root "/" needs its own case, because the separator test below would look at index 1 of
  // "/a" and find a letter.
  if (root == "/") return true;
  if (folder == root) return true;
  // The separator test keeps siblings apart: for root "/data/a", the folder "/data/ab" has 'b' at
  // index 7 and fails, while "/data/a/b" has '/' there and passes.
  return folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 &&
         folder[root.size()] == '/';
}

// The path with symbolic links resolved on the part of it that exists.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  stdfs::path p = stdfs::weakly_canonical(path, ec);
  if (ec) return utils::RealPathNormalize("", path);
  return utils::RealPathNormalize("", p.string());
}

// The last element of a folder path of this PC.
std::string LastElement(std::string_view path) {
  std::string p = Slashes(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  // "C:\docs\" gives "docs". The path "/" gives an empty name, which JoinSlash then treats as
  // nothing to add.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string JoinSlash(std::string_view left, std::string_view right) {
  std::string out = Slashes(left);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Trailing slashes are gone from out by now, so a left of "/" leaves it empty and is returned as
  // it came. With a right of "docs", "/" gives "/docs", "sync/" gives "sync/docs" and an empty
  // left gives just "docs".
  if (right.empty()) return out.empty() ? std::string(left) : out;
  if (out.empty() && left.empty()) return std::string(right);
  return out + "/" + std::string(right);
}

bool PathsConflict(std::string_view a, std::string_view b) {
  std::string x = Slashes(a), y = Slashes(b);
  return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
}

Result<message::BisyncHostEncoder> ParseHost(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return value.error();
  message::BisyncHostEncoder host;
  LARIMO_RETURN_IF_ERROR(host.ReadJSON(*value));
  return host;
}

// Inverse of ParseHost. The text serves as the hostname of a Netpipe URL, so the record is stored
// with the session and is there again at each dial.
std::string HostText(const message::BisyncHostEncoder& host) {
  std::string out;
  json::Writer w(&out);
  host.WriteJSON(w);
  return out;
}

std::string StagingText(const ostrel::rsync::ReceiverStatus& status) {
  ::rsync::ReceiverStatus message;
  message.set_path(status.path);
  message.set_received(status.received);
  message.set_total(status.total);
  google::protobuf::TextFormat::Printer printer;
  // Single-line output leaves a space after the last field, which the loop below strips.
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(message, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The root of `user`'s roots on this device named `name`, by absolute path.
Result<std::string> UserRoot(api::DeviceService& devices, std::string_view userKey,
                             std::string_view name) {
  LARIMO_ASSIGN_OR_RETURN(auto explorer, devices.GetExplorer(userKey));
  api::RootTablePtr roots = explorer->RootPaths();
  if (!roots) return NewError("root not found");
  auto it = roots->find(std::string(name));
  // A root without an absolute path counts as missing; used further, it would leave nothing to
  // confine a folder to.
  if (it == roots->end() || it->second.AbsPath.empty()) return NewError("root not found");
  return it->second.AbsPath;
}

// State of the module: set once by ServiceInit.
std::atomic<bool> initialised{false};

// Reaches the beta side of a Netpipe URL through a device stream of the application.
class protocolHandler final : public session::ProtocolHandler {
 public:
  explicit protocolHandler(std::shared_ptr<api::BisyncApp> app) : app_(std::move(app)) {}
  Result<std::shared_ptr<session::Endpoint>> Dial(const url::URL& u, std::string_view,
                                                  std::string_view sessionId,
                                                  session::Version version,
                                                  const session::Configuration& configuration,
                                                  bool alpha) override {
    // ServiceInit registers this handler for the Netpipe protocol alone, so another protocol here
    // means a wrong registration and not bad input.
    if (u.protocol() != url::kProtocolNetpipe) {
      Fatal("non-netpipe URL dispatched to netpipe protocol handler");
    }
    LARIMO_ASSIGN_OR_RETURN(auto host, ParseHost(u.hostname()));
    // Dial is given no context of its own, so the stream is opened under the background one.
    LARIMO_ASSIGN_OR_RETURN(net::ConnPtr stream, app_->OpenStream(Context::Background(), host));
    auto endpoint = session::remote::NewEndpointClient(stream, u.path(), sessionId, version,
                                                       configuration, alpha);
    if (!endpoint) return Wrap(endpoint.error(), "unable to create in-memory endpoint client");
    return *endpoint;
  }

 private:
  std::shared_ptr<api::BisyncApp> app_;
};

}  // namespace

std::string CreatorLabel(std::string_view userKey) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(userKey.data()), userKey.size(), md);
  std::string out;
  // Takes the first 16 of the digest's 32 bytes, two hex digits each, for a 32-character label.
  // Sessions keep the label they were created with, so a change to this format would stop them
  // from matching their users.
  for (int i = 0; i < 16; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Decides by text first, then again with symbolic links resolved: a link inside the root that
// points elsewhere passes the first test and fails the second. The root is resolved as well, since
// it may itself lie behind a link and would then no longer match the resolved folder. An empty
// normalized path is refused.
bool FolderInRoot(std::string_view folder, std::string_view root) {
  const std::string r = utils::RealPathNormalize("", Slashes(root));
  if (r == "/") return true;
  const std::string f = utils::RealPathNormalize("", Slashes(folder));
  if (r.empty() || f.empty() || !WithinByText(f, r)) return false;
  return WithinByText(Resolved(f), Resolved(r));
}

void ServiceInit(const std::string& dataDir, std::shared_ptr<api::BisyncApp> app) {
  // The exchange lets one call through; a later call returns at once and its arguments go unused.
  if (initialised.exchange(true)) return;
  ostrel::filesystem::SetHomeDirectory(dataDir);
  session::local::RegisterProtocolHandler();
  session::RegisterProtocolHandler(url::kProtocolNetpipe,
                                   std::make_shared<protocolHandler>(std::move(app)));
}

Result<std::shared_ptr<BisyncService>> NewBisyncService(
    std::shared_ptr<api::BisyncApp> app, std::shared_ptr<api::DeviceService> devices) {
  // Without ServiceInit the manager would start with no home directory set and no protocol
  // handlers registered.
  if (!initialised.load()) return NewError("not service init");
  LARIMO_ASSIGN_OR_RETURN(auto manager, session::NewManager());
  return std::make_shared<BisyncService>(std::move(app), std::move(devices), std::move(manager));
}

BisyncService::BisyncService(std::shared_ptr<api::BisyncApp> app,
                             std::shared_ptr<api::DeviceService> devices,
                             std::unique_ptr<session::Manager> manager)
    : app_(std::move(app)), devices_(std::move(devices)), manager_(std::move(manager)) {
  // Starting settings for each new session. CreateSession works on a copy and replaces the
  // synchronization mode, while the other modes and the ignore patterns stay as set here.
  defaultConfig_.set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe);
  defaultConfig_.set_ignorevcsmode(sync_pb::IgnoreVCSModeIgnore);
  defaultConfig_.set_symlinkmode(sync_pb::SymlinkModeIgnore);
  for (const char* ignore : {".ops", ".syn", "~$*"}) defaultConfig_.add_ignores(ignore);
}

std::vector<message::BisyncHostEncoder> BisyncService::AllRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<message::BisyncHostEncoder> out;
  out.reserve(requests_.size());
  // Copies the records under the lock, so the caller can read the result while streams come and
  // go.
  for (const auto& r : requests_) out.push_back(*r);
  return out;
}

// Works out the beta folder, refuses it if it clashes with a listed session, then builds both URLs
// and hands them to the manager. Alpha is the folder on this device; beta may be on this device or
// on another one.
Result<std::string> BisyncService::CreateSession(const ContextPtr&, const CreateRequest& req) {
  const std::string thisDevice = app_->DeviceId();
  const bool localBeta = req.targetDeviceId == thisDevice;
  url::URL alpha;
  alpha.set_protocol(url::kProtocolLocal);
  alpha.set_path(req.localAbsPath);
  // The synced folder keeps its own name under the target: localAbsPath "/home/docs" with
  // targetPath "backup" gives "backup/docs".
  const std::string toLeft = JoinSlash(req.targetPath, LastElement(req.localAbsPath));

  // A folder of this PC comes from the asking user's roots; the device list speaks only
  // for other devices.
  std::string rootPath;
  if (localBeta) {
    LARIMO_ASSIGN_OR_RETURN(rootPath, UserRoot(*devices_, req.userToken, req.targetRoot));
  } else {
    if (!req.targetDevice) return NewError("root not found");
    auto it = req.targetDevice->RootPaths.find(req.targetRoot);
    if (it == req.targetDevice->RootPaths.end() || !it->second) {
      return NewError("root not found");
    }
    rootPath = it->second->AbsPath;
  }
  const std::string betaPath = utils::RealPathNormalize(rootPath, toLeft);
  // Applies to a beta on this device. For another device the path can't be resolved from here, and
  // HandleStream makes the same test on the serving side.
  if (localBeta && !FolderInRoot(betaPath, rootPath)) return NewError("root not found");

  // Held from the conflict check through Create, so that two requests for the same folder can't
  // both pass the check. list takes mu_ while this lock is held, so code that holds mu_ must not
  // wait for createMu_.
  std::lock_guard<std::mutex> lock(createMu_);
  // The empty user key turns off the filter by creator, so a clash with another user's session is
  // found too.
  if (auto all = list("", 0, {}); all) {
    for (const auto& s : all->sessions) {
      // An empty path is a prefix of every path and would clash with everything, so entries
      // without one are passed over, here and in the target test below.
      if (s.LocalID == thisDevice && !s.LocalPath.empty() &&
          PathsConflict(s.LocalPath, req.localAbsPath)) {
        return NewError("conflict with local path=" + s.LocalPath);
      }
      if (s.TargetID == req.targetDeviceId && !s.TargetAbsPath.empty() &&
          PathsConflict(s.TargetAbsPath, betaPath)) {
        return NewError("conflict with target path=" + s.TargetAbsPath);
      }
    }
  }

  url::URL beta;
  beta.set_path(betaPath);
  if (localBeta) {
    beta.set_protocol(url::kProtocolLocal);
  } else {
    message::BisyncHostEncoder host;
    host.UserToken = req.userToken;
    host.FromDevice = thisDevice;
    host.FromAbsPath = req.localAbsPath;
    host.ToDevice = req.targetDeviceId;
    // Root name and relative path travel in place of the absolute path, because the serving device
    // looks the root up in its own table for that user.
    host.ToRoot = req.targetRoot;
    host.ToLeft = toLeft;
    host.DeviceType = static_cast<message::DeviceType>(req.targetDevice->DeviceType);
    host.SyncMode = req.syncMode;
    beta.set_protocol(url::kProtocolNetpipe);
    beta.set_hostname(HostText(host));
  }

  session::Configuration config = defaultConfig_;
  // Request value 2 means two-way and 1 means one-way from alpha to beta; list reports sessions
  // with the same two numbers.
  switch (req.syncMode) {
    case 2:
      config.set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe);
      break;
    case 1:
      config.set_synchronizationmode(sync_pb::SynchronizationModeOneWaySafe);
      break;
    default:
      config.set_synchronizationmode(sync_pb::SynchronizationModeDefault);
  }
  return manager_->Create(alpha, beta, config, {}, {},
                          {{kCreatorLabel, CreatorLabel(req.userToken)}}, "");
}

// Joins the manager's sessions with the requests this device is serving. An empty userKey means no
// filter by user, which CreateSession relies on; LocalSessions refuses an empty key before it gets
// here.
Result<api::BisyncService::SessionList> BisyncService::list(std::string_view userKey,
                                                            uint64_t previous,
                                                            const std::vector<std::string>& ids) {
  session::Selection selection;
  if (ids.empty()) {
    selection.set_all(true);
  } else {
    for (const auto& id : ids) selection.add_specifications(id);
  }
  LARIMO_ASSIGN_OR_RETURN(auto listed, manager_->List(selection, previous));
  const std::string thisDevice = app_->DeviceId();
  const std::string mine = userKey.empty() ? std::string() : CreatorLabel(userKey);
  SessionList out;
  out.stateIndex = listed.first;
  for (const session::State& state : listed.second) {
    const session::Session& s = *state.session;
    auto creator = s.labels().find(kCreatorLabel);
    if (!mine.empty() && creator != s.labels().end() && creator->second != mine) continue;
    models::BisyncSession r;
    r.LocalID = thisDevice;
    r.LocalPath = s.alpha().path();
    r.SessionID = s.identifier();
    r.Status_ =
        models::SessionStatusText(session::String(state.status), state.stagingStatus != nullptr,
                                  state.stagingStatus ? state.stagingStatus->received : 0,
                                  state.stagingStatus ? state.stagingStatus->total : 0);
    r.AlphaConnected = state.alphaConnected;
    r.BetaConnected = state.betaConnected;
    r.LastError = state.lastError;
    r.TargetAbsPath = s.beta().path();
    r.SyncMode =
        s.configuration().synchronizationmode() == sync_pb::SynchronizationModeOneWaySafe ? 1 : 2;
    if (state.stagingStatus) r.StagingStatus = StagingText(*state.stagingStatus);
    if (s.beta().protocol() == url::kProtocolNetpipe) {
      auto host = ParseHost(s.beta().hostname());
      if (host) {
        r.TargetID = host->ToDevice;
        r.TargetPath = utils::RealPathNormalize(host->ToRoot, host->ToLeft);
      } else {
        // An unreadable record does not hide the session: it stays listed without a target, and
        // the parse error takes the place of the manager's last error.
        r.LastError = host.error().message();
      }
    } else {
      // Both sides are on this device and there is no host record, so TargetPath stays unset and
      // TargetAbsPath alone tells the place.
      r.TargetID = thisDevice;
    }
    out.sessions.push_back(std::move(r));
  }
  // Served requests have no session identifier here, so they can't match a list of ids and appear
  // only when none is given.
  if (ids.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& req : requests_) {
      // Requests keep the user token itself, so it is compared directly and not through the
      // creator label.
      if (!userKey.empty() && req->UserToken != userKey) continue;
      models::BisyncSession r;
      r.LocalID = thisDevice;
      r.LocalPath = req->FromAbsPath;
      r.TargetID = req->ToDevice;
      r.TargetPath = utils::RealPathNormalize(req->ToRoot, req->ToLeft);
      r.SyncMode = req->SyncMode;
      out.sessions.push_back(std::move(r));
    }
  }
  return out;
}

Result<api::BisyncService::SessionList> BisyncService::LocalSessions(
    std::string_view userKey, uint64_t previous, const std::vector<std::string>& ids) {
  if (userKey.empty()) return NewError("forbidden");
  return list(userKey, previous, ids);
}

// Turns an id from the caller into a selection of exact identifiers. The sessions are looked up
// and their creators compared first, so the action that follows touches just the sessions checked
// here.
Result<session::Selection> BisyncService::own(std::string_view userKey, std::string_view id) {
  if (userKey.empty()) return NewError("forbidden");
  session::Selection named;
  named.add_specifications(std::string(id));
  LARIMO_ASSIGN_OR_RETURN(auto listed, manager_->List(named, 0));
  const std::string mine = CreatorLabel(userKey);
  session::Selection exact;
  for (const session::State& state : listed.second) {
    auto creator = state.session->labels().find(kCreatorLabel);
    if (creator != state.session->labels().end() && creator->second != mine) {
      // One session with another creator's label fails the whole call, and the message reads like
      // a failed lookup.
      return Wrap(NewError("no session of this user matches"),
                  "unable to locate requested sessions");
    }
    exact.add_specifications(state.session->identifier());
  }
  return exact;
}

// Like pause, resume and terminate below, goes through own before the manager is asked to act; a
// new control needs the same step.
Status BisyncService::SessionFlush(std::string_view userKey, std::string_view id) {
  LARIMO_ASSIGN_OR_RETURN(auto selection, own(userKey, id));
  return manager_->Flush(selection, "", true, Context::Background());
}

Status BisyncService::SessionPause(std::string_view userKey, std::string_view id) {
  LARIMO_ASSIGN_OR_RETURN(auto selection, own(userKey, id));
  return manager_->Pause(selection, "");
}

Status BisyncService::SessionResume(std::string_view userKey, std::string_view id) {
  LARIMO_ASSIGN_OR_RETURN(auto selection, own(userKey, id));
  return manager_->Resume(selection, "");
}

Status BisyncService::SessionTerminate(std::string_view userKey, std::string_view id) {
  LARIMO_ASSIGN_OR_RETURN(auto selection, own(userKey, id));
  return manager_->Terminate(selection, "");
}

// Serves the beta side of a session that another device started. The checks run from the record to
// the user to the folder, and the request is listed only once all of them have passed.
Status BisyncService::HandleStream(const ContextPtr& ctx, const message::Message& msg,
                                   net::ConnPtr conn, const msgrouter::Params&) {
  auto extra = msg.Extra.find(kHostExtra);
  if (extra == msg.Extra.end()) return NewError("bisync request without its record");
  LARIMO_ASSIGN_OR_RETURN(auto host, ParseHost(extra->second));

  // Only the user the link admitted, asking for itself.
  std::optional<std::string> linkUser = transport::LinkUser(ctx);
  if (!linkUser || linkUser->empty()) return NewError("bisync request without a link user");
  // The message and the record each name a user, and both must equal the one the link was admitted
  // for; the code below then uses the link's user for lookups.
  if (msg.FromUser != *linkUser || host.UserToken != *linkUser) {
    return NewError("bisync request for another user");
  }
  LARIMO_RETURN_IF_ERROR(devices_->GetDeviceUser(*linkUser));
  LARIMO_ASSIGN_OR_RETURN(std::string rootPath, UserRoot(*devices_, *linkUser, host.ToRoot));
  const std::string folder = utils::RealPathNormalize(rootPath, host.ToLeft);
  if (!FolderInRoot(folder, rootPath)) return NewError("bisync folder outside the user's root");

  // Shared so that its address can identify this request later: two streams may carry equal
  // records, and each must remove its own.
  auto record = std::make_shared<const message::BisyncHostEncoder>(host);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(record);
  }
  // Captures copies of both paths, so the validator does not depend on this function's local
  // variables.
  auto validator = [folder, rootPath](std::string_view root, std::string_view, session::Version,
                                      const session::Configuration&, bool alpha) -> Status {
    // CreateSession puts alpha on the device that starts the session, so a peer has no cause to
    // ask for that side here.
    if (alpha) return NewError("alpha side may not be served");
    if (root != folder && !FolderInRoot(root, rootPath)) {
      return NewError("root outside the requested folder");
    }
    return Ok();
  };
  // The request stays listed until this call returns. A new early return between adding the record
  // and removing it would leave a finished request in the list.
  Error why = session::remote::ServeEndpoint(
      conn, {session::remote::WithConnectionValidator(std::move(validator))});
  Log().Debugln("bisync stream ended: ", why);
  removeRequest(record.get());
  return why;
}

void BisyncService::removeRequest(const message::BisyncHostEncoder* request) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (requests_[i].get() != request) continue;
    // Fills the gap with the last element in place of shifting the rest, so the list keeps no
    // order. If the match is itself last, it is moved onto itself and then popped.
    requests_[i] = std::move(requests_.back());
    requests_.pop_back();
    return;
  }
}

}  // namespace larimo::bisync
