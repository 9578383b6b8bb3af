// The transfer task manager: every outgoing job of this device (queued by kind, at most 5
// file jobs and 2 folder jobs running at once), the incoming file transfers that the
// receiver reports, speed samples every 3 seconds, and the jobs that ended in the last 15
// seconds so that the task list still shows their outcome.
//
// The job tables sit behind one lock that every call holds only for its own step, so adding,
// starting, ending and looking up a job costs no hand-off to another task; one task, the
// daemon, takes the speed samples. Workers are tasks too: a queue gets one more whenever a
// job is added below its maximum, and a worker leaves when it finds its queue empty. All
// public calls are safe from any task. After Stop every request fails with "task manager
// already exit" and each running job's context ends, so running transfers fail and run
// their end processing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "base/time.h"
#include "message/job_records.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/transport.h"

namespace larimo::quarnexrsync {

inline constexpr int kMaxFileWorkers = 5;
inline constexpr int kMaxDirWorkers = 2;

// The manager's time limits; tests shorten them and inject a clock.
struct TaskManagerOptions {
  Clock* clock = nullptr;                         // the system clock when null
  Duration tick = std::chrono::seconds(3);        // speed samples
  Duration cacheLife = std::chrono::seconds(15);  // ended jobs stay listed
};

// One incoming file transfer, made and updated by the receiver.
struct serverFileJob {
  std::atomic<int64_t> readTotal{0};  // bytes of new content written so far
  message::JobInfo jobInfo;
  uint64_t sourceFileSize = 0;
  std::atomic<int> progress{0};
  // Written by the daemon's samples, read by the task list.
  std::mutex mu;
  uint64_t lastRead = 0;            // guarded by mu
  MonoTime lastTime;                // guarded by mu
  int64_t downloadSecondBytes = 0;  // guarded by mu

  message::RsyncJobInfo GetInfo();
  void updateSpeed(MonoTime now);
};

class RsyncTaskManager : public std::enable_shared_from_this<RsyncTaskManager> {
 public:
  ~RsyncTaskManager();
  RsyncTaskManager(const RsyncTaskManager&) = delete;
  RsyncTaskManager& operator=(const RsyncTaskManager&) = delete;

  // Queues `job`. A second job with a key already held ends at once with
  // "task already exist" (callers wait on Closed and read Err); adding the same job twice
  // changes nothing.
  Status AddJob(const RsyncJobPtr& job);
  // AddJob for a caller that waits for the job's end anyway: when the job would start at
  // once (its queue empty, below its maximum), the caller's task is that worker for this
  // one job, and the call returns when the job has ended. Otherwise the job is queued as by
  // AddJob and the call returns at once.
  Status AddJobAndRun(const RsyncJobPtr& job);
  // Forgets `job` (it may still sit in its queue; a worker then skips it).
  Status removeJob(const RsyncJobPtr& job);
  // The running jobs with their running children, the incoming transfers and the jobs that
  // ended recently, sorted by parent key and key. Queued jobs are not listed.
  Result<message::RsyncJobResult> RunningJobs();
  // One job (queued or running) with its running children, else a recently ended one;
  // "not found job" otherwise.
  Result<message::RsyncJobInfo> GetJobByKey(const std::string& key);
  // "job not found" when no queued or running job has the key.
  Status CancelJob(const std::string& key);
  void Stop();

  // The receiver's reports of an incoming transfer.
  void addServerJob(const std::shared_ptr<serverFileJob>& job);
  void removeServerJob(const std::shared_ptr<serverFileJob>& job);

  // The end processing of a job's Run.
  Status closeJob(RsyncJob& job);

  RsyncTransport* transport() const { return transport_.get(); }
  Clock& clock() const { return *clock_; }
  const message::OnJobEventFunc& jobStartedFn() const { return jobStartedFn_; }

 private:
  friend std::shared_ptr<RsyncTaskManager> NewRsyncTaskManager(const ContextPtr&,
                                                               std::shared_ptr<RsyncTransport>,
                                                               message::OnJobEventFunc,
                                                               message::OnJobEventFunc,
                                                               TaskManagerOptions);
  struct Tables;
  RsyncTaskManager() = default;

  // True once Stop was called or the manager's context ended.
  bool Ended() const;
  // The speed samples, until the manager ends.
  void RunDaemon();
  void StartWorker(int jobType);
  void RunWorker(int jobType);

  // The jobs of `key` (all running jobs for an empty key).
  Result<std::vector<RsyncJobPtr>> getJobs(const std::string& key);
  Result<std::vector<std::shared_ptr<serverFileJob>>> getServerJobs();
  void CacheClosed(const message::RsyncJobInfo& info);
  std::vector<message::RsyncJobInfo> CachedJobs();
  std::optional<message::RsyncJobInfo> CachedJob(const std::string& key);

  ContextPtr ctx_;
  CancelFunc cancelFn_;
  std::shared_ptr<RsyncTransport> transport_;
  message::OnJobEventFunc jobStartedFn_;
  message::OnJobEventFunc jobClosedFn_;
  Clock* clock_ = nullptr;
  TaskManagerOptions opts_;
  std::shared_ptr<Tables> tables_;
  Signal quit_;
  WaitGroup tasks_;  // the daemon and the workers

  // The closed-job cache: entries live cacheLife from being stored; reads do not extend.
  // A receiving device stores one entry per file, thousands within a lifetime, so storing
  // and looking up go by key, and expired entries leave from the front of `cacheOrder_`
  // (every entry lives equally long, so storing order is expiry order).
  struct Cached {
    message::RsyncJobInfo info;
    MonoTime expires;
  };
  void DropExpiredLocked(MonoTime now);
  std::mutex cacheMu_;
  std::map<std::string, Cached> cache_;  // guarded by cacheMu_
  // (expiry, key) of every store, oldest first; a key stored again has a stale older
  // element, told by its expiry. Guarded by cacheMu_.
  std::deque<std::pair<MonoTime, std::string>> cacheOrder_;
};

using RsyncTaskManagerPtr = std::shared_ptr<RsyncTaskManager>;

// Makes the manager and starts its daemon under a context derived from `ctx`. `transport`
// opens the streams of file jobs; either callback may be empty.
RsyncTaskManagerPtr NewRsyncTaskManager(const ContextPtr& ctx,
                                        std::shared_ptr<RsyncTransport> transport,
                                        message::OnJobEventFunc jobStarted,
                                        message::OnJobEventFunc jobClosed,
                                        TaskManagerOptions opts = {});

}  // namespace larimo::quarnexrsync
