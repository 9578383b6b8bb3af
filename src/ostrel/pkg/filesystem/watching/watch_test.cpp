/*
 * Runs the watch against real directories and reads what it sends. The fixture starts it on a
 * separate task, waits for the first empty path as the sign that the watch is in place, and leaves
 * the test body to change files after that. The task stores its result before setting the signal,
 * so the result may be read only once the signal has been seen.
 */
#include "ostrel/pkg/filesystem/watching/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/task.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::filesystem::watching {
namespace {

using testutil::TempDir;
using namespace std::chrono_literals;

constexpr Duration kPatience = 5s;  // real time; events normally arrive within milliseconds

// WatchRecursive on its own task over <temp>/root; the watch's end is kept in `ended`.
class WatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = internal::watchRootCheckIntervalNanos.load();
    // With the normal five seconds between checks, a replaced parent would be noticed only about
    // when kPatience runs out.
    internal::watchRootCheckIntervalNanos = std::chrono::nanoseconds(50ms).count();
    base_.Mkdir("parent/root");
    target_ = base_ / "parent/root";
  }
  void TearDown() override {
    if (cancel_) cancel_();
    // The task reaches target_, ended_ and done_ through the fixture, so it has to finish before
    // they are destroyed.
    if (started_) {
      EXPECT_TRUE(done_.WaitFor(kPatience));
    }
    internal::watchRootCheckIntervalNanos = saved_;
  }
  void Start(size_t capacity = 100) {
    events_ = std::make_shared<Chan<std::string>>(capacity);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    started_ = true;
    Go("watch-test", [this, ctx = ctx, events = events_] {
      ended_ = WatchRecursive(ctx, target_, *events);
      done_.Set();
    });
    // The strobe comes first, once the watch is in place.
    ASSERT_EQ(Next(), "");
  }
  std::string Next() {
    std::optional<std::string> ev;
    // A timeout and a closed channel both give this marker, which no test uses as a file name.
    if (events_->RecvUntil(std::chrono::steady_clock::now() + kPatience, &ev) != ChanStatus::kOk)
      return "<none>";
    return *ev;
  }
  // Reads paths until `want` arrives; false when it does not in time.
  bool WaitFor(const std::string& want) {
    for (;;) {
      std::string p = Next();
      if (p == want) return true;
      if (p == "<none>") return false;
    }
  }
  std::string End() {
    EXPECT_TRUE(done_.WaitFor(kPatience));
    return ended_.message();
  }

  TempDir base_;
  std::string target_;
  std::shared_ptr<Chan<std::string>> events_;
  CancelFunc cancel_;
  bool started_ = false;
  Signal done_;
  Error ended_;
  int64_t saved_ = 0;
};

TEST_F(WatchFixture, NestedChangesArriveAsSynchronizationPaths) {
  Start();
  base_.Write("parent/sibling", "dropped");
  base_.Mkdir("parent/root/a/b");
  base_.Write("parent/root/a/b/f", "x");
  EXPECT_TRUE(WaitFor("a/b/f"));
  // The notifier sits on the parent, so the watch outlives the removal of its target.
  std::filesystem::remove_all(target_);
  EXPECT_TRUE(WaitFor(""));          // the target itself
  base_.Mkdir("parent/root/again");  // re-created: watched again
  EXPECT_TRUE(WaitFor("again"));
  cancel_();
  EXPECT_EQ(End(), "watch cancelled");
}

TEST_F(WatchFixture, SiblingsAreDropped) {
  Start();
  base_.Write("parent/sibling", "x");
  base_.Write("parent/rootish/y", "x");
  base_.Write("parent/root/marker", "x");
  std::set<std::string> seen;
  // The marker is written last and ends the reading, so the test need not wait out a timeout to
  // know that nothing more came.
  for (std::string p = Next(); p != "marker"; p = Next()) {
    ASSERT_NE(p, "<none>");
    seen.insert(p);
  }
  for (const std::string& p : seen) EXPECT_EQ(p.rfind("sibling", 0), std::string::npos) << p;
  EXPECT_EQ(seen.count("y"), 0u);
}

TEST_F(WatchFixture, ReplacedParentEndsTheWatch) {
  Start();
  // The old directory lives on under another name, so its inode cannot be reused and the new
  // parent is sure to differ.
  std::filesystem::rename(base_ / "parent", base_ / "old");
  base_.Mkdir("parent/root");
  EXPECT_EQ(End(), "watch root change");
}

TEST_F(WatchFixture, FullChannelEndsTheWatch) {
  // Start takes the strobe out of the single slot; the first change fills it again, nobody reads,
  // and the next one does not fit.
  Start(1);
  for (int i = 0; i < 10; ++i) base_.Write("parent/root/f" + std::to_string(i), "x");
  EXPECT_EQ(End(), "event forwarding overflow");
}

TEST(WatchRecursive, RefusesAMissingTargetAndAFullStrobe) {
  TempDir dir;
  Chan<std::string> events(1);
  auto ctx = Context::Background();
  EXPECT_EQ(WatchRecursive(ctx, dir / "none", events)
                .message()
                .rfind("unable to resolve symbolic links for watch target", 0),
            0u);
  // The missing target failed before the strobe, so the slot is still free for this filler, which
  // then leaves no room for the strobe of the second call.
  ASSERT_EQ(events.TrySend("x"), ChanStatus::kOk);
  EXPECT_EQ(WatchRecursive(ctx, dir.path(), events).message(),
            "strobe event overflowed events channel");
}

}  // namespace
}  // namespace larimo::ostrel::filesystem::watching
