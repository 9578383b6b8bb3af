// The task manager with jobs that stand in for transfers (they wait until released) and an
// injected clock: queues and worker limits, duplicate keys, the closed-job cache, cancelling
// and the progress of a folder job.
#include "quarnexrsync/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {
namespace {

using namespace std::chrono_literals;

// A job that runs until released (or its context ends) and then ends with `result`.
class FakeJob final : public RsyncJob {
 public:
  FakeJob(std::string key, int type = kFileJobType, std::string parent = "") : RsyncJob(type) {
    info_.Key = std::move(key);
    info_.ParentKey = std::move(parent);
  }
  message::RsyncJobInfo GetInfo() const override {
    message::RsyncJobInfo r;
    r.Key = info_.Key;
    r.ParentKey = info_.ParentKey;
    r.Progress = progress.load();
    r.DownloadSpeed = 10;
    r.IsDir = JobType() == kDirJobType;
    if (Error e = Err()) r.Err = e.message();
    return r;
  }
  const message::JobInfo& GetJobInfo() const override { return info_; }
  Status RunDetail(const ContextPtr& ctx, RsyncTaskManager&) override {
    ran.store(true);
    {
      std::lock_guard<std::mutex> lock(mu);
      ranOn = std::this_thread::get_id();
    }
    if (live != nullptr) {
      const int now = live->fetch_add(1) + 1;
      int seen = peak->load();
      while (seen < now && !peak->compare_exchange_weak(seen, now)) {
      }
    }
    started.Set();
    if (!instant) Select().On(release, nullptr).On(ctx->Done(), nullptr).Run();
    if (live != nullptr) live->fetch_sub(1);
    if (result) setErrOnly(result);
    return Ok();
  }
  void UpdateProgress(int p) override { progress.store(p); }
  bool DirCounters(int64_t* p, int64_t* count) const override {
    if (JobType() != kDirJobType) return false;
    *p = pi;
    *count = fileCount;
    return true;
  }

  message::JobInfo info_;
  Signal started;
  Signal release;
  std::atomic<bool> ran{false};
  std::atomic<int> progress{0};
  bool instant = false;
  Error result;
  int64_t pi = 0;
  int64_t fileCount = 0;
  std::mutex mu;
  std::thread::id ranOn;  // guarded by mu
  // Jobs running at once, and the most seen, when set.
  std::atomic<int>* live = nullptr;
  std::atomic<int>* peak = nullptr;
};

class TaskManager : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }
  void TearDown() override {
    for (auto& j : jobs_) j->release.Set();
    mgr_.reset();
  }
  void Make(message::OnJobEventFunc closed) {
    TaskManagerOptions opts;
    opts.clock = &clock_;
    mgr_ = NewRsyncTaskManager(Context::Background(), nullptr, nullptr, std::move(closed), opts);
  }
  std::shared_ptr<FakeJob> Add(const std::string& key, int type = kFileJobType,
                               const std::string& parent = "") {
    auto j = std::make_shared<FakeJob>(key, type, parent);
    jobs_.push_back(j);
    EXPECT_TRUE(mgr_->AddJob(j).ok());
    return j;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> keys;
    auto r = mgr_->RunningJobs();
    EXPECT_TRUE(r.ok());
    if (r) {
      for (const auto& i : r->Result) keys.push_back(i.Key);
    }
    return keys;
  }

  FakeClock clock_;
  RsyncTaskManagerPtr mgr_;
  std::vector<std::shared_ptr<FakeJob>> jobs_;
};

TEST_F(TaskManager, SixthFileJobWaitsUnlistedButIsFoundByKey) {
  std::vector<std::shared_ptr<FakeJob>> running;
  for (int i = 0; i < kMaxFileWorkers; ++i) running.push_back(Add("k" + std::to_string(i)));
  for (auto& j : running) ASSERT_TRUE(j->started.WaitFor(10s));
  auto sixth = Add("k5");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));
  auto info = mgr_->GetJobByKey("k5");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Key, "k5");
  EXPECT_EQ(info->Progress, 0);
  EXPECT_FALSE(sixth->ran.load());
  running[2]->release.Set();
  ASSERT_TRUE(sixth->started.WaitFor(10s));
  for (auto& j : jobs_) j->release.Set();
  for (auto& j : jobs_) ASSERT_TRUE(j->Closed().WaitFor(10s));
  for (auto& j : jobs_) EXPECT_FALSE(j->Err()) << j->GetKey();
}

TEST_F(TaskManager, SecondJobWithAKeyEndsAtOnceAndTheFirstRuns) {
  auto first = Add("same");
  ASSERT_TRUE(first->started.WaitFor(10s));
  ASSERT_TRUE(mgr_->AddJob(first).ok());  // the same job again: nothing happens
  auto second = Add("same");
  ASSERT_TRUE(second->Closed().WaitFor(10s));
  EXPECT_TRUE(Is(second->Err(), ErrTaskExist));
  EXPECT_FALSE(second->ran.load());
  EXPECT_FALSE(first->Closed().IsSet());
  first->release.Set();
  ASSERT_TRUE(first->Closed().WaitFor(10s));
  EXPECT_FALSE(first->Err());
}

TEST_F(TaskManager, FailedJobStaysListedForTheCacheLifeAndACancelledOneDoesNot) {
  Signal failedReported, cancelledReported;
  Make([&](const message::RsyncJobInfo& info) {
    (info.Key == "bad" ? failedReported : cancelledReported).Set();
  });
  auto bad = Add("bad");
  bad->result = NewError("boom");
  auto gone = Add("gone");
  ASSERT_TRUE(bad->started.WaitFor(10s));
  ASSERT_TRUE(gone->started.WaitFor(10s));
  bad->release.Set();
  ASSERT_TRUE(failedReported.WaitFor(10s));
  ASSERT_TRUE(mgr_->CancelJob("gone").ok());
  ASSERT_TRUE(cancelledReported.WaitFor(10s));
  EXPECT_EQ(gone->Err().message(), "context canceled");

  auto r = mgr_->RunningJobs();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Result.size(), 1u);
  EXPECT_EQ(r->Result[0].Key, "bad");
  EXPECT_EQ(r->Result[0].Err, "boom");
  auto byKey = mgr_->GetJobByKey("bad");
  ASSERT_TRUE(byKey.ok());
  EXPECT_EQ(byKey->Err, "boom");

  clock_.Advance(14s);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"bad"}));
  clock_.Advance(1s);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(mgr_->GetJobByKey("bad").error().message(), "not found job");
}

TEST_F(TaskManager, JobCancelledWhileQueuedIsNeverRun) {
  std::vector<std::shared_ptr<FakeJob>> running;
  for (int i = 0; i < kMaxFileWorkers; ++i) running.push_back(Add("r" + std::to_string(i)));
  for (auto& j : running) ASSERT_TRUE(j->started.WaitFor(10s));
  auto queued = Add("queued");
  ASSERT_TRUE(mgr_->CancelJob("queued").ok());
  ASSERT_TRUE(queued->Closed().IsSet());
  EXPECT_EQ(queued->Err().message(), "context canceled");
  auto after = Add("after");
  for (auto& j : running) j->release.Set();
  after->release.Set();
  ASSERT_TRUE(after->Closed().WaitFor(10s));
  EXPECT_FALSE(queued->ran.load());
  EXPECT_EQ(mgr_->CancelJob("queued").error().message(), "job not found");
  // Cancelling an ended job: "already closed", and a success stays a success... no longer.
  EXPECT_TRUE(Is(after->Cancel(*mgr_).error(), ErrAlreadyClosed));
  EXPECT_EQ(after->Err().message(), "context canceled");
  auto failed = Add("failed");
  failed->result = NewError("boom");
  failed->release.Set();
  ASSERT_TRUE(failed->Closed().WaitFor(10s));
  EXPECT_TRUE(Is(failed->Cancel(*mgr_).error(), ErrAlreadyClosed));
  EXPECT_EQ(failed->Err().message(), "boom");
}

TEST_F(TaskManager, FolderProgressCountsChildrenHandedOutAndRunning) {
  // 10 files, 4 handed out, 2 of them running at 50 % and 30 %: (4 - 2) * 100 / 10 + 80 / 10.
  auto dir = std::make_shared<FakeJob>("d", kDirJobType);
  dir->pi = 4;
  dir->fileCount = 10;
  jobs_.push_back(dir);
  ASSERT_TRUE(mgr_->AddJob(dir).ok());
  ASSERT_TRUE(dir->started.WaitFor(10s));
  auto a = Add("d/a", kFileJobType, "d");
  auto b = Add("d/b", kFileJobType, "d");
  a->progress = 50;
  b->progress = 30;
  ASSERT_TRUE(a->started.WaitFor(10s));
  ASSERT_TRUE(b->started.WaitFor(10s));
  auto r = mgr_->RunningJobs();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Result.size(), 1u);
  EXPECT_EQ(r->Result[0].Progress, 28);
  EXPECT_EQ(r->Result[0].Childs.size(), 2u);
  EXPECT_EQ(r->Result[0].DownloadSpeed, 30);  // its own 10 and the children's 20
  auto one = mgr_->GetJobByKey("d");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Progress, 28);
  EXPECT_EQ(one->DownloadSpeed, 20);
  // Cancelling the folder job by key.
  ASSERT_TRUE(mgr_->CancelJob("d").ok());
  ASSERT_TRUE(dir->Closed().WaitFor(10s));
}

TEST_F(TaskManager, ThousandTinyJobsAllFinish) {
  std::vector<std::shared_ptr<FakeJob>> all;
  for (int i = 0; i < 1000; ++i) {
    auto j = std::make_shared<FakeJob>("t" + std::to_string(i));
    j->instant = true;
    all.push_back(j);
    ASSERT_TRUE(mgr_->AddJob(j).ok());
  }
  for (auto& j : all) {
    ASSERT_TRUE(j->Closed().WaitFor(30s)) << j->GetKey();
    EXPECT_FALSE(j->Err());
    EXPECT_TRUE(j->ran.load());
  }
}

// Adders that each wait for their job before adding the next, as folder workers do: the
// queue runs empty and fills again all the time, and no job may be left without a worker
// or run beside more than the queue's maximum.
TEST_F(TaskManager, JobsAddedWhileWorkersLeaveAllRunWithinTheLimit) {
  constexpr int kAdders = 8;
  constexpr int kEach = 150;
  std::atomic<int> live{0}, peak{0}, failed{0};
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; ++a) {
    adders.emplace_back([&, a] {
      for (int i = 0; i < kEach; ++i) {
        auto j = std::make_shared<FakeJob>("a" + std::to_string(a) + "-" + std::to_string(i));
        j->instant = true;
        j->live = &live;
        j->peak = &peak;
        // Half the adders run their jobs themselves when they can.
        const Status added = a % 2 == 0 ? mgr_->AddJob(j) : mgr_->AddJobAndRun(j);
        if (!added.ok() || !j->Closed().WaitFor(30s) || j->Err() || !j->ran.load()) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : adders) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(peak.load(), kMaxFileWorkers);
  EXPECT_GE(peak.load(), 1);
  auto listed = mgr_->RunningJobs();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->Result.empty());  // every ended job left the tables
}

TEST_F(TaskManager, JobAddedToRunHereRunsOnTheCallerOnlyWhenItWouldStartAtOnce) {
  // A free place: the caller runs the job, listed meanwhile, and it has ended on return.
  auto own = std::make_shared<FakeJob>("own");
  jobs_.push_back(own);
  std::thread caller([&] { EXPECT_TRUE(mgr_->AddJobAndRun(own).ok()); });
  const std::thread::id callerId = caller.get_id();
  ASSERT_TRUE(own->started.WaitFor(10s));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"own"}));
  {
    std::lock_guard<std::mutex> lock(own->mu);
    EXPECT_EQ(own->ranOn, callerId);
  }
  // The queue's other places fill; a job added now waits in the queue.
  std::vector<std::shared_ptr<FakeJob>> others;
  for (int i = 1; i < kMaxFileWorkers; ++i) others.push_back(Add("o" + std::to_string(i)));
  for (auto& j : others) ASSERT_TRUE(j->started.WaitFor(10s));
  auto waiting = std::make_shared<FakeJob>("waiting");
  jobs_.push_back(waiting);
  ASSERT_TRUE(mgr_->AddJobAndRun(waiting).ok());  // returns at once: no place
  EXPECT_FALSE(waiting->ran.load());
  // The caller's place ends with its job: the waiting job gets a worker, not the caller.
  own->release.Set();
  caller.join();
  EXPECT_TRUE(own->Closed().IsSet());
  ASSERT_TRUE(waiting->started.WaitFor(10s));
  {
    std::lock_guard<std::mutex> lock(waiting->mu);
    EXPECT_NE(waiting->ranOn, callerId);
  }
  for (auto& j : jobs_) j->release.Set();
  for (auto& j : jobs_) ASSERT_TRUE(j->Closed().WaitFor(10s));
  for (auto& j : jobs_) EXPECT_FALSE(j->Err()) << j->GetKey();
}

TEST_F(TaskManager, RequestsAfterStopFail) {
  mgr_->Stop();
  auto j = std::make_shared<FakeJob>("late");
  EXPECT_TRUE(Is(mgr_->AddJob(j).error(), ErrTaskManagerExit));
  EXPECT_TRUE(Is(mgr_->RunningJobs().error(), ErrTaskManagerExit));
}

TEST_F(TaskManager, IncomingFileIsListedAndItsEndCached) {
  auto in = std::make_shared<serverFileJob>();
  in->jobInfo.Key = "incoming";
  in->sourceFileSize = 1000;
  mgr_->addServerJob(in);
  ASSERT_TRUE(mgr_->RunningJobs().ok());  // the daemon has taken the job and its first sample
  in->readTotal.store(500);
  clock_.Advance(1s);
  in->updateSpeed(clock_.Now());
  auto r = mgr_->RunningJobs();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Result.size(), 1u);
  EXPECT_EQ(r->Result[0].Progress, 50);
  EXPECT_EQ(r->Result[0].UploadSpeed, 500 * 1000 / 1001);
  mgr_->removeServerJob(in);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"incoming"}));
  clock_.Advance(15s);
  EXPECT_TRUE(Listed().empty());
}

// Would catch an ended job dropped at the expiry of an earlier store of its key, or kept
// past its own.
TEST_F(TaskManager, EndedJobLivesFifteenSecondsFromItsLastStore) {
  auto end = [&](const std::string& key) {
    auto in = std::make_shared<serverFileJob>();
    in->jobInfo.Key = key;
    mgr_->removeServerJob(in);
  };
  end("a");
  end("b");
  clock_.Advance(10s);
  end("c");
  end("a");  // again: a lives until 25 s
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a", "b", "c"}));
  clock_.Advance(5s);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(mgr_->GetJobByKey("b").error().message(), "not found job");
  EXPECT_TRUE(mgr_->GetJobByKey("a").ok());
  clock_.Advance(9s);
  EXPECT_TRUE(mgr_->GetJobByKey("a").ok());
  clock_.Advance(1s);
  EXPECT_EQ(mgr_->GetJobByKey("a").error().message(), "not found job");
  EXPECT_TRUE(Listed().empty());
}

TEST(FileJob, SpeedSamplesDivideBytesSinceTheSamplePoint) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  RsyncFileJob job("/a", "/b", "copy", message::JobInfo{}, nullptr, t0);
  job.updateSpeed(t0 + 1s);  // no stream yet: nothing
  EXPECT_EQ(job.GetSpeed(), std::make_pair(int64_t{0}, int64_t{0}));
  job.state().connected.store(true);
  job.state().writeTotal.store(1000);
  job.updateSpeed(t0 + 999ms);
  EXPECT_EQ(job.GetSpeed().second, 1000);  // 1000 bytes over 999 + 1 ms
  job.state().writeTotal.store(1500);
  job.updateSpeed(t0 + 999ms + 50ms);  // 51 ms: the sample point stays
  EXPECT_EQ(job.GetSpeed().second, 500 * 1000 / 51);
  job.state().writeTotal.store(2000);
  job.updateSpeed(t0 + 999ms + 200ms);
  EXPECT_EQ(job.GetSpeed().second, 1000 * 1000 / 201);
}

}  // namespace
}  // namespace larimo::quarnexrsync
