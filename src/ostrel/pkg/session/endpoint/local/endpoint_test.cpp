/*
 * Runs endpoints against a real temporary folder and checks the rules between their calls: a scan
 * before staging and transitions, local copies before transfers, entry limits, and the merging of
 * change events. The first three tests turn watching off, so scans happen only where the test asks
 * for them. The fixture also moves the home directory into the temporary folder and, after each
 * test, waits for the background tasks to end.
 */
#include "ostrel/pkg/session/endpoint/local/endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "ostrel/pkg/filesystem/paths.h"

namespace larimo::ostrel::session::local {
namespace {

namespace stdfs = std::filesystem;

// Returns the raw digest bytes, not hex text, since that is the form Stage compares and looks up.
std::string Sha1(std::string_view data) {
  auto h = sync::NewSHA1Hasher();
  h->Write(Bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return h->Sum();
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/session-ep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = filesystem::HomeDirectory();
    filesystem::SetHomeDirectory(dir_ + "/home");
    stdfs::create_directories(dir_ + "/home");
    root_ = dir_ + "/root";
    stdfs::create_directories(root_);
  }
  void TearDown() override {
    // Shutdown cancels the watcher and cache saver without waiting for them, so they must be gone
    // before their folder is removed.
    EXPECT_TRUE(WaitTasksGone("ostrel-endpoint", std::chrono::seconds(10)));
    filesystem::SetHomeDirectory(saved_);
    stdfs::remove_all(dir_);
  }
  std::shared_ptr<Endpoint> Make(Configuration c, bool alpha = false) {
    auto e = NewEndpoint(root_, "s1", ::session::Version1, c, alpha);
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // and null returned.
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : nullptr;
  }
  std::string dir_, saved_, root_;
};

TEST_F(EndpointTest, StageAndTransitionNeedAScanAndAWritableSide) {
  Configuration c;
  c.set_watchmode(::session::WatchModeNoWatch);
  auto e = Make(c);
  EXPECT_EQ(e->Stage({}, {}).error().message(),
            "multiple staging operations performed without scan");
  EXPECT_EQ(e->Transition({}).error().message(),
            "multiple transition operations performed without scan");
  // The error field is a Status, which is true on success, so this asserts that the scan worked.
  ASSERT_TRUE(e->Scan(nullptr, false).error);
  EXPECT_TRUE(e->Stage({}, {}));
  EXPECT_EQ(e->Stage({}, {}).error().message(),
            "multiple staging operations performed without scan");
  (void)e->Shutdown();

  c.set_synchronizationmode(sync_pb::SynchronizationModeOneWaySafe);
  auto readOnly = Make(c, true);
  ASSERT_TRUE(readOnly->Scan(nullptr, false).error);
  // The scan has just succeeded, so the refusal comes from the one-way mode on the alpha side and
  // not from a missing scan.
  EXPECT_EQ(readOnly->Stage({}, {}).error().message(), "endpoint is in read-only mode");
  EXPECT_EQ(readOnly->Transition({}).error().message(), "endpoint is in read-only mode");
  (void)readOnly->Shutdown();
}

// Content present elsewhere in the root is copied locally; new content needs a transfer
// against an empty base.
TEST_F(EndpointTest, StageCopiesLocalContentAndAsksForTheRest) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the scan reads it.
  std::ofstream(root_ + "/have.txt") << "present";
  Configuration c;
  c.set_watchmode(::session::WatchModeNoWatch);
  auto e = Make(c);
  ASSERT_TRUE(e->Scan(nullptr, false).error);
  // The scan recorded the digest of have.txt, so copy.txt is staged from that file and no receiver
  // is made.
  auto staged = e->Stage({"copy.txt"}, {Sha1("present")});
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(staged->paths.empty());
  EXPECT_EQ(staged->receiver, nullptr);

  // The Stage call above used up the earlier scan.
  ASSERT_TRUE(e->Scan(nullptr, false).error);
  staged = e->Stage({"new.txt"}, {Sha1("new")});
  ASSERT_TRUE(staged);
  ASSERT_EQ(staged->paths, std::vector<std::string>{"new.txt"});
  // There is no new.txt to open, so its signature keeps its default values.
  EXPECT_EQ(staged->signatures[0].blockSize, 0u);
  ASSERT_NE(staged->receiver, nullptr);
  (void)staged->receiver->finalize();
  (void)e->Shutdown();
}

TEST_F(EndpointTest, EntryCountLimits) {
  for (int i = 0; i < 8; ++i) std::ofstream(root_ + "/f" + std::to_string(i)) << i;
  Configuration c;
  c.set_watchmode(::session::WatchModeNoWatch);
  c.set_maximumentrycount(10);
  auto e = Make(c);  // 9 entries: the root and eight files
  ASSERT_TRUE(e->Scan(nullptr, false).error);
  // The limit of 10 leaves room for 1 entry beyond the 9, and two paths are asked for.
  EXPECT_EQ(e->Stage({"x", "y"}, {Sha1("x"), Sha1("y")}).error().message(),
            "staging would exceeded allowed entry count");
  auto file = std::make_shared<sync::Entry>();
  file->kind = sync::EntryKind::File;
  file->digest = Sha1("x");
  // Stage and Transition have separate flags, so one scan serves both. Here 9 entries plus two new
  // files make 11, over the limit of 10.
  auto t = e->Transition({{"x", nullptr, file}, {"y", nullptr, file}});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->problems.size(), 1u);
  EXPECT_EQ(t->problems[0].error, "transitioning would exceeded allowed entry count");
  EXPECT_EQ(t->results, (std::vector<sync::EntryPtr>{nullptr, nullptr}));
  EXPECT_FALSE(stdfs::exists(root_ + "/x"));
  (void)e->Shutdown();
}

// A burst of changes makes one poll event; the engine's own work files make none.
TEST_F(EndpointTest, WatcherCoalescesChangesAndIgnoresWorkFiles) {
  // Wide enough that a loaded machine writes the whole burst inside one window.
  const auto savedCoalescing = EndpointTiming().coalescing;
  EndpointTiming().coalescing = std::chrono::milliseconds(200);
  Configuration c;  // recursive watching by default
  auto e = Make(c);
  // Without taking this event first, the next poll would return at once and look like a reaction
  // to the work file.
  ASSERT_TRUE(e->Poll(Context::Background()));  // the event of the established watch
  auto pollWithin = [&](std::chrono::milliseconds d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    (void)e->Poll(ctx);
    // Poll returns Ok in either case, so only a context that has not expired shows that an event
    // came.
    bool gotEvent = !ctx->Done().IsSet();
    cancel();
    return gotEvent;
  };
  std::ofstream(root_ + "/.ostrel-temporary-x") << "tmp";
  // The wait is longer than the 200 ms quiet period, so a signal caused by the work file would
  // arrive within it.
  EXPECT_FALSE(pollWithin(std::chrono::milliseconds(300)));
  for (int i = 0; i < 20; ++i) std::ofstream(root_ + "/f" + std::to_string(i)) << i;
  EXPECT_TRUE(pollWithin(std::chrono::seconds(5)));
  // The 20 files restarted one quiet period again and again, so a single event was raised and none
  // is left.
  EXPECT_FALSE(pollWithin(std::chrono::milliseconds(300)));
  (void)e->Shutdown();
  EndpointTiming().coalescing = savedCoalescing;
}

}  // namespace
}  // namespace larimo::ostrel::session::local
