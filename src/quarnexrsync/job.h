// Transfer jobs: one copy, move or mirror of a file or of a folder tree from this device to
// another device of the same user, as the task manager queues, runs, lists and cancels them.
//
// A job is one object with two faces: the shared half (`RsyncJob`: context, cancellation,
// the first error, the end signal), which is all the task manager sees, and the
// kind-specific half (`RsyncJobDetail`: paths, progress, speeds), which `RsyncFileJob` and
// `RsyncDirJob` fill in. A job ends exactly once: by the end processing after its run, by
// Cancel, or by SetErr before it runs; Err() then tells the outcome.
//
// Thread safety: a job is run by one worker task; GetInfo, updateSpeed, Err and Cancel come
// from any task. Counters are atomic words.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "lib/fs/filesystem.h"
#include "message/job_records.h"

namespace larimo::quarnexrsync {

class RsyncTaskManager;

// What a running file transfer shows of itself: the sender's progress, sizes and stream
// counters, read by whoever lists the transfer while the transfer's task writes them.
struct FileJobState {
  std::optional<message::JobInfo> jobInfo;  // copied into the transfer's request
  std::atomic<int> progress{0};             // 0 to 100; 100 only on the finish mark
  std::atomic<int64_t> totalBlock{0};       // source size / 4096, rounded up
  std::atomic<int64_t> totalSize{0};        // source size, bytes
  // Bytes read from and written to the transfer's main stream, once it is open.
  std::atomic<bool> connected{false};
  std::atomic<int64_t> readTotal{0};
  std::atomic<int64_t> writeTotal{0};
};

// Wraps the sender's main stream so that every read and write is counted into `state`,
// which must outlive the stream.
net::ConnPtr NewCountingConn(net::ConnPtr inner, FileJobState& state);

// Job types: the index of the task manager's queue.
inline constexpr int kFileJobType = 0;
inline constexpr int kDirJobType = 1;

class RsyncJob;

// The kind-specific half.
class RsyncJobDetail {
 public:
  virtual ~RsyncJobDetail() = default;
  int64_t GetAcceptSize() const;
  // A new information record each time.
  virtual message::RsyncJobInfo GetInfo() const = 0;
  virtual const message::JobInfo& GetJobInfo() const = 0;
  std::string GetKey() const { return GetJobInfo().Key; }
  std::string GetParentKey() const { return GetJobInfo().ParentKey; }
  virtual RsyncJob& Job() = 0;
  // The transfer itself, under the job's own context.
  virtual Status RunDetail(const ContextPtr& ctx, RsyncTaskManager& mgr) = 0;
  virtual void UpdateProgress(int progress) = 0;
  // A speed sample at `now`; file jobs only.
  virtual void updateSpeed(MonoTime) {}
  // A folder job's entries handed out and entries known; false for other jobs.
  virtual bool DirCounters(int64_t* /*pi*/, int64_t* /*fileCount*/) const { return false; }
};

// The shared half. Jobs are held by shared_ptr: the task manager, the maker and a directory
// job's worker may all hold one.
class RsyncJob : public RsyncJobDetail, public std::enable_shared_from_this<RsyncJob> {
 public:
  explicit RsyncJob(int jobType) : jobType_(jobType) {}
  RsyncJob(const RsyncJob&) = delete;
  RsyncJob& operator=(const RsyncJob&) = delete;

  // Ends the job as cancelled: "context canceled" when no error is recorded yet, the job's
  // context ends, and the manager forgets it. "already closed" when it had ended.
  Status Cancel(RsyncTaskManager& mgr);
  const Signal& Closed() const { return closed_; }
  Error Err() const;
  RsyncJobDetail& JobDetail() { return *this; }
  int JobType() const { return jobType_; }
  // Runs the job to its end on the caller's task, then its end processing; returns Err().
  // A job that has already ended returns "already closed" at once.
  Status Run(const ContextPtr& ctx, RsyncTaskManager& mgr);
  // Records `err` when none is recorded and ends the job.
  void SetErr(const Error& err);
  // Ends the job ("already closed" when it had ended) and cancels its context.
  Status doExit();
  void setErrOnly(const Error& err);
  void cancelWithError(const Error& err);
  std::string String() const { return "jobbase:" + GetKey(); }

  // The context the transfer runs under. A maker may set it before the job runs (a folder
  // job derives each child's from its own); otherwise Run derives it.
  void SetContext(ContextPtr ctx, CancelFunc cancel);
  ContextPtr context() const;

  RsyncJob& Job() override { return *this; }

 private:
  const int jobType_;
  mutable std::mutex mu_;
  Error err_;  // guarded by mu_
  Signal closed_;
  ContextPtr ctx_;       // guarded by mu_
  CancelFunc cancelFn_;  // guarded by mu_; called outside it
};

using RsyncJobPtr = std::shared_ptr<RsyncJob>;

// One file.
class RsyncFileJob final : public RsyncJob {
 public:
  // `fs` reaches the source by its absolute path.
  RsyncFileJob(std::string source, std::string dest, std::string copySubAction,
               message::JobInfo jobInfo, fs::FilesystemPtr fs, MonoTime now);

  message::RsyncJobInfo GetInfo() const override;
  const message::JobInfo& GetJobInfo() const override { return *state_.jobInfo; }
  Status RunDetail(const ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int progress) override { state_.progress.store(progress); }
  void updateSpeed(MonoTime now) override;
  void SetParentKey(const std::string& key) { state_.jobInfo->ParentKey = key; }
  // Download and upload speed, bytes per second.
  std::pair<int64_t, int64_t> GetSpeed() const;

  FileJobState& state() { return state_; }
  const std::string& source() const { return source_; }
  const std::string& dest() const { return dest_; }

 private:
  const std::string source_;
  const std::string dest_;
  const std::string copySubAction_;
  fs::FilesystemPtr fs_;
  FileJobState state_;
  // The speed sample: written by the sampling task under speedMu_, read by GetInfo.
  mutable std::mutex speedMu_;
  int64_t readTotal_ = 0;   // counts at the last sample point
  int64_t writeTotal_ = 0;  // counts at the last sample point
  MonoTime lastTime_;
  int64_t downloadSecondBytes_ = 0;
  int64_t uploadSecondBytes_ = 0;
};

// A file job on the machine's file system.
std::shared_ptr<RsyncFileJob> NewRsyncFileJob(std::string source, std::string dest,
                                              std::string copySubAction, message::JobInfo jobInfo);

// One folder tree. Its counters are written by the directory transfer's dispatcher.
class RsyncDirJob final : public RsyncJob {
 public:
  RsyncDirJob(std::string source, std::string dest, std::string copySubAction,
              message::JobInfo jobInfo, fs::FilesystemPtr fs = nullptr);

  message::RsyncJobInfo GetInfo() const override;
  const message::JobInfo& GetJobInfo() const override { return jobInfo_; }
  Status RunDetail(const ContextPtr& ctx, RsyncTaskManager& mgr) override;
  void UpdateProgress(int progress) override { progress_.store(progress); }
  bool DirCounters(int64_t* p, int64_t* count) const override {
    *p = pi.load();
    *count = fileCount.load();
    return true;
  }

  std::atomic<int64_t> pi{0};         // file entries handed to the workers
  std::atomic<int64_t> fileCount{0};  // file entries known: max(scan count, pi)

  const std::string& source() const { return source_; }
  const std::string& dest() const { return dest_; }
  const std::string& copySubAction() const { return copySubAction_; }
  const fs::FilesystemPtr& fs() const { return fs_; }

 private:
  const std::string source_;
  const std::string dest_;
  const std::string copySubAction_;
  const message::JobInfo jobInfo_;
  fs::FilesystemPtr fs_;
  std::atomic<int> progress_{0};
};

}  // namespace larimo::quarnexrsync
