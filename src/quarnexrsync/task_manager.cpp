/*
 * Queues outgoing jobs by kind, runs them on workers that come and go with demand, and answers
 * queries about what is running or has just ended. AddJob enters a job in jobMap and its queue,
 * RunWorker moves it to runningJobs and runs it, and closeJob takes it out of both maps and may
 * store its outcome in the cache. Incoming transfers skip the queues and pass through addServerJob
 * and removeServerJob. Queries copy job pointers under the tables' lock and read the jobs after
 * releasing it.
 */
#include "quarnexrsync/task_manager.h"

#include <algorithm>
#include <deque>
#include <map>

#include "base/select.h"
#include "base/signal.h"
#include "base/timer.h"
#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {
namespace {

using JobList = std::vector<RsyncJobPtr>;
using ServerJobList = std::vector<std::shared_ptr<serverFileJob>>;

struct rsyncQueue {
  std::deque<RsyncJobPtr> q;
  // Raised when a place is reserved, before the worker's task exists; a caller inside AddJobAndRun
  // counts too.
  int running = 0;  // workers serving the queue
  int max = 0;
};

// Scratch record of one query, keyed by a top-level job. Children can be collected before the
// job's own info arrives.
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
  // Files handed out but no longer among the running children count as complete. With 8 files, 3
  // handed out and one child at 50 %, this is (3 - 1) * 100 / 8 + 50 / 8 = 25 + 6 = 31. The
  // conditions rule out a division by zero and a negative count, and keep a finished 100.
  if (r.Progress != 100 && e.fileCount > 0 && e.pi >= n) {
    r.Progress = static_cast<int32_t>((e.pi - n) * 100 / e.fileCount + progress / e.fileCount);
  }
}

// The result is dropped on purpose: counters left at 0 make MergeChildren keep the job's own
// progress.
void ReadDirCounters(RsyncJob& job, runningJobInfo& e) {
  (void)job.DirCounters(&e.pi, &e.fileCount);
}

// The queue a job waits in: folder jobs in their own, every other kind with the files.
int QueueOf(const RsyncJob& job) {
  // The result indexes Tables::rq, so both constants must stay valid indexes of that two-element
  // array.
  return job.JobType() == kDirJobType ? kDirJobType : kFileJobType;
}

}  // namespace

struct RsyncTaskManager::Tables {
  // Every table is guarded by mu; a caller holds it only for its own short step, never
  // while a job runs or a callback is made.
  std::mutex mu;
  // Holds a job from adding until removal, queued or running, which is what makes keys unique;
  // runningJobs holds those handed out to run.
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
    // The rate of received bytes is reported as UploadSpeed; DownloadSpeed is not set here.
    r.UploadSpeed = static_cast<int32_t>(downloadSecondBytes);
  }
  r.TotalSize = sourceFileSize;
  return r;
}

void serverFileJob::updateSpeed(MonoTime now) {
  // An unknown or empty size would divide by zero in the progress below, so such a transfer gets
  // no samples at all.
  if (sourceFileSize == 0) return;
  const uint64_t r = static_cast<uint64_t>(readTotal.load());
  std::lock_guard<std::mutex> lock(mu);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTime).count();
  // The added millisecond keeps the divisor above zero when two samples fall together: 500 bytes
  // after 1000 ms give 500 * 1000 / 1001 = 499 bytes per second.
  const uint64_t d = static_cast<uint64_t>(ms + 1);
  downloadSecondBytes = static_cast<int64_t>((r - lastRead) * 1000 / d);
  // Samples that follow closely keep the old base point, so the next one measures over a longer
  // span instead of a few noisy milliseconds.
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
  // The members the daemon reads, such as the clock, options and tables, must be set before it is
  // started below.
  m->clock_ = opts.clock != nullptr ? opts.clock : &SystemClock();
  m->opts_ = opts;
  m->tables_ = std::make_shared<RsyncTaskManager::Tables>();
  // With a maximum of 0 a queue would accept jobs but never start a worker for them.
  m->tables_->rq[kFileJobType].max = kMaxFileWorkers;
  m->tables_->rq[kDirJobType].max = kMaxDirWorkers;
  RsyncTaskManager* self = m.get();
  // Counted before the task starts, so the destructor's Wait cannot miss it; that wait is also
  // what keeps the raw `self` valid.
  m->tasks_.Add();
  Go("rsync-mgr-daemon", [self] {
    self->RunDaemon();
    self->tasks_.Done();
  });
  return m;
}

// Tasks use this object until they finish, so it waits for them. The last reference must therefore
// not be dropped on one of these tasks, which would wait for itself.
RsyncTaskManager::~RsyncTaskManager() {
  Stop();
  tasks_.Wait();
}

// Only signals the end and does not wait for running jobs; the destructor does that.
void RsyncTaskManager::Stop() {
  quit_.Set();
  cancelFn_();
}

bool RsyncTaskManager::Ended() const { return quit_.IsSet() || ctx_->Done().IsSet(); }

// The caller must already have raised the queue's `running` under the lock; RunWorker lowers it
// again when it leaves.
void RsyncTaskManager::StartWorker(int jobType) {
  tasks_.Add();
  Go(jobType == kFileJobType ? "rsync-mgr-file-worker" : "rsync-mgr-dir-worker", [this, jobType] {
    RunWorker(jobType);
    tasks_.Done();
  });
}

void RsyncTaskManager::RunWorker(int jobType) {
  Tables& t = *tables_;
  for (;;) {
    RsyncJobPtr job;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      auto& q = t.rq[jobType].q;
      // A job cancelled while it waited has ended and left the tables: it is never handed
      // out, so nothing would ever take it off the running list again.
      while (!ctx_->Done().IsSet() && !q.empty()) {
        RsyncJobPtr next = std::move(q.front());
        q.pop_front();
        if (next->Closed().IsSet()) continue;
        // Done in the same locked step as the pop, so no query can see the job as taken from the
        // queue but not yet running.
        t.runningJobs[next->GetKey()] = next;
        job = std::move(next);
        break;
      }
      // The queue is empty ("task timeout") or the manager has ended: the worker leaves, in
      // the same step, so a job added from now on starts a new one.
      if (!job) {
        --t.rq[jobType].running;
        return;
      }
    }
    (void)job->Run(ctx_, *this);
  }
}

void RsyncTaskManager::RunDaemon() {
  Ticker ticker(opts_.tick, clock_);
  Error exit;
  while (!exit) {
    Select()
        .On(ctx_->Done(), [&] { exit = ctx_->Err(); })
        .On(quit_, [&] { exit = ErrTaskManagerExit; })
        .Recv<MonoTime>(ticker.C(),
                        [&](std::optional<MonoTime>) {
                          // The clock is read afresh rather than taken from the tick, so a tick
                          // handled late still measures the real span.
                          const MonoTime now = clock_->Now();
                          std::lock_guard<std::mutex> lock(tables_->mu);
                          for (const auto& [key, job] : tables_->runningJobs) {
                            // Folder jobs are not sampled; their listed speeds gain the children's
                            // through MergeChildren.
                            if (job->JobType() == kFileJobType) job->updateSpeed(now);
                          }
                          for (const auto& [key, job] : tables_->serverFileJobMap) {
                            // This takes the job's own mutex while the tables' lock is held, so
                            // code holding a serverFileJob's mutex must not ask for the tables'
                            // lock.
                            job->updateSpeed(now);
                          }
                        })
        .Run();
  }
  ticker.Stop();
  Log().Debugln("mgr daemon exit, err=", exit);
}

Status RsyncTaskManager::AddJob(const RsyncJobPtr& job) {
  if (Ended()) return ErrTaskManagerExit;
  Tables& t = *tables_;
  const std::string key = job->GetKey();
  const int type = QueueOf(*job);
  bool duplicate = false;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.jobMap.find(key); it != t.jobMap.end()) {
      // The same job added again is no duplicate and is not queued twice. A different job with
      // this key is refused through its own error, while the call still returns Ok.
      duplicate = it->second != job;
    } else {
      t.jobMap[key] = job;
      rsyncQueue& q = t.rq[type];
      q.q.push_back(job);
      if (q.running < q.max) {
        // Reserving the place under the lock keeps concurrent adds within the maximum: with 4 of 5
        // running, two adds start one worker and the second job just queues. It is not stranded,
        // since a worker leaves only after finding the queue empty under this same lock.
        ++q.running;
        start = true;
      }
    }
  }
  if (duplicate) job->SetErr(ErrTaskExist);
  if (start) StartWorker(type);
  return Ok();
}

Status RsyncTaskManager::AddJobAndRun(const RsyncJobPtr& job) {
  if (Ended()) return ErrTaskManagerExit;
  Tables& t = *tables_;
  const std::string key = job->GetKey();
  const int type = QueueOf(*job);
  bool here = false;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    rsyncQueue& q = t.rq[type];
    // A duplicate, or a job that has to wait its turn, goes the ordinary way.
    if (!t.jobMap.contains(key) && q.q.empty() && q.running < q.max && !job->Closed().IsSet()) {
      // The job skips the queue but enters both maps, so lookups, cancelling and the duplicate
      // check treat it like any other running job.
      t.jobMap[key] = job;
      t.runningJobs[key] = job;
      ++q.running;
      here = true;
    }
  }
  // AddJob decides afresh under the lock, so a place freed in between merely gets a worker.
  if (!here) return AddJob(job);
  (void)job->Run(ctx_, *this);
  // The caller leaves the worker's place; jobs queued meanwhile get a worker of their own.
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    rsyncQueue& q = t.rq[type];
    // If all 5 places were held by callers of this method, a sixth job would sit in the queue with
    // no worker to fetch it. Giving up the place and reserving it again for a new worker closes
    // that gap.
    --q.running;
    if (!q.q.empty() && q.running < q.max && !ctx_->Done().IsSet()) {
      ++q.running;
      start = true;
    }
  }
  if (start) StartWorker(type);
  return Ok();
}

Status RsyncTaskManager::removeJob(const RsyncJobPtr& job) {
  if (Ended()) return ErrTaskManagerExit;
  Tables& t = *tables_;
  const std::string key = job->GetKey();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.jobMap.find(key);
  // Comparing the pointer protects a different job that holds the same key. An already removed job
  // is no error, so a cancel and the end of the run can both come here.
  if (it == t.jobMap.end() || it->second != job) return Ok();
  t.jobMap.erase(it);
  if (auto run = t.runningJobs.find(key); run != t.runningJobs.end() && run->second == job) {
    t.runningJobs.erase(run);
  }
  // A last sample, so the final speed takes in bytes moved since the last tick.
  job->updateSpeed(clock_->Now());
  return Ok();
}

void RsyncTaskManager::addServerJob(const std::shared_ptr<serverFileJob>& job) {
  {
    std::lock_guard<std::mutex> lock(job->mu);
    // Set before the daemon can see the job; otherwise the first sample would measure from an
    // unset time.
    job->lastTime = clock_->Now();
  }
  if (Ended()) return;
  {
    std::lock_guard<std::mutex> lock(tables_->mu);
    // A newer transfer replaces an older one with the same key; removeServerJob compares pointers,
    // so the older one's end leaves the newer entry in place.
    tables_->serverFileJobMap[job->jobInfo.Key] = job;
    job->updateSpeed(clock_->Now());
  }
  // Called without the lock, so the callback may query the manager.
  if (jobStartedFn_) jobStartedFn_(job->GetInfo());
}

void RsyncTaskManager::removeServerJob(const std::shared_ptr<serverFileJob>& job) {
  if (!Ended()) {
    std::lock_guard<std::mutex> lock(tables_->mu);
    auto& m = tables_->serverFileJobMap;
    auto it = m.find(job->jobInfo.Key);
    if (it != m.end() && it->second == job) m.erase(it);
    job->updateSpeed(clock_->Now());
  }
  // Runs even after the manager has ended, so the receiver's report is still cached and passed on.
  // The info is read after the last sample and stored before the callback, which can then already
  // look it up.
  const message::RsyncJobInfo info = job->GetInfo();
  CacheClosed(info);
  if (jobClosedFn_) jobClosedFn_(info);
}

Result<std::vector<RsyncJobPtr>> RsyncTaskManager::getJobs(const std::string& key) {
  if (Ended()) return ErrTaskManagerExit;
  Tables& t = *tables_;
  JobList list;
  std::lock_guard<std::mutex> lock(t.mu);
  if (key.empty()) {
    list.reserve(t.runningJobs.size());
    for (const auto& [k, job] : t.runningJobs) list.push_back(job);
  } else if (auto it = t.jobMap.find(key); it != t.jobMap.end()) {
    Log().Debugln("key=", key, " running len=", t.runningJobs.size());
    // The job itself comes first and its running children follow; GetJobByKey relies on this
    // order. An unknown key gives an empty list, not an error.
    list.push_back(it->second);
    for (const auto& [k, job] : t.runningJobs) {
      if (job->GetParentKey() == key) list.push_back(job);
    }
  }
  return list;
}

Result<std::vector<std::shared_ptr<serverFileJob>>> RsyncTaskManager::getServerJobs() {
  if (Ended()) return ErrTaskManagerExit;
  ServerJobList list;
  std::lock_guard<std::mutex> lock(tables_->mu);
  for (const auto& [key, job] : tables_->serverFileJobMap) list.push_back(job);
  return list;
}

Status RsyncTaskManager::closeJob(RsyncJob& job) {
  // The end is signalled last: whoever waits for it finds the outcome cached and the key
  // free, so that a job of the same key can be added at once.
  const bool report = job.GetParentKey().empty() && jobClosedFn_;
  message::RsyncJobInfo info;
  auto cache = [&] {
    // Cancelled jobs are kept out of the cache and so leave the list at once. The substring test
    // also matches when the message is wrapped in more text.
    if (info.Err.find("context canceled") == std::string::npos) CacheClosed(info);
  };
  // Stored before the job leaves the tables, so a lookup in between still finds it. A child job,
  // or any job when there is no closed callback, is neither cached nor reported.
  if (report) {
    info = job.GetInfo();
    cache();
  }
  // The daemon forgets only this very job, so a job that a cancel removed already is safe.
  Status rm = removeJob(job.shared_from_this());
  Error closeErr;
  // An error from ending the job takes precedence over one from its removal.
  if (Status st = job.doExit(); !st) {
    closeErr = st.error();
  } else if (!rm) {
    closeErr = rm.error();
  }
  if (report) {
    // The first record was stored without this error, so it is stored again; an error the job
    // already had is kept.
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
    // The second check spares a key stored again. With a life of 15 s and stores at 0 s and 10 s,
    // the element due at 15 s is popped but the entry, now due at 25 s, stays until the second
    // element comes up.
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
  // Returned as a copy, since the entry may be erased once the lock is released.
  return it->second.info;
}

Result<message::RsyncJobResult> RsyncTaskManager::RunningJobs() {
  LARIMO_ASSIGN_OR_RETURN(JobList jobs, getJobs(""));
  std::map<std::string, runningJobInfo> table;
  std::vector<std::string> top;  // keys of the top-level records, in list order
  for (const auto& job : jobs) {
    message::RsyncJobInfo info = job->GetInfo();
    if (!info.ParentKey.empty()) {
      // Jobs come in key order, so a child may create its parent's entry first. If the parent
      // itself is not running, the entry never reaches `top` and the child is not listed.
      table[info.ParentKey].childs.push_back(std::move(info));
      continue;
    }
    runningJobInfo& e = table[info.Key];
    ReadDirCounters(*job, e);
    // The key must be copied before `info` is moved from on the next line.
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
    // A running job wins over a cached outcome with the same key, as when a job is added again
    // soon after it ended.
    if (!table.contains(info.Key)) result.Result.push_back(std::move(info));
  }
  std::stable_sort(result.Result.begin(), result.Result.end(),
                   [](const message::RsyncJobInfo& a, const message::RsyncJobInfo& b) {
                     // Stable, so records equal in both keys keep their order: running jobs,
                     // incoming transfers, then cached ones.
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
    // RunningJobs keeps the job's own speed in the sum: a folder at 10 with two children at 10
    // each shows 30 there and 20 here.
    if (!e.childs.empty()) {
      // The job's own speeds give way to the sums over its children.
      r.DownloadSpeed = 0;
      r.UploadSpeed = 0;
      MergeChildren(r, e);
    }
    return r;
  }
  // Reached only when no queued or running job has the key. An incoming transfer is found here
  // once it has ended, not while it is under way.
  if (auto cached = CachedJob(key)) return *cached;
  return NewError("not found job");
}

Status RsyncTaskManager::CancelJob(const std::string& key) {
  LARIMO_ASSIGN_OR_RETURN(JobList jobs, getJobs(key));
  for (const auto& job : jobs) {
    // The list also holds running children, but only the job with this very key is cancelled here.
    // The lock is already released, because a cancel can lead back into removeJob, which takes it.
    if (job->GetKey() == key) return job->Cancel(*this);
  }
  return NewError("job not found");
}

}  // namespace larimo::quarnexrsync
