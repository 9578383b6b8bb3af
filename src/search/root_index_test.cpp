/*
 * Runs an index over a temporary root folder and checks the documents it stores, the timeline
 * pages it returns and how it follows changes. Each test writes files with chosen modification
 * times, opens the index on a private event bus, then either calls IndexPaths, which works on the
 * test's own task so results can be read at once, or polls with Eventually when the index task
 * does the work. The fixture keeps the temp folder, bus, context and index together. They must go
 * in a set order: close the index, cancel the context, wait for its tasks, then stop the bus.
 */
#include "search/root_index.h"

#include <sys/time.h>

#include <filesystem>

#include "base/task.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace larimo::search {
namespace {

using namespace std::chrono_literals;

// An index over a temp root with a private bus; the aggregator settles after 1 s.
class Index : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Mkdir("root");
    bus_ = events::NewLogger();
    Go("test-bus", [b = bus_] { b->Serve(); });
  }
  // idx_ is null when a test never opened an index or opening failed. The result of Close is
  // ignored because a test may have closed the index itself, which makes this call return
  // ErrAlreadyDie.
  void TearDown() override {
    if (idx_) (void)idx_->Close();
    cancel_();
    idx_.reset();
    // Every task of the index uses the bus: all of them end before it goes.
    for (const char* t : {"search.", "watchaggregator", "fs-watch"}) WaitTasksGone(t, 5s);
    bus_->Stop();
    WaitTasksGone("test-bus", 5s);
  }
  // A failed ASSERT leaves only this helper, not the calling test, so idx_ then keeps its former
  // value. Calling it again uses the same index folder, which the reopening test relies on.
  void Open(int delaySeconds = 1) {
    IndexOptions o;
    o.delaySeconds = delaySeconds;
    o.bus = bus_.get();
    auto r = NewRootIndex(ctx_, "share", root(), dir_ / "index", o);
    ASSERT_TRUE(r) << r.error().message();
    idx_ = *r;
  }
  std::string root() const { return dir_ / "root"; }
  // A file with its modification time `ms` Unix milliseconds.
  void Write(const std::string& rel, int64_t ms, const std::string& data = "x") {
    // The data goes first, since writing a file sets its modification time to now and would undo
    // utimes. The milliseconds are split for timeval: 4979 becomes 4 s and 979000 µs.
    dir_.Write("root/" + rel, data);
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
    tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
    ASSERT_EQ(utimes((dir_ / ("root/" + rel)).c_str(), tv), 0);
  }
  std::vector<std::string> Names(const api::FileExplorer::TimelinePage& p) {
    std::vector<std::string> out;
    for (auto& e : p.entries) out.push_back(e.Name);
    return out;
  }
  api::FileExplorer::TimelinePage Page(std::string_view type, std::string_view next, int size) {
    auto r = idx_->SearchFileType(type, next, size);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : api::FileExplorer::TimelinePage{};
  }
  // Re-checks `cond` until it holds or 15 s pass; the watch's timing is the kernel's.
  bool Eventually(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return cond();
  }
  // A failed search counts as "not listed", so polling goes on instead of failing the test. Only
  // the first 100 images are looked at.
  bool Listed(const std::string& name) {
    auto p = idx_->SearchFileType("image", "", 100);
    if (!p) return false;
    for (auto& e : p->entries) {
      if (e.Name == name) return true;
    }
    return false;
  }

  testutil::TempDir dir_;
  std::shared_ptr<events::Logger> bus_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<RootIndex> idx_;
  // The initializer runs while the fixture is built and fills the two members declared above it.
  // It must stay below them: declared earlier, its values would be lost when ctx_ and cancel_ are
  // initialized.
  int dummy_ = [this] {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    return 0;
  }();
};

TEST_F(Index, FullIndexWritesOneDocumentPerEntry) {
  Write("Photos/a.jpg", 1000);
  Write("Photos/b.PNG", 2000);
  Write("notes.txt", 3000);
  Open();
  // The empty path stands for the root, so the whole tree is indexed. That gives five documents:
  // the root, the folder Photos and three files.
  idx_->IndexPaths({""});
  auto docs = idx_->SearchPaths({".", "Photos", "Photos/a.jpg", "Photos/b.PNG", "notes.txt"});
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 5u);
  EXPECT_EQ(docs->at(".").FileType, "dir");
  EXPECT_EQ(docs->at("Photos").IconType, "dir");
  const FileStat& b = docs->at("Photos/b.PNG");
  EXPECT_EQ(b.FileType, "file");
  EXPECT_EQ(b.IconType, "image");
  EXPECT_EQ(b.Ext, ".png");
  EXPECT_EQ(b.Name, "b.PNG");
  EXPECT_EQ(b.ModTimeTick, 2000);
  EXPECT_EQ(docs->at("notes.txt").IconType, "doc");
}

TEST_F(Index, RemovedFolderTakesItsDocumentsAlong) {
  // In byte order "0" comes right after "/", so d0.jpg sorts directly behind everything below d/.
  // That makes it the neighbour most easily lost when a folder's documents are removed by a range
  // of paths.
  for (const char* f : {"d/1.jpg", "d/2.jpg", "d/e/3.jpg", "keep.jpg", "d0.jpg"}) Write(f, 1000);
  Open();
  idx_->IndexPaths({""});
  ASSERT_EQ(Page("image", "", 20).total, 5);
  std::filesystem::remove_all(root() + "/d");
  idx_->IndexPaths({"d"});
  auto docs = idx_->SearchPaths({"d", "d/e", "d/1.jpg", "d/e/3.jpg", "d0.jpg", "keep.jpg"});
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->size(), 2u);  // d0.jpg shares the prefix text but not the folder
  EXPECT_EQ(Page("image", "", 20).total, 2);
}

TEST_F(Index, StoredDocumentsOfEveryRequestedPathAreRead) {
  // A batch is written once it holds more than 99 operations, so 600 files need several batches.
  // The removed file below is the last of the list, so handling only the first part of a long list
  // would show.
  for (int i = 0; i < 600; ++i) Write(fmt::format("f{:03d}.jpg", i), 1000 + i);
  Open();
  idx_->IndexPaths({""});
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) ids.push_back(fmt::format("f{:03d}.jpg", i));
  auto docs = idx_->SearchPaths(ids);
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->size(), 600u);
  // A removal anywhere in a long list of paths is applied.
  std::filesystem::remove(root() + "/f599.jpg");
  idx_->IndexPaths(ids);
  EXPECT_EQ(Page("image", "", 20).total, 599);
}

TEST_F(Index, TimelinePagesByTimeWithNextMarkers) {
  // File i is i seconds newer than the first, so 44.jpg, at 1700000044000, leads the listing. The
  // movie belongs to another class and must not raise the image total above 45.
  for (int i = 0; i < 45; ++i) Write(fmt::format("p/{:02d}.jpg", i), 1700000000000 + i * 1000);
  Write("movie.mp4", 1700000000000);
  Open();
  idx_->IndexPaths({""});
  std::vector<std::string> nexts;
  std::vector<size_t> sizes;
  std::string next;
  for (int i = 0; i < 3; ++i) {
    auto p = Page("image", next, 20);
    EXPECT_EQ(p.total, 45);
    sizes.push_back(p.entries.size());
    nexts.push_back(p.next);
    if (i == 0) {
      EXPECT_EQ(p.entries[0].Name, "44.jpg");
      EXPECT_EQ(p.entries[0].RootPath, "/share/p/44.jpg");
      EXPECT_EQ(p.entries[0].IconType, "image");
      EXPECT_EQ(p.entries[0].FileType, "file");
      EXPECT_EQ(p.entries[0].ModifiedTick, "1700000044000");
      EXPECT_FALSE(p.entries[0].TimeTag.empty());
    }
    next = p.next;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(nexts, (std::vector<std::string>{"20", "40", "45"}));
  auto video = Page("video", "", 20);
  ASSERT_EQ(video.entries.size(), 1u);
  EXPECT_TRUE(video.entries[0].TimeTag.empty());
  // No page size means the default page, never an empty one.
  EXPECT_EQ(Page("image", "", 0).entries.size(), 20u);
  EXPECT_EQ(Page("image", "", -3).entries.size(), 20u);
  auto bad = idx_->SearchFileType("image", "abc", 20);
  EXPECT_FALSE(bad);
}

TEST_F(Index, TimelineSkipsGoneFilesAndOrdersEqualTimesById) {
  // Times run from 5000 down to 4979, so the names are also the listing order. b.jpg is written
  // before a.jpg with the same time, so only the path can put a.jpg first.
  for (int i = 0; i < 22; ++i) Write(fmt::format("{:02d}.jpg", i), 5000 - i);
  Write("b.jpg", 1000);
  Write("a.jpg", 1000);
  Open();
  idx_->IndexPaths({""});
  std::filesystem::remove(root() + "/02.jpg");  // the 3rd hit
  auto p = Page("image", "", 20);
  // Offsets 0 to 20 are read: 21 documents, less the missing 02.jpg, fill the page. The next
  // offset is therefore 21, not 20, while the total still counts the stored document of the
  // removed file.
  EXPECT_EQ(p.entries.size(), 20u);
  EXPECT_EQ(p.next, "21");
  EXPECT_EQ(p.total, 24);
  auto rest = Page("image", p.next, 20);
  EXPECT_EQ(Names(rest), (std::vector<std::string>{"21.jpg", "a.jpg", "b.jpg"}));
}

TEST_F(Index, FollowsTheRootThroughAddsRenamesAndDeletes) {
  Open();
  Write("new.jpg", 1000);
  ASSERT_TRUE(Eventually([&] { return Listed("new.jpg"); }));
  std::filesystem::rename(root() + "/new.jpg", root() + "/renamed.jpg");
  // Entries skip files that are gone, so the old name would vanish from the listing even with its
  // document still stored. The total of 1 shows that this document was removed too.
  ASSERT_TRUE(
      Eventually([&] { return Listed("renamed.jpg") && Page("image", "", 20).total == 1; }));
  std::filesystem::remove(root() + "/renamed.jpg");
  ASSERT_TRUE(Eventually([&] { return Page("image", "", 20).total == 0; }));
}

TEST_F(Index, UploadEventsIndexNonEmptyFilesInsideTheRootOnly) {
  dir_.Write("outside.jpg", "x");
  // The watch reports the same files too, but only after its delay, far beyond this test.
  Open(600);
  Write("empty.jpg", 1000, "");
  Write("full.jpg", 1000);
  // full.jpg is logged last, so once it is listed the two before it have had their turn. This
  // relies on events being handled in the order they were logged.
  for (const std::string& p : {dir_ / "outside.jpg", root() + "/empty.jpg", root() + "/full.jpg"}) {
    bus_->Log(events::FileChanged, events::DataMap{{"action", "add"}, {"item", p}});
  }
  ASSERT_TRUE(Eventually([&] { return Listed("full.jpg"); }));
  auto docs = idx_->SearchPaths({"empty.jpg", "../outside.jpg"});
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());
}

TEST_F(Index, IndexAllRunsOnTheIndexTaskAndCloseIsOnce) {
  Write("a.jpg", 1000);
  Open();
  idx_->IndexAll();
  idx_->IndexAll();  // dropped or queued, never blocking
  ASSERT_TRUE(Eventually([&] { return Listed("a.jpg"); }));
  EXPECT_TRUE(idx_->Close());
  EXPECT_TRUE(Is(idx_->Close().error(), ErrAlreadyDie));
  // idx_ still holds the object here, so it is Close that ends the index task, not the release of
  // the last reference.
  EXPECT_TRUE(WaitTasksGone("search.index", 5s));
}

TEST_F(Index, ReopeningKeepsTheDocuments) {
  Write("a.jpg", 1000);
  Open();
  idx_->IndexPaths({""});
  ASSERT_TRUE(idx_->Close());
  // The old index task must have ended before the same folder is opened again. The test indexes
  // nothing after that, so the count rests on the stored document.
  ASSERT_TRUE(WaitTasksGone("search.index", 5s));
  idx_.reset();
  Open();
  EXPECT_EQ(Page("image", "", 20).total, 1);
}

}  // namespace
}  // namespace larimo::search
