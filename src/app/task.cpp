/*
 * Starts file and folder transfers from this device to another, receives those that other devices
 * push here, and answers the HTTP requests that list, watch and cancel them. Rsync finds the
 * destination device and hands each source to rsyncAny, which turns virtual paths into absolute
 * ones below their roots and adds a folder job, or runs a file job through runFileJob and its
 * retries. The transport class opens the stream to the far device, and rsyncRequestHandler serves
 * such a stream on the receiving side. The jobs themselves live in the shared task manager; the
 * HTTP handlers look them up there and show or cancel only those of the asking user.
 */
#include "app/task.h"

#include <algorithm>

#include "api/errors.h"
#include "api/virtual_path.h"
#include "app/app_log.h"
#include "app/forwardapi.h"
#include "base/select.h"
#include "fileserve/resp.h"
#include "lib/fs/basicfs.h"
#include "message/framing.h"
#include "message/link_records.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/server.h"
#include "quarnexrsync/task_manager.h"
#include "transport/udp_path.h"
#include "user/user.h"
#include "utils/file_icon.h"
#include "utils/real_path.h"

namespace larimo::app {

namespace {

// Gives the transfer engine its streams by way of the application's transport. The application is
// held weakly, so this object does not keep it alive.
class rsyncTransport final : public quarnexrsync::RsyncTransport {
 public:
  explicit rsyncTransport(std::weak_ptr<AppBase> app) : app_(std::move(app)) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, std::string_view userToken,
                                  std::string_view deviceId, int deviceType) override {
    auto app = app_.lock();
    auto transport = app ? app->GetTransport() : nullptr;
    // Starting from an error lets a vanished application and a missing transport take the same
    // path out. Past the check below, the stream is good only if app was there, so app can be used
    // without another test.
    Result<net::ConnPtr> stream = NewError("offline");
    if (transport) {
      stream =
          transport->OpenStream(ctx, userToken, deviceId,
                                static_cast<message::DeviceType>(deviceType), message::kAccessAll);
    }
    if (!stream) {
      AppLog().Warnln("rsyncTransport openstream failed, err=", stream.error(),
                      " deviceId=", deviceId, " deviceType=", deviceType);
      return stream.error();
    }
    // The opening message names the route on the far device and the user; rsyncRequestHandler
    // refuses a message whose FromUser is not the user of its link.
    message::Message msg;
    msg.RequestId = message::ProcessRequestId();
    msg.Path = "/rsync/request";
    msg.Action = "POST";
    msg.Version = app->GetVersion();
    msg.FromUser = std::string(userToken);
    // The deadline is meant for the opening message alone. It is replaced by a zero time before
    // the connection is handed out, since the transfer that follows may take far longer.
    net::ConnPtr conn = *stream;
    (void)conn->SetWriteDeadline(net::DeadlineIn(kRsyncRequestWriteTimeout));
    // The caller gets only the error, so the connection has to be closed here.
    if (Status st = message::PackConnMessage(*conn, msg); !st) {
      (void)conn->Close();
      AppLog().Warnln("rsyncTransport pack message failed, err=", st.error());
      return st.error();
    }
    (void)conn->SetWriteDeadline(MonoTime{});
    return conn;
  }

 private:
  std::weak_ptr<AppBase> app_;
};

// Allocated and never freed, so the reference stays valid even while other static objects are
// destroyed at exit.
const Error& ErrJobNotFound = *new Error(NewError("job not found"));

// Reads the body up to kMaxRouteBody and decodes it as a T. A failed read and a body that does not
// decode both come back as "param invalid" around the cause.
template <typename T>
Result<T> ReadRequest(http::Request& r) {
  auto body = ReadAll(*r.body, kMaxRouteBody);
  if (!body) return Wrap(body.error(), "param invalid");
  auto rec = models::ReadRecord<T>(*body);
  if (!rec) return Wrap(rec.error(), "param invalid");
  return rec;
}

// Both kinds of slash separate elements, and trailing ones are dropped first: "/a/b/" gives "b",
// while "/" gives an empty string, which Rsync then refuses as a name.
std::string LastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::shared_ptr<quarnexrsync::RsyncTaskManager>> Manager(Gateway& g) {
  auto mgr = g.services().tasks;
  if (!mgr) return api::ErrNotSupported;
  return mgr;
}

// The job of `key` when it belongs to `userKey`; another user's job is not found.
Result<message::RsyncJobInfo> UserJob(quarnexrsync::RsyncTaskManager& mgr,
                                      const std::string& userKey, const std::string& key) {
  LARIMO_ASSIGN_OR_RETURN(message::RsyncJobInfo job, mgr.GetJobByKey(key));
  if (job.UserToken != userKey) return NewError("not found job");
  return job;
}

// `path` is `root` or lies below it, by whole elements.
bool Within(const std::string& path, const std::string& root) {
  // The root "/" needs its own case: the general test wants a slash right after the root, and
  // "/home" has an 'h' there. That test is what keeps "/data/ab" out of "/data/a".
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// The root folder `name` of `roots` and the absolute path of `relative` below it, never
// outside it.
Result<std::pair<std::string, std::string>> UnderRoot(
    const std::map<std::string, std::optional<message::DeviceRoot>>& roots, std::string_view name,
    std::string_view relative) {
  auto it = roots.find(std::string(name));
  // An unknown name, an entry without a value and a root without a path all count as not found.
  if (it == roots.end() || !it->second || it->second->AbsPath.empty()) {
    return NewError("root path not found");
  }
  const std::string root = utils::RealPathNormalize(it->second->AbsPath, "");
  const std::string abs = utils::RealPathNormalize(root, relative);
  // The check is made on the joined and normalized path, so what counts is where the path ends up,
  // whatever `relative` contained. The root is returned too, because rsyncAny needs it to open the
  // root's file system.
  if (!Within(abs, root)) return api::ErrForbidden;
  return std::make_pair(root, abs);
}

bool IsSingleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

// Starts one job for each source. Without `wait` the result holds the keys by which the jobs can
// be followed; with `wait` the jobs have ended by the return and the list is empty.
Result<std::vector<models::FileJobKey>> AppBase::Rsync(const ContextPtr& ctx,
                                                       const api::RsyncRequest& req) {
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts dst, api::SplitDeviceRoot(req.destination));
  std::string sessionId = api::ContextText(ctx, api::kContextSessionId);
  // A call whose context carries no session acts under the application's own session.
  if (sessionId.empty()) sessionId = std::string(user::kAppSessionKey);
  message::UserDevice device;
  auto known = userService_ ? userService_->GetDevice(sessionId, dst.deviceId)
                            : Result<api::UserDevicePtr>(api::ErrNotSupported);
  // The user service's record comes first. The description in the context is used only when that
  // lookup fails, finds nothing or has no service to ask.
  if (known && *known) {
    device = **known;
  } else {
    const std::string described = api::ContextText(ctx, api::kContextTargetDevice);
    if (described.empty()) return NewError("target device not found");
    LARIMO_ASSIGN_OR_RETURN(device, message::DecodeTargetDevice(described));
  }
  // The roots in this record decide where the files land, so a record of some other device must
  // not be used.
  if (device.DeviceId != dst.deviceId) return NewError("target device not match");
  std::vector<models::FileJobKey> keys;
  // The first source that fails ends the loop with its error; jobs already started for earlier
  // sources are not taken back.
  for (const std::string& source : req.sources) {
    // The name given in the request counts only for a single source, since several sources would
    // all land on the same target.
    const std::string name = req.sources.size() == 1 && !req.singleFileName.empty()
                                 ? req.singleFileName
                                 : LastElement(source);
    // The target name is one path element: it never names a place elsewhere.
    if (!IsSingleElement(name)) return NewError("illegal name");
    const std::string target = utils::RealPathNormalize(dst.relative, name);
    LARIMO_ASSIGN_OR_RETURN(models::FileJobKey key,
                            rsyncAny(ctx, source, std::string(dst.deviceId), std::string(dst.root),
                                     target, req.action, req.userToken, device, req.wait));
    if (!req.wait) keys.push_back(std::move(key));
  }
  return keys;
}

// Builds and starts the job for one source. The context is not used, so cancelling it does not end
// a wait.
Result<models::FileJobKey> AppBase::rsyncAny(const ContextPtr&, const std::string& source,
                                             const std::string& destDevice,
                                             const std::string& destRoot, const std::string& target,
                                             const std::string& action,
                                             const std::string& userToken,
                                             const message::UserDevice& device, bool wait) {
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts src, api::SplitDeviceRoot(source));
  LARIMO_ASSIGN_OR_RETURN(auto explorer, deviceService_->GetExplorer(userToken));
  api::RootTablePtr mine = explorer->RootPaths();
  if (!mine) return NewError("root path not found");
  // Copied into a map with optional values, the form in which a device record holds its roots, so
  // that UnderRoot serves both sides.
  std::map<std::string, std::optional<message::DeviceRoot>> own(mine->begin(), mine->end());
  LARIMO_ASSIGN_OR_RETURN(auto from, UnderRoot(own, src.root, src.relative));
  LARIMO_ASSIGN_OR_RETURN(auto to, UnderRoot(device.RootPaths, destRoot, target));
  const std::string& absSource = from.second;
  const std::string& absDest = to.second;

  message::JobInfo info;
  // The key joins the destination device and root with the source's relative path; the target
  // folder has no part in it. Device "B", root "abs" and relative path "/x/y" give
  // "rsync:/B/abs/x/y".
  info.Key = "rsync:/" + destDevice + "/" + destRoot + std::string(src.relative);
  info.FromRelPath = utils::RealPathNormalize("/" + std::string(src.root), src.relative);
  info.ToRelPath = target;
  info.BasicInfo = std::make_shared<message::JobBasicInfo>();
  info.BasicInfo->FromDevice = std::string(src.deviceId);
  info.BasicInfo->ToDevice = destDevice;
  info.BasicInfo->UserToken = userToken;
  info.BasicInfo->FromDeviceType = static_cast<int32_t>(deviceType_);
  info.BasicInfo->ToDeviceType = device.DeviceType;

  // Examined on the root's own file system, which refuses links that lead out of it.
  const std::string rel = absSource == from.first
                              ? "."
                              : absSource.substr(from.first == "/" ? 1 : from.first.size() + 1);
  // The file system wants a path relative to its root. With root "/data", "/data/a/b" becomes
  // "a/b"; with root "/" only the leading slash is cut; the root itself is ".".
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr st, fs::NewBasicFilesystem(from.first)->Stat(rel));
  if (st->IsSymlink()) return NewError("not support symlink for rsync");
  models::FileJobKey key;
  key.DeviceID = std::string(src.deviceId);
  key.JobKey = info.Key;
  if (st->IsDir()) {
    auto job = std::make_shared<quarnexrsync::RsyncDirJob>(absSource, absDest, action, info);
    // A folder job is added before this call returns, so a refusal by the manager reaches the
    // caller even without `wait`. Unlike a file job, it is not retried here.
    LARIMO_RETURN_IF_ERROR(rsyncTaskManager_->AddJob(job));
    if (wait) {
      job->Closed().Wait();
      if (Error e = job->Err()) return e;
    }
    return key;
  }
  if (wait) {
    LARIMO_RETURN_IF_ERROR(runFileJob(absSource, absDest, action, info));
    return key;
  }
  auto self = weak_from_this();
  // The lambda holds its own copies of the paths, which are references to locals here. The
  // application is held weakly: if it is gone when the task starts, nothing runs; otherwise the
  // lock keeps it alive until the job ends. Errors of this run reach only the log.
  spawn("app.rsyncFileJob", [self, absSource, absDest, action, info] {
    if (auto a = self.lock()) (void)a->runFileJob(absSource, absDest, action, info);
  });
  return key;
}

// Runs one file job to its end and tries again after a network error, up to three times in all. It
// blocks the calling task, pauses included.
Status AppBase::runFileJob(const std::string& source, const std::string& dest,
                           const std::string& action, const message::JobInfo& info) {
  constexpr int kTries = 3;
  Error err;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) {
      bool died = false;
      // Waits for the pause or for the application's end, whichever comes first, so shutdown is
      // not held up by a retry. In that case "die" replaces the network error of the last try.
      Select().After(opts_.rsyncRetryPause, nullptr).On(*dieCh_, [&] { died = true; }).Run();
      if (died) {
        err = NewError("die");
        break;
      }
    }
    // Each try needs a new job object, because the previous one has already closed.
    auto job = quarnexrsync::NewRsyncFileJob(source, dest, action, info);
    // A job the manager does not accept is not tried again.
    if (Status st = rsyncTaskManager_->AddJob(job); !st) {
      err = st.error();
      break;
    }
    job->Closed().Wait();
    err = job->Err();
    // Success and errors other than a network failure end the loop. After three network failures,
    // with two pauses between them, the last error is returned.
    if (!err || !Is(err, quarnexrsync::ErrNetwork)) break;
  }
  if (err) AppLog().Debugln("fileJob err=", err);
  return err;
}

std::shared_ptr<quarnexrsync::RsyncTransport> NewRsyncTransport(std::weak_ptr<AppBase> app) {
  return std::make_shared<rsyncTransport>(std::move(app));
}

// Serves one incoming transfer stream on the calling task. The connection is closed on every path,
// so the caller must not go on using it.
Status rsyncRequestHandler(AppBase& app, const ContextPtr& ctx, const message::Message& msg,
                           const net::ConnPtr& conn) {
  // The link was keyed with its user's transfer key: that user alone may push files here.
  std::optional<std::string> linkUser = ctx ? transport::LinkUser(ctx) : std::nullopt;
  if (!linkUser || linkUser->empty() || msg.FromUser != *linkUser) {
    (void)conn->Close();
    return api::ErrForbidden;
  }
  quarnexrsync::LinkUser user;
  user.userToken = *linkUser;
  // Collects the absolute roots this user has on this device for the server side of the transfer.
  // A missing explorer or root table is not an error here; the list then stays empty.
  if (auto explorer = app.GetDeviceService()->GetExplorer(*linkUser)) {
    if (api::RootTablePtr roots = (*explorer)->RootPaths()) {
      for (const auto& [name, root] : *roots) {
        if (!root.AbsPath.empty()) user.rootPaths.push_back(root.AbsPath);
      }
    }
  }
  utils::Md5 hasher;
  Status st =
      quarnexrsync::RsyncServerConn(ctx, conn, hasher, app.GetRsyncTaskManager().get(), user);
  (void)conn->Close();
  return st;
}

models::TaskInfo jobToTask(const message::RsyncJobInfo& j) {
  models::TaskInfo t;
  t.Action = j.CopySubAction;
  t.DownloadSpeed = j.DownloadSpeed;
  t.UploadSpeed = j.UploadSpeed;
  t.Progress = j.Progress;
  // One figure for both directions: the faster of the two.
  t.Speed = std::max(j.DownloadSpeed, j.UploadSpeed);
  t.Err = j.Err;
  t.FromAbsPath = j.FromAbsPath;
  t.FromDevice = j.FromDevice;
  t.FromDeviceName = j.FromDeviceName;
  t.FromRelPath = j.FromRelPath;
  t.ToAbsPath = j.ToAbsPath;
  t.ToDevice = j.ToDevice;
  t.ToDeviceName = j.ToDeviceName;
  t.ToRelPath = j.ToRelPath;
  t.IsDir = j.IsDir;
  t.Key = j.Key;
  t.IconType = utils::GetFileIcon(j.FromRelPath, j.IsDir);
  // The shown name comes from the source path, so it stays the source's name even when the target
  // was given another one.
  t.FileName_ = LastElement(j.FromRelPath);
  t.FileSize_ = std::to_string(j.TotalSize);
  return t;
}

models::RefList<models::TaskInfo> jobToTasks(const std::vector<message::RsyncJobInfo>& jobs) {
  // No jobs give an absent list, not an empty one.
  if (jobs.empty()) return std::nullopt;
  std::vector<std::shared_ptr<models::TaskInfo>> out;
  for (const auto& j : jobs) out.push_back(std::make_shared<models::TaskInfo>(jobToTask(j)));
  return out;
}

// Cancels one job by its key. Whatever makes the lookup fail, the answer is ErrJobNotFound, so
// another user's job looks the same as one that does not exist.
Outcome taskCancel(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                   const http::Params&) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadRequest<models::TaskCancelRequest>(r));
  LARIMO_ASSIGN_OR_RETURN(auto mgr, Manager(g));
  // Only the session user's own jobs can be cancelled.
  if (!UserJob(*mgr, who.userKey, req.JobKey)) return ErrJobNotFound;
  LARIMO_RETURN_IF_ERROR(mgr->CancelJob(req.JobKey));
  fileserve::RespSuccess(w);
  return Ok();
}

// Sums up the jobs the request names: their entries, a title, an error text, the average progress
// and the total speed. Keys that are not found are left out, and the request fails only when none
// is left.
Outcome taskStatus(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                   const http::Params&) {
  constexpr size_t kTitleBytes = 50;
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadRequest<models::TaskStatusRequest>(r));
  LARIMO_ASSIGN_OR_RETURN(auto mgr, Manager(g));
  std::vector<message::RsyncJobInfo> found;
  Error firstErr;
  int64_t progressSum = 0, speedSum = 0;
  std::string title;
  // A request without a job list is treated like an empty one and ends in "empty jobs".
  for (const std::string& key : req.Jobs ? *req.Jobs : std::vector<std::string>{}) {
    auto job = UserJob(*mgr, who.userKey, key);
    if (!job) {
      if (!firstErr) firstErr = job.error();
      continue;
    }
    progressSum += job->Progress;
    speedSum += std::max(job->DownloadSpeed, job->UploadSpeed);
    // Only jobs still under way add their names. The limit is in bytes and is tested before
    // adding, so the title can pass it by one name: at 45 bytes, a name of 20 and its comma still
    // go in, making 66.
    if (job->Progress < 100 && job->Err.empty() && title.size() < kTitleBytes) {
      title += LastElement(job->FromRelPath) + ",";
    }
    found.push_back(std::move(*job));
  }
  if (found.empty()) return firstErr ? firstErr : NewError("empty jobs");
  std::string errText;
  // A single job gives its plain name, without the comma, and its own error.
  if (found.size() == 1) {
    title = LastElement(found[0].FromRelPath);
    errText = found[0].Err;
  } else if (title.empty()) {
    // Reached when none of several jobs is still under way: the title then takes names from all of
    // them, and the first error found is reported. While one is still running, the error text
    // stays empty and failures show only in the entries.
    for (const auto& j : found) {
      if (errText.empty()) errText = j.Err;
      if (title.size() < kTitleBytes) title += LastElement(j.FromRelPath) + ",";
      if (title.size() >= kTitleBytes && !errText.empty()) break;
    }
  }
  // A title that reached the limit may not name every job, so it ends with the words for "and
  // other files".
  if (found.size() > 1 && title.size() >= kTitleBytes) title += " 等文件";
  models::TaskStatusResponse resp;
  resp.result = std::make_shared<models::TaskStatusResponseResult>();
  resp.result->Entries = jobToTasks(found);
  resp.result->Err = errText;
  resp.result->Title = title;
  // The integer average over the jobs found, which are at least one here: 100, 50 and 25 give 175
  // / 3 = 58.
  resp.result->TotalProgress = progressSum / static_cast<int64_t>(found.size());
  // Adds up the faster direction of each job, so download speeds are counted in this field too.
  resp.result->TotalUploadSpeed = speedSum;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

// Sorts the user's running jobs into three groups as seen from the asking device and returns the
// group named in the route.
Outcome taskListByType(const Identity& who, Gateway& g, http::ResponseWriter& w, http::Request& r,
                       const http::Params& ps) {
  const std::string requester = r.header.Get("REQUESTDEVICE");
  const std::string deviceId = r.QueryFirst("deviceId");
  // Without the header the asking device is unknown, which is accepted only when the query names
  // this device.
  if (requester.empty() && deviceId != g.services().deviceId) {
    return NewError("request device not found");
  }
  LARIMO_ASSIGN_OR_RETURN(auto mgr, Manager(g));
  LARIMO_ASSIGN_OR_RETURN(message::RsyncJobResult all, mgr->RunningJobs());
  std::vector<message::RsyncJobInfo> upload, download, device;
  for (auto& j : all.Result) {
    if (j.UserToken != who.userKey) continue;
    if (!requester.empty()) {
      // With requester P and deviceId D, a job from P to D is an upload, one from D to P a
      // download, and any other, such as D to E, goes under "device".
      if (j.FromDevice == requester && j.ToDevice == deviceId) {
        upload.push_back(std::move(j));
      } else if (j.FromDevice == deviceId && j.ToDevice == requester) {
        download.push_back(std::move(j));
      } else {
        device.push_back(std::move(j));
      }
    } else if (j.FromDevice == deviceId) {
      // Without a requester only D counts: D to E is an upload, E to D a download, and E to F goes
      // under "device". The source is tested first, so a job from D to D is an upload.
      upload.push_back(std::move(j));
    } else if (j.ToDevice == deviceId) {
      download.push_back(std::move(j));
    } else {
      device.push_back(std::move(j));
    }
  }
  const std::string type = ps.ByName("taskType");
  // Points into one of the local groups above, which outlive its use; the entries are copied out
  // before the answer is written.
  const std::vector<message::RsyncJobInfo>* list = nullptr;
  if (type == "device") {
    list = &device;
  } else if (type == "upload") {
    list = &upload;
  } else if (type == "download") {
    list = &download;
  } else {
    return NewError("task type error");
  }
  models::TaskListResponse resp;
  resp.result = std::make_shared<models::TaskListResponseResult>();
  resp.result->Entries = jobToTasks(*list);
  fileserve::RespJson(200, resp, w);
  return Ok();
}

}  // namespace larimo::app
