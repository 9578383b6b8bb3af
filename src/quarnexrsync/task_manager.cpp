#include "quarnexrsync/task_manager.h"

#include <algorithm>
#include <deque>
#include <map>
#include <variant>

#include "base/chan.h"
#include "base/select.h"
#include "base/timer.h"
#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {
namespace {

using JobList = std::vector<RsyncJobPtr>;
using ServerJobList = std::vector<std::shared_ptr<serverFileJob>>;

// Requests to the daemon. They travel on one channel, so the requests of one task are
// handled in the order it made them (a job added is then found by the next look-up).
struct AddJobReq {
  RsyncJobPtr job;
};
struct RemoveJobReq {
  RsyncJobPtr job;
};
struct rsyncGetJobReq {
  std::string key;
  std::shared_ptr<Chan<JobList>> getJobs;  // room for one reply
};
struct AddServerJobReq {
  std::shared_ptr<serverFileJob> job;
};
struct RemoveServerJobReq {
  std::shared_ptr<serverFileJob> job;
};
struct serverFileJobReq {
  std::shared_ptr<Chan<ServerJobList>> getJobs;  // room for one reply
};
struct rsyncNextJobReq {
  int jobType = 0;
  std::shared_ptr<Chan<RsyncJobPtr>> nextJob;  // room for one job; closed after the answer
};
struct TaskQuitReq {
  int jobType = 0;
};
using RequestKind =
    std::variant<AddJobReq, RemoveJobReq, rsyncGetJobReq, AddServerJobReq, RemoveServerJobReq,
                 serverFileJobReq, rsyncNextJobReq, TaskQuitReq>;

// Requests waiting for the daemon; a sender waits for room (or the manager's end).
constexpr size_t kRequestQueue = 64;

struct rsyncQueue {
  std::deque<RsyncJobPtr> q;
  int running = 0;  // workers serving the queue, one about to leave included
  int max = 0;
};

struct runningJobInfo {
  message::RsyncJobInfo info;
  bool hasInfo = false;
  std::vector<message::RsyncJobInfo> childs;
  int64_t pi = 0;
  int64_t fileCount = 0;
};

// Folds the children's speeds and progress into a top-level record.
void MergeChildren(message::RsyncJobInfo& r, const runningJobInfo& e) {
  if (e.childs.empty()) return;
  int64_t down = 0, up = 0, progress = 0;
  for (const auto& c : e.childs) {
    down += c.DownloadSpeed;
    up += c.UploadSpeed;
    progress += c.Progress;
  }
  r.Childs = e.childs;
  r.DownloadSpeed = static_cast<int32_t>(r.DownloadSpeed + down);
  r.UploadSpeed = static_cast<int32_t>(r.UploadSpeed + up);
  const int64_t n = static_cast<int64_t>(e.childs.size());
  if (r.Progress != 100 && e.fileCount > 0 && e.pi >= n) {
    r.Progress = static_cast<int32_t>((e.pi - n) * 100 / e.fileCount + progress / e.fileCount);
  }
}

void ReadDirCounters(RsyncJob& job, runningJobInfo& e) {
  (void)job.DirCounters(&e.pi, &e.fileCount);
}

}  // namespace

struct RsyncTaskManager::Request {
  RequestKind v;
};

struct RsyncTaskManager::Daemon {
  Chan<Request> requests{kRequestQueue};
  // Tables of the daemon task alone.
  std::map<std::string, RsyncJobPtr> jobMap;
  std::map<std::string, RsyncJobPtr> runningJobs;
  rsyncQueue rq[2];
  std::map<std::string, std::shared_ptr<serverFileJob>> serverFileJobMap;
};

message::RsyncJobInfo serverFileJob::GetInfo() {
  message::RsyncJobInfo r;
  r.Key = jobInfo.Key;
  r.FromRelPath = jobInfo.FromRelPath;
  r.ToRelPath = jobInfo.ToRelPath;
  if (jobInfo.BasicInfo) {
    r.FromDevice = jobInfo.BasicInfo->FromDevice;
    r.ToDevice = jobInfo.BasicInfo->ToDevice;
    r.UserToken = jobInfo.BasicInfo->UserToken;
  }
  r.Progress = progress.load();
  {
    std::lock_guard<std::mutex> lock(mu);
    r.UploadSpeed = static_cast<int32_t>(downloadSecondBytes);
  }
  r.TotalSize = sourceFileSize;
  return r;
}

void serverFileJob::updateSpeed(MonoTime now) {
  if (sourceFileSize == 0) return;
  const uint64_t r = static_cast<uint64_t>(readTotal.load());
  std::lock_guard<std::mutex> lock(mu);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTime).count();
  const uint64_t d = static_cast<uint64_t>(ms + 1);
  downloadSecondBytes = static_cast<int64_t>((r - lastRead) * 1000 / d);
  if (d > 100) {
    lastTime = now;
    lastRead = r;
  }
  progress.store(static_cast<int>(r * 100 / sourceFileSize));
}

RsyncTaskManagerPtr NewRsyncTaskManager(const ContextPtr& ctx,
                                        std::shared_ptr<RsyncTransport> transport,
                                        message::OnJobEventFunc jobStarted,
                                        message::OnJobEventFunc jobClosed,
                                        TaskManagerOptions opts) {
  RsyncTaskManagerPtr m(new RsyncTaskManager());
  std::tie(m->ctx_, m->cancelFn_) = WithCancel(ctx);
  m->transport_ = std::move(transport);
  m->jobStartedFn_ = std::move(jobStarted);
  m->jobClosedFn_ = std::move(jobClosed);
  m->clock_ = opts.clock != nullptr ? opts.clock : &SystemClock();
  m->opts_ = opts;
  m->daemon_ = std::make_shared<RsyncTaskManager::Daemon>();
  m->daemon_->rq[kFileJobType].max = kMaxFileWorkers;
  m->daemon_->rq[kDirJobType].max = kMaxDirWorkers;
  RsyncTaskManager* self = m.get();
  m->tasks_.Add();
  Go("rsync-mgr-daemon", [self] {
    self->RunDaemon();
    self->tasks_.Done();
  });
  return m;
}

RsyncTaskManager::~RsyncTaskManager() {
  Stop();
  tasks_.Wait();
}

void RsyncTaskManager::Stop() {
  quit_.Set();
  cancelFn_();
}

bool RsyncTaskManager::Offer(Request request) {
  bool sent = false;
  Select()
      .Send(daemon_->requests, std::move(request), [&](bool ok) { sent = ok; })
      .On(quit_, nullptr)
      .On(ctx_->Done(), nullptr)
      .Run();
  return sent;
}

void RsyncTaskManager::StartWorker(int jobType) {
  tasks_.Add();
  Go(jobType == kFileJobType ? "rsync-mgr-file-worker" : "rsync-mgr-dir-worker", [this, jobType] {
    RunWorker(jobType);
    tasks_.Done();
  });
}

void RsyncTaskManager::RunWorker(int jobType) {
  for (;;) {
    auto reply = std::make_shared<Chan<RsyncJobPtr>>(1);
    if (!Offer(Request{rsyncNextJobReq{jobType, reply}})) return;
    std::optional<RsyncJobPtr> job;
    bool ended = false;
    Select()
        .Recv<RsyncJobPtr>(*reply, [&](std::optional<RsyncJobPtr> j) { job = std::move(j); })
        .On(ctx_->Done(), [&] { ended = true; })
        .Run();
    if (ended) return;
    if (!job) break;  // the queue is empty: "task timeout"
    (void)(*job)->Run(ctx_, *this);
  }
  (void)Offer(Request{TaskQuitReq{jobType}});
}

void RsyncTaskManager::RunDaemon() {
  Daemon& d = *daemon_;
  Ticker ticker(opts_.tick, clock_);
  Error exit;
  auto startWorkerIfRoom = [&](int type) {
    rsyncQueue& q = d.rq[type];
    if (!q.q.empty() && q.running < q.max) {
      ++q.running;
      StartWorker(type);
    }
  };
  auto handle = [&](Request& box) {
    RequestKind& req = box.v;
    if (auto* r = std::get_if<AddJobReq>(&req)) {
      const std::string key = r->job->GetKey();
      if (auto it = d.jobMap.find(key); it != d.jobMap.end()) {
        if (it->second != r->job) r->job->SetErr(ErrTaskExist);
        return;
      }
      d.jobMap[key] = r->job;
      const int type = r->job->JobType() == kDirJobType ? kDirJobType : kFileJobType;
      d.rq[type].q.push_back(r->job);
      startWorkerIfRoom(type);
    } else if (auto* r = std::get_if<RemoveJobReq>(&req)) {
      const std::string key = r->job->GetKey();
      auto it = d.jobMap.find(key);
      if (it == d.jobMap.end() || it->second != r->job) return;
      d.jobMap.erase(it);
      if (auto run = d.runningJobs.find(key); run != d.runningJobs.end() && run->second == r->job) {
        d.runningJobs.erase(run);
      }
      r->job->updateSpeed(clock_->Now());
    } else if (auto* r = std::get_if<AddServerJobReq>(&req)) {
      d.serverFileJobMap[r->job->jobInfo.Key] = r->job;
      r->job->updateSpeed(clock_->Now());
    } else if (auto* r = std::get_if<RemoveServerJobReq>(&req)) {
      auto it = d.serverFileJobMap.find(r->job->jobInfo.Key);
      if (it != d.serverFileJobMap.end() && it->second == r->job) d.serverFileJobMap.erase(it);
      r->job->updateSpeed(clock_->Now());
    } else if (auto* r = std::get_if<serverFileJobReq>(&req)) {
      ServerJobList list;
      for (const auto& [key, job] : d.serverFileJobMap) list.push_back(job);
      (void)r->getJobs->TrySend(std::move(list));
    } else if (auto* r = std::get_if<rsyncNextJobReq>(&req)) {
      auto& q = d.rq[r->jobType].q;
      // A job cancelled while it waited has ended and left the tables: it is never handed
      // out, so nothing would ever take it off the running list again.
      while (!q.empty()) {
        RsyncJobPtr job = std::move(q.front());
        q.pop_front();
        if (job->Closed().IsSet()) continue;
        d.runningJobs[job->GetKey()] = job;
        (void)r->nextJob->TrySend(job);
        break;
      }
      r->nextJob->Close();
    } else if (auto* r = std::get_if<TaskQuitReq>(&req)) {
      --d.rq[r->jobType].running;
      // A job added while this worker was leaving found the queue full of workers.
      startWorkerIfRoom(r->jobType);
    } else if (auto* r = std::get_if<rsyncGetJobReq>(&req)) {
      JobList list;
      if (r->key.empty()) {
        for (const auto& [key, job] : d.runningJobs) list.push_back(job);
      } else if (auto it = d.jobMap.find(r->key); it != d.jobMap.end()) {
        Log().Debugln("key=", r->key, " running len=", d.runningJobs.size());
        list.push_back(it->second);
        for (const auto& [key, job] : d.runningJobs) {
          if (job->GetParentKey() == r->key) list.push_back(job);
        }
      }
      (void)r->getJobs->TrySend(std::move(list));
      r->getJobs->Close();
    }
  };
  while (!exit) {
    Select()
        .On(ctx_->Done(), [&] { exit = ctx_->Err(); })
        .On(quit_, [&] { exit = ErrTaskManagerExit; })
        .Recv<Request>(d.requests,
                       [&](std::optional<Request> r) {
                         if (r) handle(*r);
                       })
        .Recv<MonoTime>(ticker.C(),
                        [&](std::optional<MonoTime>) {
                          const MonoTime now = clock_->Now();
                          for (const auto& [key, job] : d.runningJobs) {
                            if (job->JobType() == kFileJobType) job->updateSpeed(now);
                          }
                          for (const auto& [key, job] : d.serverFileJobMap) job->updateSpeed(now);
                        })
        .Run();
  }
  ticker.Stop();
  Log().Debugln("mgr daemon exit, err=", exit);
}

Status RsyncTaskManager::AddJob(const RsyncJobPtr& job) {
  if (quit_.IsSet() || !Offer(Request{AddJobReq{job}})) return ErrTaskManagerExit;
  return Ok();
}

Status RsyncTaskManager::removeJob(const RsyncJobPtr& job) {
  if (quit_.IsSet() || !Offer(Request{RemoveJobReq{job}})) return ErrTaskManagerExit;
  return Ok();
}

void RsyncTaskManager::addServerJob(const std::shared_ptr<serverFileJob>& job) {
  {
    std::lock_guard<std::mutex> lock(job->mu);
    job->lastTime = clock_->Now();
  }
  if (!Offer(Request{AddServerJobReq{job}})) return;
  if (jobStartedFn_) jobStartedFn_(job->GetInfo());
}

void RsyncTaskManager::removeServerJob(const std::shared_ptr<serverFileJob>& job) {
  (void)Offer(Request{RemoveServerJobReq{job}});
  const message::RsyncJobInfo info = job->GetInfo();
  CacheClosed(info);
  if (jobClosedFn_) jobClosedFn_(info);
}

Result<std::vector<RsyncJobPtr>> RsyncTaskManager::getJobs(const std::string& key) {
  auto reply = std::make_shared<Chan<JobList>>(1);
  if (quit_.IsSet() || !Offer(Request{rsyncGetJobReq{key, reply}})) return ErrTaskManagerExit;
  std::optional<JobList> list;
  Select()
      .Recv<JobList>(*reply, [&](std::optional<JobList> l) { list = std::move(l); })
      .On(quit_, nullptr)
      .Run();
  if (!list) return NewError("get job failed");
  return std::move(*list);
}

Result<std::vector<std::shared_ptr<serverFileJob>>> RsyncTaskManager::getServerJobs() {
  auto reply = std::make_shared<Chan<ServerJobList>>(1);
  if (quit_.IsSet() || !Offer(Request{serverFileJobReq{reply}})) return ErrTaskManagerExit;
  std::optional<ServerJobList> list;
  Select()
      .Recv<ServerJobList>(*reply, [&](std::optional<ServerJobList> l) { list = std::move(l); })
      .On(quit_, nullptr)
      .Run();
  if (!list) return NewError("get job failed");
  return std::move(*list);
}

Status RsyncTaskManager::closeJob(RsyncJob& job) {
  // The end is signalled last: whoever waits for it finds the outcome cached and the key
  // free, so that a job of the same key can be added at once.
  const bool report = job.GetParentKey().empty() && jobClosedFn_;
  message::RsyncJobInfo info;
  auto cache = [&] {
    if (info.Err.find("context canceled") == std::string::npos) CacheClosed(info);
  };
  if (report) {
    info = job.GetInfo();
    cache();
  }
  // The daemon forgets only this very job, so a job that a cancel removed already is safe.
  Status rm = removeJob(job.shared_from_this());
  Error closeErr;
  if (Status st = job.doExit(); !st) {
    closeErr = st.error();
  } else if (!rm) {
    closeErr = rm.error();
  }
  if (report) {
    if (closeErr && info.Err.empty()) {
      info.Err = closeErr.message();
      cache();
    }
    jobClosedFn_(info);
  }
  return closeErr;
}

void RsyncTaskManager::DropExpiredLocked(MonoTime now) {
  while (!cacheOrder_.empty() && cacheOrder_.front().first <= now) {
    auto it = cache_.find(cacheOrder_.front().second);
    if (it != cache_.end() && it->second.expires <= now) cache_.erase(it);
    cacheOrder_.pop_front();
  }
}

void RsyncTaskManager::CacheClosed(const message::RsyncJobInfo& info) {
  const MonoTime now = clock_->Now();
  const MonoTime expires = now + opts_.cacheLife;
  std::lock_guard<std::mutex> lock(cacheMu_);
  DropExpiredLocked(now);
  cache_.insert_or_assign(info.Key, Cached{info, expires});
  cacheOrder_.emplace_back(expires, info.Key);
}

std::vector<message::RsyncJobInfo> RsyncTaskManager::CachedJobs() {
  const MonoTime now = clock_->Now();
  std::lock_guard<std::mutex> lock(cacheMu_);
  DropExpiredLocked(now);
  std::vector<message::RsyncJobInfo> out;
  out.reserve(cache_.size());
  for (const auto& [key, c] : cache_) out.push_back(c.info);
  return out;
}

std::optional<message::RsyncJobInfo> RsyncTaskManager::CachedJob(const std::string& key) {
  const MonoTime now = clock_->Now();
  std::lock_guard<std::mutex> lock(cacheMu_);
  DropExpiredLocked(now);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second.info;
}

Result<message::RsyncJobResult> RsyncTaskManager::RunningJobs() {
  LARIMO_ASSIGN_OR_RETURN(JobList jobs, getJobs(""));
  std::map<std::string, runningJobInfo> table;
  std::vector<std::string> top;  // keys of the top-level records, in list order
  for (const auto& job : jobs) {
    message::RsyncJobInfo info = job->GetInfo();
    if (!info.ParentKey.empty()) {
      table[info.ParentKey].childs.push_back(std::move(info));
      continue;
    }
    runningJobInfo& e = table[info.Key];
    ReadDirCounters(*job, e);
    top.push_back(info.Key);
    e.info = std::move(info);
    e.hasInfo = true;
  }
  message::RsyncJobResult result;
  for (const std::string& key : top) {
    runningJobInfo& e = table[key];
    message::RsyncJobInfo r = e.info;
    MergeChildren(r, e);
    result.Result.push_back(std::move(r));
  }
  if (auto servers = getServerJobs(); servers) {
    for (const auto& s : *servers) result.Result.push_back(s->GetInfo());
  }
  for (auto& info : CachedJobs()) {
    if (!table.contains(info.Key)) result.Result.push_back(std::move(info));
  }
  std::stable_sort(result.Result.begin(), result.Result.end(),
                   [](const message::RsyncJobInfo& a, const message::RsyncJobInfo& b) {
                     if (a.ParentKey != b.ParentKey) return a.ParentKey < b.ParentKey;
                     return a.Key < b.Key;
                   });
  return result;
}

Result<message::RsyncJobInfo> RsyncTaskManager::GetJobByKey(const std::string& key) {
  LARIMO_ASSIGN_OR_RETURN(JobList jobs, getJobs(key));
  if (!jobs.empty()) {
    runningJobInfo e;
    message::RsyncJobInfo r = jobs[0]->GetInfo();
    ReadDirCounters(*jobs[0], e);
    for (size_t i = 1; i < jobs.size(); ++i) e.childs.push_back(jobs[i]->GetInfo());
    if (!e.childs.empty()) {
      // The job's own speeds give way to the sums over its children.
      r.DownloadSpeed = 0;
      r.UploadSpeed = 0;
      MergeChildren(r, e);
    }
    return r;
  }
  if (auto cached = CachedJob(key)) return *cached;
  return NewError("not found job");
}

Status RsyncTaskManager::CancelJob(const std::string& key) {
  LARIMO_ASSIGN_OR_RETURN(JobList jobs, getJobs(key));
  for (const auto& job : jobs) {
    if (job->GetKey() == key) return job->Cancel(*this);
  }
  return NewError("job not found");
}

}  // namespace larimo::quarnexrsync
