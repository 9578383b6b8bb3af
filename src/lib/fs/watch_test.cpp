/*
 * Drives Watch on real temporary folders and reads the events it hands out. The fixture starts one
 * watch per test, and its TearDown cancels the context and waits for the watch task to end, so
 * tasks do not leak into the next test. Where silence must be shown, tests write a marker file
 * last and look at what came before it instead of sleeping. Other tests cover overflow,
 * cancellation, refused names and a file system rooted at "/".
 */
#include "lib/fs/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/task.h"
#include "lib/fs/basicfs.h"
#include "testing/temp_dir.h"

namespace larimo::fs {
namespace {

using testutil::TempDir;

}  // namespace

// Test failures print events through this function. It is found by argument-dependent lookup, so
// it stands in the named namespace, between the two unnamed ones.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "{" << e.Name << ", " << String(e.Type) << "}";
}

namespace {

constexpr Duration kPatience = 5s;  // real time; events normally arrive within milliseconds

class SuffixMatcher final : public Matcher {
 public:
  SuffixMatcher(std::string suffix, bool skip) : suffix_(std::move(suffix)), skip_(skip) {}
  bool ShouldIgnore(std::string_view p) const override {
    // The length check comes first because the subtraction is unsigned and would wrap for a path
    // shorter than the suffix. For "job.syn" and ".syn" it compares the part from index 3.
    return p.size() >= suffix_.size() && p.substr(p.size() - suffix_.size()) == suffix_;
  }
  // When true, Watch puts no inotify watch on ignored folders at all; when false, they are watched
  // and their own events are filtered out later.
  bool SkipIgnoredDirs() const override { return skip_; }

 private:
  std::string suffix_;
  bool skip_;
};

// A running watch of a temp tree, cancelled at the end of the test.
class WatchFixture : public ::testing::Test {
 protected:
  void StartWatch(std::string_view name = ".", std::shared_ptr<const Matcher> m = nullptr,
                  bool ignorePerms = true) {
    fs_ = NewBasicFilesystem(dir_.path());
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto q = fs_->Watch(name, std::move(m), ctx_, ignorePerms);
    ASSERT_TRUE(q.ok()) << q.error().message();
    q_ = *q;
  }
  void TearDown() override {
    // Empty when a test never got as far as starting a watch.
    if (cancel_) cancel_();
    EXPECT_TRUE(WaitTasksGone("fs-watch", kPatience));
  }
  // Reads events until one equals `want`; false when none came in time.
  bool WaitFor(const Event& want, std::vector<Event>* seen = nullptr) {
    // One deadline for the whole wait, so a stream of other events cannot extend it.
    MonoTime deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::optional<Event> ev;
      if (q_.events->RecvUntil(deadline, &ev) != ChanStatus::kOk) return false;
      if (seen) seen->push_back(*ev);
      if (*ev == want) return true;
    }
  }
  // True when no event at all arrives within `d`.
  bool Quiet(Duration d) {
    std::optional<Event> ev;
    return q_.events->RecvFor(d, &ev) == ChanStatus::kTimeout;
  }

  TempDir dir_;
  std::shared_ptr<BasicFilesystem> fs_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  WatchQueues q_;
};

TEST_F(WatchFixture, CreateModifyDeleteRename) {
  dir_.Mkdir("photos/2019");
  StartWatch();
  dir_.Write("photos/2019/a.jpg", "x");
  EXPECT_TRUE(WaitFor({"photos/2019/a.jpg", EventType::kNonRemove}));
  {
    std::ofstream f(dir_ / "photos/2019/a.jpg", std::ios::app);
    f << "more";
  }
  EXPECT_TRUE(WaitFor({"photos/2019/a.jpg", EventType::kNonRemove}));
  std::filesystem::rename(dir_ / "photos/2019/a.jpg", dir_ / "photos/2019/b.jpg");
  std::vector<Event> seen;
  EXPECT_TRUE(WaitFor({"photos/2019/b.jpg", EventType::kNonRemove}, &seen));
  // The kernel reports the old name of a rename before the new one, so the removal has already
  // been collected when b.jpg arrives.
  EXPECT_NE(std::find(seen.begin(), seen.end(), Event{"photos/2019/a.jpg", EventType::kRemove}),
            seen.end());
  std::filesystem::remove(dir_ / "photos/2019/b.jpg");
  EXPECT_TRUE(WaitFor({"photos/2019/b.jpg", EventType::kRemove}));
  // A folder moved within the tree is still watched under its new name.
  std::filesystem::rename(dir_ / "photos/2019", dir_ / "photos/2020");
  EXPECT_TRUE(WaitFor({"photos/2020", EventType::kNonRemove}));
  // No pause is needed after the rename: either the new watch sees this write, or the listing made
  // right after adding the watch finds the file.
  dir_.Write("photos/2020/c.jpg", "x");
  EXPECT_TRUE(WaitFor({"photos/2020/c.jpg", EventType::kNonRemove}));
}

TEST_F(WatchFixture, NewFoldersMissNothing) {
  StartWatch();
  // Made and filled faster than any watch could be added for them.
  for (int i = 0; i < 20; ++i) {
    std::string p = "n" + std::to_string(i) + "/b/c";
    std::filesystem::create_directories(dir_ / p);
    std::ofstream(dir_ / (p + "/f")) << "x";
  }
  // A file can be reported both by the listing of a new folder and by its watch. Erasing from a
  // set makes the repeats harmless, as are the events for the folders themselves.
  std::set<std::string> want;
  for (int i = 0; i < 20; ++i) want.insert("n" + std::to_string(i) + "/b/c/f");
  MonoTime deadline = std::chrono::steady_clock::now() + kPatience;
  while (!want.empty()) {
    std::optional<Event> ev;
    ASSERT_EQ(q_.events->RecvUntil(deadline, &ev), ChanStatus::kOk)
        << want.size() << " files never reported, e.g. " << *want.begin();
    want.erase(ev->Name);
  }
  // And the new folders are watched from now on.
  dir_.Write("n3/b/c/later", "x");
  EXPECT_TRUE(WaitFor({"n3/b/c/later", EventType::kNonRemove}));
}

TEST_F(WatchFixture, IgnoredPathsAndPermissions) {
  // Written before the watch starts, so that the chmod below is the one thing that could produce
  // an event for it.
  dir_.Write("keep", "x");
  StartWatch(".", std::make_shared<SuffixMatcher>(".syn", false), /*ignorePerms=*/true);
  dir_.Write("job.syn", "x");
  ASSERT_EQ(chmod((dir_ / "keep").c_str(), 0600), 0);
  // Changes in one inotify queue arrive in order, so once the marker is here, any event for the
  // two earlier changes would have been seen.
  dir_.Write("marker", "x");
  std::vector<Event> seen;
  EXPECT_TRUE(WaitFor({"marker", EventType::kNonRemove}, &seen));
  for (const Event& e : seen) EXPECT_EQ(e.Name, "marker");
}

TEST_F(WatchFixture, PermissionChangesReportedWhenAsked) {
  dir_.Write("keep", "x");
  StartWatch(".", nullptr, /*ignorePerms=*/false);
  ASSERT_EQ(chmod((dir_ / "keep").c_str(), 0600), 0);
  EXPECT_TRUE(WaitFor({"keep", EventType::kNonRemove}));
}

TEST_F(WatchFixture, SkippedFoldersAreNotWatched) {
  dir_.Mkdir("cache.syn");
  // "cache.syn/inner" does not itself end in ".syn", so the matcher would let its event through.
  // Its absence therefore shows that the folder has no watch.
  StartWatch(".", std::make_shared<SuffixMatcher>(".syn", true), true);
  dir_.Write("cache.syn/inner", "x");
  dir_.Write("marker", "x");
  std::vector<Event> seen;
  EXPECT_TRUE(WaitFor({"marker", EventType::kNonRemove}, &seen));
  for (const Event& e : seen) EXPECT_EQ(e.Name, "marker");
}

TEST_F(WatchFixture, FullBackendBecomesOneOverflowRecord) {
  StartWatch();
  // The counter covers the whole process and may already be above zero from earlier tests, so the
  // wait compares it with this value.
  const uint64_t dropsBefore = internal::watchBackendDrops.load();
  // Nobody reads: the task holds the first change, the backend fills up with the next 500.
  for (int i = 0; i < 700; ++i) std::ofstream(dir_ / ("f" + std::to_string(i)));
  MonoTime deadline = std::chrono::steady_clock::now() + kPatience;
  while (internal::watchBackendDrops.load() == dropsBefore) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "backend never filled";
    std::this_thread::sleep_for(1ms);
  }
  std::optional<Event> first, second;
  // Taking f0 frees the task, which then finds 500 changes waiting, throws them away and sends the
  // single "." read next.
  ASSERT_EQ(q_.events->RecvFor(kPatience, &first), ChanStatus::kOk);
  EXPECT_EQ(first->Name, "f0");
  ASSERT_EQ(q_.events->RecvFor(kPatience, &second), ChanStatus::kOk);
  EXPECT_EQ(*second, (Event{".", EventType::kNonRemove}));
  // Later changes are delivered one by one again.
  dir_.Write("after", "x");
  std::vector<Event> seen;
  EXPECT_TRUE(WaitFor({"after", EventType::kNonRemove}, &seen));
  // Each empty file is one change. By the first drop 502 are used up: f0, the 500 queued and the
  // dropped one. At most 198 of the 700 can still follow, and "after" makes 199.
  EXPECT_LT(seen.size(), 200u);
}

TEST_F(WatchFixture, CancelEndsTheTaskEvenWhileHandingOver) {
  StartWatch();
  dir_.Write("a", "x");
  // The task is now waiting for a reader that never comes.
  cancel_();
  EXPECT_TRUE(WaitTasksGone("fs-watch", kPatience));
  std::optional<Event> ev;
  // The queue has no buffer, so an event whose handover was given up leaves nothing behind to
  // read.
  EXPECT_NE(q_.events->TryRecv(&ev), ChanStatus::kOk);
}

TEST_F(WatchFixture, WatchOfASubfolder) {
  dir_.Mkdir("sub/x");
  StartWatch("sub");
  dir_.Write("other", "x");
  dir_.Write("sub/x/f", "x");
  std::vector<Event> seen;
  // Names stay relative to the root of the file system, not to the watched folder: "sub/x/f", not
  // "x/f".
  EXPECT_TRUE(WaitFor({"sub/x/f", EventType::kNonRemove}, &seen));
  for (const Event& e : seen) EXPECT_NE(e.Name, "other");
}

TEST(Watch, Refusals) {
  TempDir outside, dir;
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "out").c_str()), 0);
  auto fs = NewBasicFilesystem(dir.path());
  auto ctx = Context::Background();
  EXPECT_TRUE(Is(fs->Watch("../x", nullptr, ctx, true).error(), ErrNotRelative));
  // The name itself is clean; it is refused because the link leads out of the root.
  EXPECT_TRUE(Is(fs->Watch("out", nullptr, ctx, true).error(), ErrOutsideRoot));
  EXPECT_FALSE(fs->Watch("missing", nullptr, ctx, true).ok());
  // Each refusal comes before Watch starts its task, so none may be left running.
  EXPECT_EQ(CountTasks("fs-watch"), 0u);
}

TEST(Watch, WholeMachineNamesAreRelativeToSlash) {
  TempDir dir;
  auto fs = NewBasicFilesystem("/");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = fs->Watch(dir.path(), nullptr, ctx, true);
  ASSERT_TRUE(q.ok()) << q.error().message();
  dir.Write("f", "x");
  std::optional<Event> ev;
  ASSERT_EQ(q->events->RecvFor(kPatience, &ev), ChanStatus::kOk);
  // The name is the absolute path without its leading "/": "/tmp/t/f" becomes "tmp/t/f". Watch
  // resolves links in the folder first, so this holds as long as the temporary path contains none.
  EXPECT_EQ(ev->Name, (dir / "f").substr(1));
  // There is no fixture here to end the watch, so the test cancels it and waits itself.
  cancel();
  EXPECT_TRUE(WaitTasksGone("fs-watch", kPatience));
}

}  // namespace
}  // namespace larimo::fs
