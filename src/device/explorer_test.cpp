/*
 * Checks how virtual paths, a device followed by a root and a path within it, are listed, opened,
 * sorted and mapped to disk, and how clicks travel from the explorer to the event bus. Most tests
 * build a fresh Tree, put files, links and modes on disk beneath its roots, then call the explorer
 * with virtual paths and compare entries or errors. The click test sets up its own bus instead,
 * and there order matters: subscribe before the first click, let the explorer go, wait for the
 * reader to end, and then stop the bus.
 */
#include "device/explorer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/errors.h"
#include "base/time.h"
#include "testing/device/test_tree.h"

namespace larimo::device {
namespace {

using testing::kDev;
using testing::Tree;

// Keeps the order of the listing, so comparing the result checks sorting as well as content.
std::vector<std::string> Names(const std::vector<models::FileBasicEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.Name);
  return out;
}

TEST(ListDir, PathCases) {
  Tree t;
  t.Write("share/a/x.txt", "x");
  ::symlink((t.dir / "outside").c_str(), (t.Root("private") + "/out").c_str());
  struct Case {
    std::string path;
    std::string error;  // "" for success
  };
  // Dots are resolved over the whole path, device included, and a backslash counts as a separator.
  // So /PC-1A2B3C4D/private/../../x becomes /x, where x stands in the device's place and does not
  // match, while private/../share/a stays on the device and lists share/a.
  const Case kCases[] = {
      {"", "empty path"},
      {"photos/a.jpg", "empty path"},
      {"/", "not supported"},
      {"/Office-PC-1A2B3C4E", "device not matched"},
      {"/PC-1A2B3C4D/nosuchroot/a", "file does not exist"},
      {"/PC-1A2B3C4D/private/../../x", "device not matched"},
      {"/PC-1A2B3C4D/private/../share/a", ""},
      {"\\PC-1A2B3C4D\\private\\..\\share\\a", ""},
      {"/PC-1A2B3C4D/private/..\\..\\..\\x", "device not matched"},
      {"/PC-1A2B3C4D/share/a/x.txt", "readdir failed"},
      {"/PC-1A2B3C4D/private/out", "readdir failed"},
      {"/PC-1A2B3C4D/private/nothere", "readdir failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = t.explorer->ListDir(nullptr, c.path, "", "");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Names(*r), std::vector<std::string>{"x.txt"});
      EXPECT_EQ((*r)[0].RootPath, "/share/a/x.txt");
    } else {
      ASSERT_FALSE(r.ok());
      // Compares just the start of the message, so an error may add details after the expected
      // words.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
    }
  }
}

TEST(ListDir, RootsList) {
  Tree t;
  // The id alone is enough to name the device, and a trailing slash or dot still means the device
  // level.
  for (std::string p : {"/PC-1A2B3C4D", "/PC-1A2B3C4D/", "/PC-1A2B3C4D/.", "/1A2B3C4D"}) {
    SCOPED_TRACE(p);
    auto r = t.explorer->ListDir(nullptr, p, "", "");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    // Sorted here so the test does not depend on the order in which the roots come out.
    std::vector<std::string> names = Names(*r);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cache", "private", "share"}));
    for (const auto& e : *r) {
      EXPECT_EQ(e.FileType, "dir");
      // 511 is octal 0777 written in decimal: 7*64 + 7*8 + 7.
      EXPECT_EQ(e.Mode, 511);
      EXPECT_EQ(e.Size, "0");
    }
  }
}

TEST(ListDir, EntriesFiltersAndModeWords) {
  Tree t;
  // The hidden name is exactly tmp, directly under cache: TMP, tmp2 and sub/tmp look similar and
  // must stay visible.
  t.Write("cache/tmp/x", "");
  t.Write("cache/TMP/x", "");
  t.Write("cache/tmp2", "");
  t.Write("cache/sub/tmp/x", "");
  t.Write("cache/f.JPG", "12345");
  ::chmod((t.Root("cache") + "/f.JPG").c_str(), 0644);
  ::chmod((t.Root("cache") + "/sub").c_str(), 0755);
  ::mkfifo((t.Root("cache") + "/fifo").c_str(), 0600);
  ::symlink("sub", (t.Root("cache") + "/link").c_str());
  auto r = t.explorer->ListDir(nullptr, std::string(kDev) + "/cache", "", "");
  ASSERT_TRUE(r.ok());
  // Folders come first, then names in byte order, which puts TMP before sub because capitals sort
  // before small letters. The fifo is left out; the link to a folder stays and is placed among the
  // files.
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"TMP", "sub", "f.JPG", "link", "tmp2"}));
  const auto& f = (*r)[2];
  EXPECT_EQ(f.FileType, "file");
  EXPECT_EQ(f.IconType, "image");
  EXPECT_EQ(f.Mode, 0644);
  EXPECT_EQ(f.Rights, "-rw-r--r--");
  EXPECT_EQ(f.Size, "5");
  EXPECT_EQ(f.RootPath, "/cache/f.JPG");
  EXPECT_EQ(f.ModifiedTime.size(), 19u);
  const auto& d = (*r)[1];
  EXPECT_EQ(d.Rights, "drwxr-xr-x");
  // The folder bit 1 << 31 plus the permissions: 2147483648 + 493, where 493 is octal 0755.
  EXPECT_EQ(d.Mode, 2147484141);
  EXPECT_EQ(d.IconType, "dir");
  const auto& l = (*r)[3];
  EXPECT_EQ(l.FileType, "file");
  // These are the link's own permissions; its target sub has 0755.
  EXPECT_EQ(l.Rights, "Lrwxrwxrwx");

  auto sub = t.explorer->ListDir(nullptr, std::string(kDev) + "/cache/sub", "", "");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(Names(*sub), std::vector<std::string>{"tmp"});

  auto dirs = t.explorer->ListDir(nullptr, std::string(kDev) + "/cache", "", "dir");
  EXPECT_EQ(Names(*dirs), (std::vector<std::string>{"TMP", "sub"}));
  // The filter word is matched with its case: Dir is not dir, so nothing is filtered and the five
  // entries come back.
  auto all = t.explorer->ListDir(nullptr, std::string(kDev) + "/cache", "", "Dir");
  EXPECT_EQ(all->size(), 5u);
}

// Size and tick go in as decimal text, so the sort has to compare them as numbers: as text, 10
// would come before 5.
models::FileBasicEntry E(std::string name, bool dir, int64_t size, int64_t tick) {
  models::FileBasicEntry e;
  e.Name = std::move(name);
  e.FileType = dir ? "dir" : "file";
  e.Size = std::to_string(size);
  e.ModifiedTick = std::to_string(tick);
  return e;
}

TEST(SortByOrder, Orders) {
  // SortByOrder works in place, so each case starts from a new, unsorted list.
  auto base = [] {
    return std::vector<models::FileBasicEntry>{
        E("beta", false, 10, 3), E("alpha", false, 5, 1), E("gamma", false, 5, 2),
        E("x", true, 0, 5),      E("y", true, 0, 4),      E("b.jpg", false, 1, 0),
        E("a.JPG", false, 1, 0), E("n.txt", false, 1, 0), E("photos.2019", true, 0, 0)};
  };
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  // For size the larger comes first and ties go by name backwards, hence gamma before alpha at 5.
  // For date the newest comes first. For filetype the extension decides without regard to case,
  // and names without one lead; photos.2019 is placed by its ending although it is a folder. An
  // empty or unknown order gives folders first, then names.
  const Case kCases[] = {
      {"size", {"beta", "gamma", "alpha", "n.txt", "b.jpg", "a.JPG", "y", "x", "photos.2019"}},
      {"date", {"x", "y", "beta", "gamma", "alpha"}},
      {"filetype", {"x", "y", "alpha", "beta", "gamma", "photos.2019", "a.JPG", "b.jpg", "n.txt"}},
      {"", {"photos.2019", "x", "y", "a.JPG", "alpha", "b.jpg", "beta", "gamma", "n.txt"}},
      {"whatever", {"photos.2019", "x", "y", "a.JPG", "alpha", "b.jpg", "beta", "gamma", "n.txt"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.order);
    auto v = base();
    SortByOrder(v, c.order);
    auto names = Names(v);
    // The date case lists five names because the other four entries share tick 0; cutting the
    // result to that length leaves their order unchecked.
    names.resize(c.want.size());
    EXPECT_EQ(names, c.want);
  }
}

TEST(Open, DeviceAndRootLevels) {
  Tree t;
  t.Write("private/a.txt", "hello");
  auto dev = t.explorer->Open(kDev);
  ASSERT_TRUE(dev.ok());
  auto st = (*dev)->Stat();
  EXPECT_TRUE((*st)->IsDir());
  // The device level is named by its id, without the PC- in front.
  EXPECT_EQ((*st)->Name(), "1A2B3C4D");
  auto list = (*dev)->Readdir(1);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 3u);
  uint8_t buf[8];
  // Reading the device level gives an error, not an end of file.
  EXPECT_TRUE(Is((*dev)->Read(MutableBytes(buf)).error(), api::ErrNotSupported));

  auto f = t.explorer->Open(std::string(kDev) + "/private/a.txt");
  ASSERT_TRUE(f.ok());
  auto n = (*f)->Read(MutableBytes(buf));
  ASSERT_TRUE(n.ok());
  // The buffer is not zero-terminated, so the length has to come from the read.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  // A root's regular file shows its descriptor, so servers can send it without copying.
  EXPECT_GE((*f)->Fd(), 0);
  EXPECT_LT((*dev)->Fd(), 0);
  (void)(*f)->Close();

  auto folder = t.explorer->Open(std::string(kDev) + "/private");
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE((*(*folder)->Stat())->IsDir());
  EXPECT_EQ((*folder)->Readdir(0)->size(), 1u);
  (void)(*folder)->Close();

  EXPECT_TRUE(Is(t.explorer->Open("/PC-FFFFFFFF/private/a.txt").error(), api::ErrDeviceNotMatched));
  EXPECT_TRUE(Is(t.explorer->Open(std::string(kDev) + "/usb0/a").error(), api::ErrFileNotExist));
  ::symlink((t.dir / "outside").c_str(), (t.Root("private") + "/out").c_str());
  // The link lies inside the root but leads out of it, so the path must not open even though it
  // looks valid as text.
  EXPECT_FALSE(t.explorer->Open(std::string(kDev) + "/private/out/secret").ok());
}

TEST(RootMap, MappingCases) {
  Tree t;
  const RootMap& m = t.explorer->roots();
  auto root = m.ToAbsPath(std::string(kDev) + "/private");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->abs, t.Root("private"));
  EXPECT_EQ(root->fsPath, ".");
  // ToAbsPath accepts a root itself, ToAbsPaths refuses it. The operations that take lists of
  // paths, such as Copy and Delete, rely on this to leave whole roots alone.
  EXPECT_TRUE(Is(m.ToAbsPaths({std::string(kDev) + "/private"}).error(), api::ErrNotSupported));
  EXPECT_TRUE(Is(m.ToAbsPath(kDev).error(), api::ErrNotSupported));
  // The dots are resolved as text: a is never created here, yet a/../b maps to b.
  auto sub = m.ToAbsPath(std::string(kDev) + "/private/a/../b");
  EXPECT_EQ(sub->abs, t.Root("private") + "/b");
  EXPECT_EQ(sub->relative, "/b");
}

TEST(RootMap, AbsRootIsTheWholeMachine) {
  api::RootTable table;
  table["abs"].Name = "abs";
  // A root at / is the edge case for joining paths: the results must read /abs/etc and
  // /etc/hostname, without a doubled slash.
  table["abs"].AbsPath = "/";
  DeviceExplorer ex("1A2B3C4D", "u", std::make_shared<const api::RootTable>(table), nullptr,
                    nullptr);
  auto r = ex.ListDir(nullptr, std::string(kDev) + "/abs", "", "dir");
  ASSERT_TRUE(r.ok());
  bool hasEtc = false;
  for (const auto& e : *r) hasEtc |= e.Name == "etc" && e.RootPath == "/abs/etc";
  EXPECT_TRUE(hasEtc);
  auto m = ex.roots().ToAbsPath(std::string(kDev) + "/abs/etc/hostname");
  EXPECT_EQ(m->abs, "/etc/hostname");
}

}  // namespace
}  // namespace larimo::device

namespace larimo::device {
namespace {

// Clicks leave the request at once and reach the bus later: none may be lost or reordered
// on the way, and an explorer going away still publishes what it had queued.
TEST(RecentClick, EveryClickReachesTheBusInOrder) {
  constexpr int kTasks = 4, kEach = 50;
  // The bus drops an event for a reader that takes longer than its delivery limit, which a
  // loaded machine can make this reader do; on a clock that never moves it waits instead.
  FakeClock clock;
  auto bus = events::NewLogger(&clock);
  Go("test-bus", [b = bus] { b->Serve(); });
  // Subscribed before any click is sent, so the reader cannot miss the first ones.
  auto sub = bus->Subscribe(events::RecentClick);
  // One list for each clicking task, because order is promised within a task and not between
  // tasks.
  std::vector<std::vector<int>> seen(kTasks);
  Signal all_seen;
  Go("test-reader", [&] {
    for (int n = 0; n < kTasks * kEach; n++) {
      auto e = sub->Poll(std::chrono::seconds(5));
      // Leaving early keeps all_seen unset, so a lost event shows up as a failed wait below.
      if (!e.ok()) return;
      std::string item = *e->Data->at("item");
      size_t slash = item.find('/');
      // An item such as 2/17 is click 17 of task 2 and goes to the end of seen[2].
      seen[std::stoi(item.substr(0, slash))].push_back(std::stoi(item.substr(slash + 1)));
    }
    all_seen.Set();
  });
  {
    // The explorer gets a plain pointer to the bus, so the bus has to outlive it; the inner block
    // makes sure of that.
    DeviceExplorer explorer(testing::kId, "user-1", std::make_shared<const api::RootTable>(),
                            nullptr, nullptr, bus.get());
    WaitGroup wg;
    for (int t = 0; t < kTasks; t++) {
      wg.Add();
      Go("test-click", [&, t] {
        for (int i = 0; i < kEach; i++) {
          explorer.RecentClick(nullptr, "view", std::to_string(t) + "/" + std::to_string(i));
        }
        wg.Done();
      });
    }
    wg.Wait();
  }  // queued clicks are published before the explorer is gone
  EXPECT_TRUE(all_seen.WaitFor(std::chrono::seconds(10)));
  // The reader uses seen, sub and all_seen by reference. It must have ended before seen is read
  // here and before these locals go away.
  EXPECT_TRUE(WaitTasksGone("test-reader", std::chrono::seconds(10)));
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; i++) EXPECT_EQ(s[i], i);
  }
  bus->Unsubscribe(sub);
  bus->Stop();
  EXPECT_TRUE(WaitTasksGone("test-bus", std::chrono::seconds(5)));
  EXPECT_TRUE(WaitTasksGone("device.clicks", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace larimo::device
