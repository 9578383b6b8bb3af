/*
 * Carries a file or folder transfer from start to recorded outcome and reports its progress on
 * demand. Run settles the job's context, calls RunDetail, which hands over to RsyncClientConn or
 * rsyncClientDir, then lets the manager do the end processing and returns the recorded error. The
 * first error recorded stays, whichever task reports it, because the setters test err_ under mu_.
 * Byte counts flow from CountingConn into FileJobState; updateSpeed turns them into rates that
 * GetInfo and GetSpeed read under speedMu_.
 */
#include "quarnexrsync/job.h"

#include "lib/fs/basicfs.h"
#include "quarnexrsync/dir_transfer.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/sender.h"
#include "quarnexrsync/task_manager.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {
namespace {

class CountingConn final : public net::WrappedConn {
 public:
  CountingConn(net::ConnPtr inner, FileJobState& state)
      : WrappedConn(std::move(inner)), state_(state) {}
  using Writer::Write;
  Result<size_t> Read(MutableBytes buf) override {
    auto n = inner_->Read(buf);
    // Counts what was actually delivered, which may be less than buf holds; a failed read adds
    // nothing.
    if (n) state_.readTotal.fetch_add(static_cast<int64_t>(*n));
    return n;
  }
  Status Write(Bytes data) override {
    Status st = inner_->Write(data);
    // Write returns no byte count, so success counts as all of data and failure as none.
    if (st) state_.writeTotal.fetch_add(static_cast<int64_t>(data.size()));
    return st;
  }

 private:
  FileJobState& state_;
};

// Opens the file job's streams through the manager's transport, to the job's target device
// for the job's user.
class fileStreamFactory final : public StreamFactory {
 public:
  fileStreamFactory(std::shared_ptr<message::JobBasicInfo> basicInfo, RsyncTaskManager& mgr)
      : basicInfo_(std::move(basicInfo)), mgr_(mgr) {}
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx) override {
    // Without BasicInfo there is no user or device to address, and the manager may have no
    // transport; either case becomes an error before anything is dereferenced.
    if (!basicInfo_ || mgr_.transport() == nullptr) return NewError("no transport");
    return mgr_.transport()->OpenStream(ctx, basicInfo_->UserToken, basicInfo_->ToDevice,
                                        basicInfo_->ToDeviceType);
  }

 private:
  std::shared_ptr<message::JobBasicInfo> basicInfo_;
  RsyncTaskManager& mgr_;
};

void FillBasic(message::RsyncJobInfo& r, const message::JobInfo& ji) {
  r.Key = ji.Key;
  r.ParentKey = ji.ParentKey;
  r.FromRelPath = ji.FromRelPath;
  // BasicInfo may be null; the user and device fields of r are then left as they were.
  if (const auto& b = ji.BasicInfo) {
    r.UserToken = b->UserToken;
    r.FromDevice = b->FromDevice;
    r.FromDeviceName = b->FromDeviceName;
    r.ToDevice = b->ToDevice;
    r.ToDeviceName = b->ToDeviceName;
  }
}

// Bytes per second over `ms` + 1 milliseconds, in unsigned arithmetic as the counters are.
int64_t PerSecond(int64_t now, int64_t then, int64_t ms) {
  const uint64_t diff = static_cast<uint64_t>(now) - static_cast<uint64_t>(then);
  // The added 1 keeps the divisor above zero when two samples fall in the same millisecond. 5000
  // bytes over 499 ms give 5000 * 1000 / 500 = 10000.
  return static_cast<int64_t>(diff * 1000 / static_cast<uint64_t>(ms + 1));
}

}  // namespace

net::ConnPtr NewCountingConn(net::ConnPtr inner, FileJobState& state) {
  return std::make_shared<CountingConn>(std::move(inner), state);
}

int64_t RsyncJobDetail::GetAcceptSize() const { return kAcceptSize; }

Error RsyncJob::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void RsyncJob::SetErr(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_) return;
  err_ = err;
  closed_.Set();
}

void RsyncJob::setErrOnly(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!err_) err_ = err;
}

// Records the reason before cancelling, so the failure that the cancellation causes in the
// transfer cannot take its place. The end signal is not raised here.
void RsyncJob::cancelWithError(const Error& err) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = err;
    cancel = cancelFn_;
  }
  // Called after mu_ is released, since whatever the cancellation wakes may call back into this
  // job and mu_ is not recursive. It is empty while the job has no context.
  if (cancel) cancel();
}

Status RsyncJob::doExit() {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set succeeds for one caller only, so the steps after it happen once however many tasks try
    // to end the job.
    if (!closed_.Set()) return ErrAlreadyClosed;
    cancel = cancelFn_;
  }
  if (cancel) cancel();
  return Ok();
}

Status RsyncJob::Cancel(RsyncTaskManager& mgr) {
  // Recorded before the context ends, so a running transfer that wakes up finds this error in
  // place. A second Cancel stops at doExit and does not reach the manager.
  setErrOnly(ErrCanceled);
  LARIMO_RETURN_IF_ERROR(doExit());
  return mgr.removeJob(shared_from_this());
}

void RsyncJob::SetContext(ContextPtr ctx, CancelFunc cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  ctx_ = std::move(ctx);
  cancelFn_ = std::move(cancel);
}

ContextPtr RsyncJob::context() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ctx_;
}

Status RsyncJob::Run(const ContextPtr& ctx, RsyncTaskManager& mgr) {
  if (closed_.IsSet()) {
    // An error recorded earlier, such as ErrCanceled, is kept; ErrAlreadyClosed fills in only when
    // there is none.
    setErrOnly(ErrAlreadyClosed);
    return Err();
  }
  ContextPtr own;
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A context given through SetContext wins, and ctx is then not used.
    if (!cancelFn_) std::tie(ctx_, cancelFn_) = WithCancel(ctx);
    own = ctx_;
    cancel = cancelFn_;
  }
  // A Cancel that raced the start ended the job before its context existed, so it could
  // not end that context: it is ended here. (The end signal is set under mu_, so either
  // Cancel saw the context or this sees the signal.)
  if (closed_.IsSet()) cancel();
  (void)RunDetail(own, mgr);
  (void)mgr.closeJob(*this);
  // The status of RunDetail can be dropped because both kinds record it themselves; Err() also
  // covers a cancellation that was recorded first.
  return Err();
}

RsyncFileJob::RsyncFileJob(std::string source, std::string dest, std::string copySubAction,
                           message::JobInfo jobInfo, fs::FilesystemPtr fs, MonoTime now)
    : RsyncJob(kFileJobType),
      source_(std::move(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      fs_(std::move(fs)),
      lastTime_(now) {
  // Must be set here: GetJobInfo and GetInfo dereference the optional without testing it.
  state_.jobInfo = std::move(jobInfo);
}

std::shared_ptr<RsyncFileJob> NewRsyncFileJob(std::string source, std::string dest,
                                              std::string copySubAction, message::JobInfo jobInfo) {
  return std::make_shared<RsyncFileJob>(std::move(source), std::move(dest),
                                        std::move(copySubAction), std::move(jobInfo),
                                        fs::NewBasicFilesystem("/"), SystemClock().Now());
}

message::RsyncJobInfo RsyncFileJob::GetInfo() const {
  message::RsyncJobInfo r;
  FillBasic(r, *state_.jobInfo);
  r.Progress = state_.progress.load();
  {
    std::lock_guard<std::mutex> lock(speedMu_);
    r.DownloadSpeed = static_cast<int32_t>(downloadSecondBytes_);
    r.UploadSpeed = static_cast<int32_t>(uploadSecondBytes_);
    // Totals as of the last sample point, so they can trail the live counters in state_.
    r.ReadTotal = static_cast<uint64_t>(readTotal_);
    r.WriteTotal = static_cast<uint64_t>(writeTotal_);
  }
  r.TotalSize = static_cast<uint64_t>(state_.totalSize.load());
  r.CopySubAction = copySubAction_;
  r.IsDir = false;
  if (Error e = Err()) r.Err = e.message();
  return r;
}

void RsyncFileJob::updateSpeed(MonoTime now) {
  if (!state_.connected.load()) return;
  const int64_t r = state_.readTotal.load();
  const int64_t w = state_.writeTotal.load();
  std::lock_guard<std::mutex> lock(speedMu_);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTime_).count();
  downloadSecondBytes_ = PerSecond(r, readTotal_, ms);
  uploadSecondBytes_ = PerSecond(w, writeTotal_, ms);
  // The base moves only after at least 100 ms; an earlier call refreshes the speeds against the
  // old base. Calls at 40 ms and 120 ms measure over 41 and 121 ms, and only the second moves the
  // base.
  if (ms + 1 > 100) {
    lastTime_ = now;
    readTotal_ = r;
    writeTotal_ = w;
  }
}

std::pair<int64_t, int64_t> RsyncFileJob::GetSpeed() const {
  std::lock_guard<std::mutex> lock(speedMu_);
  return {downloadSecondBytes_, uploadSecondBytes_};
}

Status RsyncFileJob::RunDetail(const ContextPtr& ctx, RsyncTaskManager& mgr) {
  // Only a job without a parent is announced, so the children of a folder job do not each raise
  // the callback.
  if (GetParentKey().empty() && mgr.jobStartedFn()) mgr.jobStartedFn()(GetInfo());
  fileStreamFactory factory(state_.jobInfo->BasicInfo, mgr);
  utils::Md5 md5;
  Status st =
      RsyncClientConn(ctx, factory, md5, *fs_, source_, dest_, copySubAction_, &state_, nullptr);
  if (!st) setErrOnly(st.error());
  return st;
}

RsyncDirJob::RsyncDirJob(std::string source, std::string dest, std::string copySubAction,
                         message::JobInfo jobInfo, fs::FilesystemPtr fs)
    : RsyncJob(kDirJobType),
      source_(std::move(source)),
      dest_(std::move(dest)),
      copySubAction_(std::move(copySubAction)),
      jobInfo_(std::move(jobInfo)),
      fs_(fs ? std::move(fs) : fs::NewBasicFilesystem("/")) {}

message::RsyncJobInfo RsyncDirJob::GetInfo() const {
  message::RsyncJobInfo r;
  FillBasic(r, jobInfo_);
  const int progress = progress_.load();
  const int64_t count = fileCount.load();
  if (progress == 100) {
    r.Progress = 100;
  } else {
    // Entries handed out are not yet entries finished, so this share stops at 99: 50 of 200 give
    // 24, 200 of 200 give 99. The value 100 comes only through UpdateProgress.
    r.Progress = count <= 0 ? 0 : static_cast<int32_t>(pi.load() * 99 / count);
  }
  r.CopySubAction = copySubAction_;
  r.IsDir = true;
  if (Error e = Err()) r.Err = e.message();
  return r;
}

Status RsyncDirJob::RunDetail(const ContextPtr& ctx, RsyncTaskManager& mgr) {
  if (GetParentKey().empty() && mgr.jobStartedFn()) mgr.jobStartedFn()(GetInfo());
  // The job passes itself along so that the transfer can update pi and fileCount while other tasks
  // read them through GetInfo.
  Status st = rsyncClientDir(ctx, source_, dest_, copySubAction_, *this, mgr);
  if (!st) setErrOnly(st.error());
  return st;
}

}  // namespace larimo::quarnexrsync
