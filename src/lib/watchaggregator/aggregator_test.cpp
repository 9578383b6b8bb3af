#include "lib/watchaggregator/aggregator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "lib/fs/basicfs.h"
#include "lib/watchaggregator/aggregator_internal.h"

namespace larimo::watchaggregator {
namespace {

using fs::EventType;
using internal::Aggregator;

constexpr Duration kPatience = 5s;  // real time, for hand-overs between tasks

// An aggregator driven step by step on a fake clock, as its task would drive it.
class Steps : public ::testing::Test {
 protected:
  void Make(int delayS) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    FolderConfiguration cfg;
    cfg.Path = "/data/photos";
    cfg.FSWatcherDelayS = delayS;
    agg_ = std::make_unique<Aggregator>(out_, cfg, ctx, &clock_);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    EXPECT_TRUE(WaitTasksGone("watchaggregator", kPatience));
    agg_.reset();
  }
  void Event(const std::string& name, EventType t = EventType::kNonRemove) {
    agg_->NewEvent(fs::Event{name, t});
  }
  // Moves the clock and handles a timer firing, if one came.
  void Advance(Duration d) {
    clock_.Advance(d);
    agg_->RunOnce(nullptr, nullptr, false);
  }
  std::optional<Batch> NextBatch(Duration limit = kPatience) {
    std::optional<Batch> b;
    if (out_->RecvFor(limit, &b) != ChanStatus::kOk) return std::nullopt;
    std::sort(b->begin(), b->end());
    return b;
  }
  // The delay the finished release hands back, taken as the task would take it.
  Duration HandedBack() {
    std::optional<Duration> d;
    EXPECT_EQ(agg_->ResetC().RecvFor(kPatience, &d), ChanStatus::kOk);
    agg_->ResetNotifyTimer(d.value_or(Duration::zero()));
    return d.value_or(Duration::zero());
  }
  std::vector<std::string> Tracked(const internal::EventDir& d, const std::string& at = "") {
    std::vector<std::string> out;
    for (const auto& [n, _] : d.events) out.push_back(at + n);
    for (const auto& [n, sub] : d.dirs) {
      auto more = Tracked(*sub, at + n + "/");
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<Chan<Batch>> out_ = std::make_shared<Chan<Batch>>(0);
  CancelFunc cancel_;
  std::unique_ptr<Aggregator> agg_;
};

TEST(NotifyTimeout, Table) {
  EXPECT_EQ(internal::NotifyTimeout(10), 60s);
  EXPECT_EQ(internal::NotifyTimeout(5), 30s);
  EXPECT_EQ(internal::NotifyTimeout(100), 100s);
  EXPECT_EQ(internal::NotifyTimeout(59), 60s);
  FolderConfiguration cfg{"D:/photos", fs::FilesystemType::kBasic, 10};
  EXPECT_EQ(cfg.Description(), "aggregator:D:/photos");
}

TEST_F(Steps, IdleTimerStartsWithTheFirstEvent) {
  Make(10);
  Advance(10s);  // nothing tracked: the timer goes idle
  EXPECT_TRUE(agg_->notifyTimerNeedsReset());
  Advance(30s);
  Event("a.txt");
  EXPECT_FALSE(agg_->notifyTimerNeedsReset());
  Advance(9900ms);
  EXPECT_FALSE(NextBatch(50ms));
  Advance(100ms);
  EXPECT_EQ(NextBatch(), Batch{"a.txt"});
  EXPECT_EQ(HandedBack(), 10s);
  EXPECT_EQ(agg_->EventCount(), 0);
}

TEST_F(Steps, FoldsChildrenIntoTheirFolder) {
  Make(10);
  MonoTime t0 = clock_.Now();
  Event("d/x");
  clock_.Advance(1s);
  Event("d/y", EventType::kRemove);
  clock_.Advance(1s);
  Event("d");
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"d"});
  const auto& ev = agg_->root().events.at("d");
  EXPECT_EQ(ev.firstModTime, t0);
  EXPECT_EQ(ev.lastModTime, t0 + 2s);
  EXPECT_EQ(ev.evType, EventType::kMixed);
  EXPECT_EQ(agg_->EventCount(), 1);
  EXPECT_EQ(agg_->Count(EventType::kMixed), 1);
  // Below a tracked folder only its time and kind change.
  clock_.Advance(1s);
  Event("d/x/y");
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"d"});
  EXPECT_EQ(agg_->root().events.at("d").lastModTime, t0 + 3s);
  EXPECT_EQ(agg_->EventCount(), 1);
}

TEST_F(Steps, FullFoldersAreTrackedInstead) {
  Make(10);
  for (int i = 0; i < kMaxFilesPerDir; ++i) Event("d/f" + std::to_string(i));
  EXPECT_EQ(agg_->EventCount(), kMaxFilesPerDir);
  Event("d/one-more", EventType::kRemove);
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"d"});
  EXPECT_EQ(agg_->root().events.at("d").evType, EventType::kMixed);
  EXPECT_EQ(agg_->EventCount(), 1);
  // Deeper: a full folder two levels down makes that folder tracked.
  for (int i = 0; i < kMaxFilesPerDir; ++i) Event("e/g/f" + std::to_string(i));
  Event("e/g/h/deep");
  EXPECT_EQ(agg_->root().dirs.at("e")->events.count("g"), 1u);
  EXPECT_EQ(agg_->EventCount(), 2);
}

TEST_F(Steps, FloodBecomesTheWholeRoot) {
  Make(10);
  MonoTime t0 = clock_.Now();
  for (int i = 0; i < kMaxFiles; ++i) {
    Event("a" + std::to_string(i % 4) + "/f" + std::to_string(i), EventType::kRemove);
  }
  EXPECT_EQ(agg_->EventCount(), kMaxFiles);
  clock_.Advance(1s);
  Event("z");
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"."});
  EXPECT_EQ(agg_->root().events.at(".").firstModTime, t0);
  EXPECT_EQ(agg_->root().events.at(".").evType, EventType::kMixed);
  EXPECT_EQ(agg_->EventCount(), 1);
  // While "." is due, everything else is dropped.
  Event("other");
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"."});
  Advance(10s);
  EXPECT_EQ(NextBatch(), Batch{"."});
}

TEST_F(Steps, RootChildLimit) {
  Make(10);
  for (int i = 0; i < kMaxRootChildren; ++i) Event("d" + std::to_string(i) + "/x");
  EXPECT_EQ(agg_->root().ChildCount(), static_cast<size_t>(kMaxRootChildren));
  Event("new/x");
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"."});
}

TEST_F(Steps, RemovalsWaitUnlessOnlyRemovalsAreLeft) {
  Make(10);
  clock_.Advance(2s);
  Event("A");
  Event("R", EventType::kRemove);
  Advance(8s);  // the timer made at t=0 fires at t=10: both quiet for 8 s
  EXPECT_EQ(NextBatch(), Batch{"A"});
  EXPECT_EQ(NextBatch(), Batch{"R"});
  HandedBack();
  // With another non-remove change still settling, the removal stays behind.
  Event("A2");
  Event("R2", EventType::kRemove);
  clock_.Advance(8s);
  Event("B");
  Advance(2s);
  EXPECT_EQ(NextBatch(), Batch{"A2"});
  HandedBack();
  EXPECT_EQ(agg_->Count(EventType::kRemove), 1);
  EXPECT_EQ(agg_->Count(EventType::kNonRemove), 1);
  // The next firing takes B; then only the removal is left, so it goes too.
  Advance(10s);
  EXPECT_EQ(NextBatch(), Batch{"B"});
  EXPECT_EQ(NextBatch(), Batch{"R2"});
  HandedBack();
}

TEST_F(Steps, RemovalsGoOutAfterTheTimeoutWithChangesAround) {
  Make(10);
  Event("R", EventType::kRemove);
  // A non-remove change that never settles keeps the removal waiting until the time-out.
  for (int i = 0; i < 7; ++i) {
    clock_.Advance(5s);
    Event("busy");
    clock_.Advance(4s);
    Event("busy");
    Advance(1s);
    if (auto b = NextBatch(50ms)) {
      // Past the time-out both are due, whatever their quiet time.
      EXPECT_GE(i, 5);
      EXPECT_EQ(*b, Batch{"busy"});
      EXPECT_EQ(NextBatch(), Batch{"R"});
      HandedBack();
      return;
    }
  }
  FAIL() << "the removal never went out";
}

TEST_F(Steps, ReleaseHandsBackTheNextDelay) {
  Make(10);
  struct Case {
    Duration sending, next;
  };
  const Case kCases[] = {{12s, 1ms}, {3s, 7s}, {500ms, 10s}, {9999500us, 1ms}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(DurationString(c.sending));
    Event("f");
    Advance(10s);
    ASSERT_TRUE(agg_->root().events.empty());
    // The reader is slow: the clock moves before the batch is taken.
    clock_.Advance(c.sending);
    EXPECT_EQ(NextBatch(), Batch{"f"});
    EXPECT_EQ(HandedBack(), c.next);
  }
}

TEST_F(Steps, PathsInProgressAreSkipped) {
  Make(10);
  auto item = [](events::EventType t, std::string path) {
    events::Event e;
    e.Type = t;
    e.Data = events::DataMap{{"item", std::move(path)}};
    return e;
  };
  agg_->BusEvent(item(events::ItemStarted, "sub/a"));
  Event("sub/a");
  Event("sub/b");
  EXPECT_EQ(Tracked(agg_->root()), std::vector<std::string>{"sub/b"});
  agg_->BusEvent(item(events::ItemFinished, "sub/a"));
  Event("sub/a");
  EXPECT_EQ(Tracked(agg_->root()), (std::vector<std::string>{"sub/a", "sub/b"}));
  events::Event bad;
  bad.Type = events::ItemStarted;
  EXPECT_DEATH(agg_->BusEvent(bad), "bug");
}

TEST(EventDir, EmptyFolderQuestionsAreBugs) {
  internal::EventDir d;
  EXPECT_DEATH((void)d.FirstModTime(MonoTime()),
               "bug: firstModTime must not be used on empty eventDir");
  EXPECT_DEATH((void)d.EventType(), "bug: eventType must not be used on empty eventDir");
}

// The task as Aggregate starts it, on its own bus: it follows ItemStarted and ends with
// its context.
TEST(Aggregate, TaskOnFakeClockAndOwnBus) {
  FakeClock clock;
  auto bus = events::NewLogger(&clock);
  Go("test-bus", [bus] { bus->Serve(); });
  auto in = std::make_shared<Chan<fs::Event>>(0);
  auto out = std::make_shared<Chan<Batch>>(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  FolderConfiguration cfg{"/data", fs::FilesystemType::kBasic, 10};
  Aggregate(in, out, cfg, ctx, Options{&clock, bus.get()});
  // Each hand-over completes only once the task has handled the previous event; the last
  // one may be handled after the clock moved, so the clock moves until both came out.
  ASSERT_TRUE(in->Send(fs::Event{"a", EventType::kNonRemove}));
  ASSERT_TRUE(in->Send(fs::Event{"b", EventType::kRemove}));
  ASSERT_TRUE(in->Send(fs::Event{"a", EventType::kNonRemove}));
  std::vector<Batch> batches;
  for (int i = 0; i < 10 && batches.size() < 2; ++i) {
    clock.Advance(10s);
    std::optional<Batch> got;
    while (out->RecvFor(200ms, &got) == ChanStatus::kOk) batches.push_back(*got);
  }
  EXPECT_EQ(batches, (std::vector<Batch>{{"a"}, {"b"}}));
  cancel();
  EXPECT_TRUE(WaitTasksGone("watchaggregator", kPatience));
  bus->Stop();
  EXPECT_TRUE(WaitTasksGone("test-bus", kPatience));
}

// Watch and aggregate a real temp tree, end to end, on the real clock with a 1 s delay.
TEST(Aggregate, WatchToBatchesEndToEnd) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "larimo-agg-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/sub");
  auto fs = fs::NewBasicFilesystem(dir);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = fs->Watch(".", nullptr, ctx, true);
  ASSERT_TRUE(q.ok()) << q.error().message();
  auto out = std::make_shared<Chan<Batch>>(0);
  FolderConfiguration cfg{dir, fs::FilesystemType::kBasic, 1};
  Aggregate(q->events, out, cfg, ctx);
  std::ofstream(dir + "/sub/a") << "x";
  std::ofstream(dir + "/b") << "x";
  std::set<std::string> seen;
  MonoTime deadline = std::chrono::steady_clock::now() + kPatience;
  while (seen.count("sub/a") == 0 || seen.count("b") == 0) {
    std::optional<Batch> got;
    ASSERT_EQ(out->RecvUntil(deadline, &got), ChanStatus::kOk);
    seen.insert(got->begin(), got->end());
  }
  std::filesystem::remove(dir + "/b");
  std::optional<Batch> got;
  ASSERT_EQ(out->RecvFor(kPatience, &got), ChanStatus::kOk);
  EXPECT_EQ(*got, Batch{"b"});
  cancel();
  EXPECT_TRUE(WaitTasksGone("watchaggregator", kPatience));
  EXPECT_TRUE(WaitTasksGone("fs-watch", kPatience));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace larimo::watchaggregator
