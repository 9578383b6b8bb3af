#include "app/task.h"

#include <algorithm>

#include "app/forwardapi.h"
#include "fileserve/resp.h"
#include "quarnexrsync/task_manager.h"
#include "utils/file_icon.h"

namespace larimo::app {

const logger::Logger& AppLog();

namespace {

class rsyncTransport final : public quarnexrsync::RsyncTransport {
 public:
  explicit rsyncTransport(std::weak_ptr<AppBase> app) : app_(std::move(app)) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr&, std::string_view, std::string_view deviceId,
                                  int deviceType) override {
    auto app = app_.lock();
    // Streams to other devices come from the transport; until the application object has
    // one that opens them, every transfer ends as a network error.
    const Error err = app && app->GetTransport() ? api::ErrNotSupported : NewError("offline");
    AppLog().Warnln("rsyncTransport openstream failed, err=", err, " deviceId=", deviceId,
                    " deviceType=", deviceType);
    return err;
  }

 private:
  std::weak_ptr<AppBase> app_;
};

const Error ErrJobNotFound = NewError("job not found");

template <typename T>
Result<T> ReadRequest(http::Request& r) {
  auto body = ReadAll(*r.body, kMaxRouteBody);
  if (!body) return Wrap(body.error(), "param invalid");
  auto rec = models::ReadRecord<T>(*body);
  if (!rec) return Wrap(rec.error(), "param invalid");
  return rec;
}

std::string LastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::shared_ptr<quarnexrsync::RsyncTaskManager>> Manager(AppBase& app) {
  auto mgr = app.GetRsyncTaskManager();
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

}  // namespace

std::shared_ptr<quarnexrsync::RsyncTransport> NewRsyncTransport(std::weak_ptr<AppBase> app) {
  return std::make_shared<rsyncTransport>(std::move(app));
}

models::TaskInfo jobToTask(const message::RsyncJobInfo& j) {
  models::TaskInfo t;
  t.Action = j.CopySubAction;
  t.DownloadSpeed = j.DownloadSpeed;
  t.UploadSpeed = j.UploadSpeed;
  t.Progress = j.Progress;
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
  t.FileName_ = LastElement(j.FromRelPath);
  t.FileSize_ = std::to_string(j.TotalSize);
  return t;
}

models::RefList<models::TaskInfo> jobToTasks(const std::vector<message::RsyncJobInfo>& jobs) {
  if (jobs.empty()) return std::nullopt;
  std::vector<std::shared_ptr<models::TaskInfo>> out;
  for (const auto& j : jobs) out.push_back(std::make_shared<models::TaskInfo>(jobToTask(j)));
  return out;
}

Status taskCancel(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                  const http::Params&, AppBase& app) {
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadRequest<models::TaskCancelRequest>(r));
  LARIMO_ASSIGN_OR_RETURN(auto mgr, Manager(app));
  // Only the session user's own jobs can be cancelled.
  if (!UserJob(*mgr, userKey, req.JobKey)) return ErrJobNotFound;
  LARIMO_RETURN_IF_ERROR(mgr->CancelJob(req.JobKey));
  fileserve::RespSuccess(w);
  return Ok();
}

Status taskStatus(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                  const http::Params&, AppBase& app) {
  constexpr size_t kTitleBytes = 50;
  LARIMO_ASSIGN_OR_RETURN(auto req, ReadRequest<models::TaskStatusRequest>(r));
  LARIMO_ASSIGN_OR_RETURN(auto mgr, Manager(app));
  std::vector<message::RsyncJobInfo> found;
  Error firstErr;
  int64_t progressSum = 0, speedSum = 0;
  std::string title;
  for (const std::string& key : req.Jobs ? *req.Jobs : std::vector<std::string>{}) {
    auto job = UserJob(*mgr, userKey, key);
    if (!job) {
      if (!firstErr) firstErr = job.error();
      continue;
    }
    progressSum += job->Progress;
    speedSum += std::max(job->DownloadSpeed, job->UploadSpeed);
    if (job->Progress < 100 && job->Err.empty() && title.size() < kTitleBytes) {
      title += LastElement(job->FromRelPath) + ",";
    }
    found.push_back(std::move(*job));
  }
  if (found.empty()) return firstErr ? firstErr : NewError("empty jobs");
  std::string errText;
  if (found.size() == 1) {
    title = LastElement(found[0].FromRelPath);
    errText = found[0].Err;
  } else if (title.empty()) {
    for (const auto& j : found) {
      if (errText.empty()) errText = j.Err;
      if (title.size() < kTitleBytes) title += LastElement(j.FromRelPath) + ",";
      if (title.size() >= kTitleBytes && !errText.empty()) break;
    }
  }
  if (found.size() > 1 && title.size() >= kTitleBytes) title += " 等文件";
  models::TaskStatusResponse resp;
  resp.result = std::make_shared<models::TaskStatusResponseResult>();
  resp.result->Entries = jobToTasks(found);
  resp.result->Err = errText;
  resp.result->Title = title;
  resp.result->TotalProgress = progressSum / static_cast<int64_t>(found.size());
  resp.result->TotalUploadSpeed = speedSum;
  fileserve::RespJson(200, resp, w);
  return Ok();
}

Status taskListByType(const std::string& userKey, http::ResponseWriter& w, http::Request& r,
                      const http::Params& ps, AppBase& app) {
  const std::string requester = r.header.Get("REQUESTDEVICE");
  const std::string deviceId = r.QueryFirst("deviceId");
  if (requester.empty() && deviceId != app.DeviceId()) {
    return NewError("request device not found");
  }
  LARIMO_ASSIGN_OR_RETURN(auto mgr, Manager(app));
  LARIMO_ASSIGN_OR_RETURN(message::RsyncJobResult all, mgr->RunningJobs());
  std::vector<message::RsyncJobInfo> upload, download, device;
  for (auto& j : all.Result) {
    if (j.UserToken != userKey) continue;
    if (!requester.empty()) {
      if (j.FromDevice == requester && j.ToDevice == deviceId) {
        upload.push_back(std::move(j));
      } else if (j.FromDevice == deviceId && j.ToDevice == requester) {
        download.push_back(std::move(j));
      } else {
        device.push_back(std::move(j));
      }
    } else if (j.FromDevice == deviceId) {
      upload.push_back(std::move(j));
    } else if (j.ToDevice == deviceId) {
      download.push_back(std::move(j));
    } else {
      device.push_back(std::move(j));
    }
  }
  const std::string type = ps.ByName("taskType");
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
