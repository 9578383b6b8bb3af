// Folders copied and moved between two larimowin processes of one user, started through a
// device's HTTP API: the job runs over the transport between the processes, and the task
// routes follow it to the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "testing/lab/lab.h"
#include "testing/lab/sent_folder.h"
#include "testing/lab/transfer.h"

namespace larimo::lab {
namespace {

namespace stdfs = std::filesystem;

constexpr auto kJobWait = std::chrono::seconds(120);
constexpr auto kPollEvery = std::chrono::milliseconds(20);
// The devices sample transfer speeds this often, so that a copy of a few seconds shows them.
constexpr const char* kSpeedTickMs = "50";
constexpr size_t kLargeFile = 25 << 20;
// The task manager runs at most two folder jobs and, for all of them together, this many
// file transfers at once.
constexpr size_t kFileWorkers = 5;
// A copy that runs long enough for a cancel to surely meet it running: it takes many
// exchanges, whatever the speed of the machine.
constexpr int kLongCopyFiles = 400;
constexpr int kShortCopyFiles = 12;
constexpr size_t kCopyFileBytes = 8 << 10;

// `count` files of random content, flat in `dir`; gives the folder's tree.
Tree MakeFiles(const std::filesystem::path& dir, int count, uint64_t seed) {
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.bin", i);
    testutil::WriteFile(dir / name, RandomBytes(kCopyFileBytes, seed * 100000 + i));
  }
  return FolderTree(dir);
}

bool IsSideFile(const std::string& name) {
  return name.ends_with(".ops") || name.ends_with(".syn");
}

// The files of `dir` under their own names, side files left out. The receiver makes a
// missing destination empty when an exchange begins, and moves the whole content over it at
// the end: such a file is empty or complete.
Tree Received(const std::filesystem::path& dir) {
  Tree t = FolderTree(dir);
  std::erase_if(t, [](const auto& e) { return IsSideFile(e.first); });
  return t;
}

// The files of `dir` whose content has arrived (every file sent is non-empty).
Tree Arrived(const std::filesystem::path& dir) {
  Tree t = Received(dir);
  std::erase_if(t, [](const auto& e) { return e.second.empty(); });
  return t;
}

// Looks every kPollEvery until `done` holds; false when it did not within kJobWait.
bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kJobWait;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(kPollEvery);
  }
  return done();
}

// One lab for the suite: starting two programs costs more than the transfers.
class TransferLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("LARIMO_TASK_TICK_MS", kSpeedTickMs, 1);
    LabOptions o;
    o.larimowin = LARIMOWIN_PATH;
    auto lab = Lab::Start(o);
    if (lab.ok()) {
      lab_ = std::move(*lab).release();
    } else {
      startError_ = lab.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(lab_, nullptr) << startError_; }

  static const LabDevice& A() { return lab_->Device(0); }
  static const LabDevice& B() { return lab_->Device(1); }

  // A new folder of this test under device `d`'s folder.
  static stdfs::path TestDir(const LabDevice& d, const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return stdfs::path(d.dir) / info->name() / name;
  }

  static inline Lab* lab_ = nullptr;
  static inline std::string startError_;
};

// Through A's API: B's folder to A (A forwards the copy to B, which pushes to A) with a 25 MiB
// file, and A's folder to B (B found in A's device list with the roots B reported). Every
// file but the ignored one, the side files and the link arrives byte-exact, empty folders
// included, and the receiver leaves no side file of its own. While the larger copy runs,
// the task status route shows its progress and speed.
TEST_F(TransferLab, FolderCopiesBetweenTwoProcessesThroughTheHttpApi) {
  struct Case {
    const char* name;
    const LabDevice* from;
    const LabDevice* to;
    size_t bigBytes;
  };
  for (const Case& c :
       {Case{"B to A", &B(), &A(), kLargeFile}, Case{"A to B", &A(), &B(), size_t{0}}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path src = TestDir(*c.from, "send") / "tree";
    const SentFolder sent = MakeSentFolder(src, c.bigBytes);
    const stdfs::path dest = TestDir(*c.to, "recv");
    stdfs::create_directories(dest);
    auto key = StartTransfer(*lab_, *c.from, "copy", AbsPath(*c.from, src.string()),
                             AbsPath(*c.to, dest.string()));
    ASSERT_TRUE(key.ok()) << key.error().message();
    bool sawProgress = false, sawSpeed = false;
    auto err = WaitJob(*lab_, *c.from, *key, kJobWait, kPollEvery,
                       [&](const models::TaskStatusResponseResult& st) {
                         if (st.TotalProgress >= 100) return;
                         sawProgress |= st.TotalProgress > 0;
                         sawSpeed |= st.TotalUploadSpeed > 0;
                       });
    ASSERT_TRUE(err.ok()) << err.error().message();
    EXPECT_EQ(*err, "");
    EXPECT_EQ(FolderTree(dest), CopiedInto(sent.arrives));
    EXPECT_FALSE(stdfs::is_symlink(dest / "tree/link"));
    if (c.bigBytes > 0) {
      EXPECT_TRUE(sawProgress) << "no progress between 0 and 100 while the copy ran";
      EXPECT_TRUE(sawSpeed) << "no speed while the copy ran";
    }
  }
}

// A move from B to A through A's API removes from B only what it sent: the ignored file, the
// side files and the link stay, with the folders that hold them.
TEST_F(TransferLab, MoveBetweenTwoProcessesLeavesOnlyWhatWasNotSent) {
  const stdfs::path src = TestDir(B(), "send") / "tree";
  const SentFolder sent = MakeSentFolder(src);
  const stdfs::path dest = TestDir(A(), "recv");
  stdfs::create_directories(dest);
  auto key =
      StartTransfer(*lab_, B(), "move", AbsPath(B(), src.string()), AbsPath(A(), dest.string()));
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto err = WaitJob(*lab_, B(), *key, kJobWait, kPollEvery);
  ASSERT_TRUE(err.ok()) << err.error().message();
  EXPECT_EQ(*err, "");
  EXPECT_EQ(FolderTree(dest), CopiedInto(sent.arrives));
  EXPECT_EQ(FolderTree(src), sent.staysAfterMove);
}

// Four folder copies from A to B through A's API: two long ones take both folder workers,
// the third and fourth wait in the queue. The waiting third and the running first are
// cancelled through the task cancel route. The first stops: after the cancel at most the
// files then in flight arrive, and what arrived is byte-exact. The third is never handed to
// a worker: nothing of it, not even its folder, reaches B. Both leave the task status at
// once, and a second cancel finds no job. The second and the fourth (which a folder worker
// takes past the cancelled third) arrive byte-exact.
TEST_F(TransferLab, CancelOfARunningAndAQueuedCopy) {
  // A's list of the user's devices then holds B with its roots, whichever test ran before.
  ASSERT_TRUE(lab_->RefreshDeviceList(0).ok());
  const stdfs::path src = TestDir(A(), "send");
  const stdfs::path dest = TestDir(B(), "recv");
  stdfs::create_directories(dest);
  struct Copy {
    const char* name;
    int files;
    Tree tree;
    std::string key;
  };
  Copy copies[] = {{"running-cancelled", kLongCopyFiles, {}, ""},
                   {"running", kLongCopyFiles, {}, ""},
                   {"queued-cancelled", kShortCopyFiles, {}, ""},
                   {"queued", kShortCopyFiles, {}, ""}};
  uint64_t seed = 1;
  for (Copy& c : copies) c.tree = MakeFiles(src / c.name, c.files, seed++);
  Copy& cancelRunning = copies[0];
  Copy& running = copies[1];
  Copy& cancelQueued = copies[2];
  Copy& queued = copies[3];
  auto start = [&](Copy& c) {
    auto key = StartTransfer(*lab_, A(), "copy", AbsPath(A(), (src / c.name).string()),
                             AbsPath(B(), dest.string()));
    if (!key.ok()) return ::testing::AssertionFailure() << c.name << ": " << key.error().message();
    c.key = *key;
    return ::testing::AssertionSuccess();
  };

  // Both long copies hold a folder worker once their first file has arrived.
  ASSERT_TRUE(start(cancelRunning));
  ASSERT_TRUE(start(running));
  for (Copy* c : {&cancelRunning, &running}) {
    ASSERT_TRUE(WaitUntil([&] { return !Arrived(dest / c->name).empty(); }))
        << c->name << " did not start";
  }
  ASSERT_TRUE(start(cancelQueued));
  ASSERT_TRUE(start(queued));
  // A waiting job is found by its key, at progress 0.
  auto waiting = TaskStatus(*lab_, A(), cancelQueued.key);
  ASSERT_TRUE(waiting.ok()) << waiting.error().message();
  EXPECT_EQ(waiting->TotalProgress, 0);
  EXPECT_EQ(waiting->Err, "");

  auto answer = CancelTask(*lab_, A(), cancelQueued.key);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "");
  // The long copies held both workers from before the third was added until after its
  // cancel, so it was still waiting when cancelled.
  for (Copy* c : {&cancelRunning, &running}) {
    auto st = TaskStatus(*lab_, A(), c->key);
    ASSERT_TRUE(st.ok()) << c->name << ": " << st.error().message();
    ASSERT_LT(st->TotalProgress, 100) << c->name << " ended too soon for this test";
    ASSERT_EQ(st->Err, "") << c->name;
  }

  answer = CancelTask(*lab_, A(), cancelRunning.key);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, "");
  const size_t atCancel = Arrived(dest / cancelRunning.name).size();

  // A cancelled job is not kept: the status route no longer knows it, and neither does a
  // second cancel.
  for (Copy* c : {&cancelRunning, &cancelQueued}) {
    auto err = TaskStatusError(*lab_, A(), c->key);
    ASSERT_TRUE(err.ok()) << err.error().message();
    EXPECT_EQ(*err, "not found job") << c->name;
    auto again = CancelTask(*lab_, A(), c->key);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, "job not found") << c->name;
  }

  for (Copy* c : {&running, &queued}) {
    auto err = WaitJob(*lab_, A(), c->key, kJobWait, kPollEvery);
    ASSERT_TRUE(err.ok()) << c->name << ": " << err.error().message();
    EXPECT_EQ(*err, "") << c->name;
    EXPECT_EQ(FolderTree(dest / c->name), c->tree) << c->name;
  }

  EXPECT_FALSE(stdfs::exists(dest / cancelQueued.name)) << "the cancelled queued copy ran";
  const size_t arrived = Arrived(dest / cancelRunning.name).size();
  EXPECT_LE(arrived, atCancel + kFileWorkers) << "files kept arriving after the cancel";
  EXPECT_LT(arrived, cancelRunning.tree.size());
  for (const auto& [path, content] : Received(dest / cancelRunning.name)) {
    auto it = cancelRunning.tree.find(path);
    ASSERT_NE(it, cancelRunning.tree.end()) << path;
    if (!content.empty()) EXPECT_EQ(content, it->second) << path;
  }
}

}  // namespace
}  // namespace larimo::lab
