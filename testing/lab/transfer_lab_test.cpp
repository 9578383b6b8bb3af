// Folders copied and moved between two larimowin processes of one user, started through a
// device's HTTP API: the job runs over the transport between the processes, and the task
// routes follow it to the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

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

}  // namespace
}  // namespace larimo::lab
