#include "ostrel/pkg/session/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/signal.h"
#include "base/task.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/endpoint/local/endpoint.h"
#include "ostrel/pkg/session/store.h"
#include "testing/file_tree.h"

using larimo::testutil::FileTree;
using larimo::testutil::ReadFile;
using larimo::testutil::WriteFile;

namespace larimo::ostrel::session {
namespace {

namespace stdfs = std::filesystem;

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/session-ctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = filesystem::HomeDirectory();
    filesystem::SetHomeDirectory(dir_ + "/home");
    stdfs::create_directories(dir_ + "/home");
    alpha_ = dir_ + "/alpha";
    beta_ = dir_ + "/beta";
    stdfs::create_directories(alpha_);
    stdfs::create_directories(beta_);
    local::RegisterProtocolHandler();
    ControllerTimes().reconnectWait = std::chrono::milliseconds(50);
    ControllerTimes().rescanWait = std::chrono::milliseconds(50);
    tracker_ = std::make_shared<state::Tracker>();
  }
  void TearDown() override {
    EXPECT_TRUE(WaitTasksGone("ostrel-", std::chrono::seconds(10)));
    filesystem::SetHomeDirectory(saved_);
    stdfs::remove_all(dir_);
  }

  url::URL Local(const std::string& path) {
    url::URL u;
    u.set_path(path);
    return u;
  }

  std::shared_ptr<controller> Create(sync::SynchronizationMode mode) {
    Configuration config;
    config.set_synchronizationmode(static_cast<sync_pb::SynchronizationMode>(mode));
    // Cycles run on flush only, so each step of a test is one known cycle.
    config.set_watchmode(::session::WatchModeNoWatch);
    auto c = controller::newSession(tracker_, Local(alpha_), Local(beta_), config, {}, {}, {}, "");
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  void Flush(controller& c) {
    auto st = c.flush("", false, Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }

  // Waits on the session states until `done` holds; false after `limit`.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    Signal stop;
    std::thread timer([&] {
      if (!stop.WaitFor(limit)) tracker_->NotifyOfChange();
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool met = false;
    for (uint64_t seen = 0;;) {
      if ((met = done())) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      seen = tracker_->WaitForChange(seen).index;
    }
    stop.Set();
    timer.join();
    return met;
  }

  std::string dir_, saved_, alpha_, beta_;
  std::shared_ptr<state::Tracker> tracker_;
};

// Hooks the cycle only for the life of one test.
struct ScopedCycleHook {
  explicit ScopedCycleHook(std::function<void(CyclePoint)> hook) { CycleHook() = std::move(hook); }
  ~ScopedCycleHook() { CycleHook() = nullptr; }
};

struct ModeCase {
  sync::SynchronizationMode mode;
  // After both sides changed "both.txt": its content on alpha and beta, and whether a
  // conflict is reported.
  std::string alphaBoth, betaBoth;
  bool conflict;
  // Whether beta's own file "b.txt" reaches alpha, and whether beta keeps it.
  bool bReachesAlpha, betaKeepsB;
};

const ModeCase kModeCases[] = {
    {sync::SynchronizationModeTwoWaySafe, "alpha2", "beta2", true, true, true},
    {sync::SynchronizationModeTwoWayResolved, "alpha2", "alpha2", false, true, true},
    {sync::SynchronizationModeOneWaySafe, "alpha2", "beta2", true, false, true},
    {sync::SynchronizationModeOneWayReplica, "alpha2", "alpha2", false, false, false},
};

// A session in each mode through its life: initial sync, one-sided edits, edits on both
// sides, pause and resume, termination; checked against the tree the mode implies.
TEST_F(ControllerTest, LifecycleInEachMode) {
  for (const ModeCase& mc : kModeCases) {
    SCOPED_TRACE(sync::String(mc.mode));
    stdfs::remove_all(alpha_);
    stdfs::remove_all(beta_);
    WriteFile(alpha_ + "/a.txt", "A");
    WriteFile(alpha_ + "/sub/deep.txt", "deep");
    WriteFile(alpha_ + "/both.txt", "same");
    WriteFile(beta_ + "/b.txt", "B");
    WriteFile(beta_ + "/both.txt", "same");

    auto c = Create(mc.mode);
    ASSERT_TRUE(c);
    Flush(*c);
    EXPECT_EQ(ReadFile(beta_ + "/a.txt"), "A");
    EXPECT_EQ(ReadFile(beta_ + "/sub/deep.txt"), "deep");
    EXPECT_EQ(stdfs::exists(alpha_ + "/b.txt"), mc.bReachesAlpha);
    EXPECT_EQ(stdfs::exists(beta_ + "/b.txt"), mc.betaKeepsB);

    // One side only: alpha's edit wins everywhere.
    WriteFile(alpha_ + "/a.txt", "A2");
    Flush(*c);
    EXPECT_EQ(ReadFile(beta_ + "/a.txt"), "A2");

    // Both sides.
    WriteFile(alpha_ + "/both.txt", "alpha2");
    WriteFile(beta_ + "/both.txt", "beta2");
    Flush(*c);
    EXPECT_EQ(ReadFile(alpha_ + "/both.txt"), mc.alphaBoth);
    EXPECT_EQ(ReadFile(beta_ + "/both.txt"), mc.betaBoth);
    State st = c->currentState();
    EXPECT_EQ(!st.conflicts.empty(), mc.conflict);
    EXPECT_EQ(st.lastError, "");
    EXPECT_GE(st.successfulSynchronizationCycles, 3u);

    // Pause: no loop, flush refused; edits wait for the resume.
    ASSERT_TRUE(c->halt(HaltModePause, ""));
    EXPECT_EQ(c->flush("", false, Context::Background()).error().message(), "session is paused");
    WriteFile(alpha_ + "/late.txt", "late");
    ASSERT_TRUE(c->resume(""));
    Flush(*c);
    EXPECT_EQ(ReadFile(beta_ + "/late.txt"), "late");

    // Nothing of staging or work files is left in either tree, nor in the staging folder
    // once the session has stopped (a cycle's staging folder is removed in the background).
    for (const auto& root : {alpha_, beta_}) {
      for (const auto& [path, content] : FileTree(root)) {
        EXPECT_EQ(path.find(".ostrel-temporary"), std::string::npos) << path;
      }
    }

    const std::string id = c->session()->identifier();
    ASSERT_TRUE(c->halt(HaltModeTerminate, ""));
    EXPECT_TRUE(FileTree(dir_ + "/home/.sync2way/staging").empty());
    EXPECT_FALSE(stdfs::exists(*pathForSession(id)));
    EXPECT_FALSE(stdfs::exists(*pathForArchive(id)));
    EXPECT_EQ(c->flush("", true, Context::Background()).error().message(), "controller disabled");
    EXPECT_EQ(c->currentState().status, Disconnected);
  }
}

// A saved session is picked up again from its files, with the archive as the ancestor: a
// deletion made while it was not running is carried over, not undone.
TEST_F(ControllerTest, LoadedSessionContinuesFromItsArchive) {
  WriteFile(alpha_ + "/x.txt", "x");
  WriteFile(alpha_ + "/y.txt", "y");
  auto c = Create(sync::SynchronizationModeTwoWaySafe);
  ASSERT_TRUE(c);
  Flush(*c);
  ASSERT_TRUE(c->halt(HaltModeShutdown, ""));
  stdfs::remove(beta_ + "/x.txt");
  WriteFile(alpha_ + "/y.txt", "y2");

  auto loaded = controller::loadSession(tracker_, c->session()->identifier());
  ASSERT_TRUE(loaded) << loaded.error().message();
  Flush(**loaded);
  EXPECT_FALSE(stdfs::exists(alpha_ + "/x.txt"));
  EXPECT_EQ(ReadFile(beta_ + "/y.txt"), "y2");
  ASSERT_TRUE((*loaded)->halt(HaltModeShutdown, ""));
}

// Edits made after a cycle scanned (a new file and an edit on alpha, an edit on beta of the
// file the cycle is about to replace there) survive that cycle and are synced by the next.
TEST_F(ControllerTest, EditDuringACycleIsSyncedByTheNext) {
  WriteFile(alpha_ + "/x.txt", "x");
  auto c = Create(sync::SynchronizationModeTwoWaySafe);
  ASSERT_TRUE(c);
  Flush(*c);
  WriteFile(alpha_ + "/x.txt", "x-alpha");
  {
    bool edited = false;
    ScopedCycleHook hook([&](CyclePoint point) {
      if (point != CyclePointStaged || edited) return;
      edited = true;
      WriteFile(alpha_ + "/during.txt", "during");
      WriteFile(beta_ + "/x.txt", "x-beta-during");
    });
    Flush(*c);
    ASSERT_TRUE(edited);
  }
  // Beta's edit was not overwritten; the transition reported the path instead.
  EXPECT_EQ(ReadFile(beta_ + "/x.txt"), "x-beta-during");
  EXPECT_FALSE(stdfs::exists(beta_ + "/during.txt"));
  EXPECT_EQ(c->currentState().betaProblems.size(), 1u);

  Flush(*c);
  EXPECT_EQ(ReadFile(beta_ + "/during.txt"), "during");
  EXPECT_EQ(ReadFile(alpha_ + "/x.txt"), "x-alpha");
  EXPECT_EQ(ReadFile(beta_ + "/x.txt"), "x-beta-during");
  State st = c->currentState();
  ASSERT_EQ(st.conflicts.size(), 1u);
  EXPECT_TRUE(st.betaProblems.empty());
  ASSERT_TRUE(c->halt(HaltModeShutdown, ""));
}

// With watching, a change on either side starts a cycle without a flush, and an edit made
// while a cycle runs starts the next one.
TEST_F(ControllerTest, WatchedChangesStartCyclesWithoutFlush) {
  local::EndpointTiming().pollingInterval = std::chrono::milliseconds(20);
  struct WatchCase {
    ::session::WatchMode watch;
    const char* name;
  };
  for (const WatchCase& wc : {WatchCase{::session::WatchModePortable, "recursive"},
                              WatchCase{::session::WatchModeForcePoll, "polling"}}) {
    SCOPED_TRACE(wc.name);
    stdfs::remove_all(alpha_);
    stdfs::remove_all(beta_);
    WriteFile(alpha_ + "/first.txt", "1");
    stdfs::create_directories(beta_);
    Configuration config;
    config.set_synchronizationmode(
        static_cast<sync_pb::SynchronizationMode>(sync::SynchronizationModeTwoWaySafe));
    config.set_watchmode(wc.watch);
    std::atomic<bool> editDuringCycle{false};
    ScopedCycleHook hook([&](CyclePoint point) {
      if (point == CyclePointStaged && editDuringCycle.exchange(false)) {
        WriteFile(alpha_ + "/during.txt", "during");
      }
    });
    auto created =
        controller::newSession(tracker_, Local(alpha_), Local(beta_), config, {}, {}, {}, "");
    ASSERT_TRUE(created) << created.error().message();
    auto c = *created;
    auto has = [](const std::string& path, const std::string& content) {
      return stdfs::exists(path) && ReadFile(path) == content;
    };

    EXPECT_TRUE(WaitUntil([&] { return has(beta_ + "/first.txt", "1"); }));
    WriteFile(alpha_ + "/a.txt", "from alpha");
    EXPECT_TRUE(WaitUntil([&] { return has(beta_ + "/a.txt", "from alpha"); }));
    WriteFile(beta_ + "/sub/b.txt", "from beta");
    EXPECT_TRUE(WaitUntil([&] { return has(alpha_ + "/sub/b.txt", "from beta"); }));

    // The hook writes during.txt only from inside a cycle, after its scan.
    editDuringCycle = true;
    WriteFile(beta_ + "/trigger.txt", "t");
    EXPECT_TRUE(WaitUntil([&] { return has(beta_ + "/during.txt", "during"); }));
    EXPECT_FALSE(editDuringCycle);
    EXPECT_EQ(c->currentState().lastError, "");
    ASSERT_TRUE(c->halt(HaltModeTerminate, ""));
  }
  local::EndpointTiming().pollingInterval = std::chrono::milliseconds(0);
}

TEST_F(ControllerTest, CreationFailsCleanlyWhenBetaCannotBeReached) {
  Configuration config;
  url::URL ssh;
  ssh.set_protocol(url::kProtocolSSH);
  ssh.set_hostname("h");
  ssh.set_path("/p");
  auto c = controller::newSession(tracker_, Local(alpha_), ssh, config, {}, {}, {}, "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "unable to connect to beta: unknown protocol: SSH");
  EXPECT_TRUE(FileTree(dir_ + "/home/.sync2way/sessions").empty());
}

TEST_F(ControllerTest, RootDeletionHaltsWithoutTouchingTheOtherSide) {
  WriteFile(alpha_ + "/keep.txt", "k");
  auto c = Create(sync::SynchronizationModeTwoWaySafe);
  ASSERT_TRUE(c);
  Flush(*c);
  stdfs::remove_all(alpha_);
  (void)c->flush("", true, Context::Background());
  uint64_t seen = 0;
  while (c->currentState().status != HaltedOnRootDeletion) {
    seen = tracker_->WaitForChange(seen).index;
  }
  EXPECT_EQ(ReadFile(beta_ + "/keep.txt"), "k");
  ASSERT_TRUE(c->halt(HaltModeShutdown, ""));
}

}  // namespace
}  // namespace larimo::ostrel::session
