/*
 * Runs the store against a database file and files on disk in a temp folder, with a fixed clock
 * and time zone so that the relative day texts come out the same on every machine. The fixture
 * builds the store, Add writes a file and records an action on it, and the tests read the lists
 * back. Record ids come from the bucket's sequence, which starts at 1 in a fresh database, so the
 * expected ids depend on the order of the writes.
 */
#include "actiondb/actiondb.h"

#include <stdlib.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace larimo::actiondb {
namespace {

using namespace std::chrono_literals;

// 2024-03-15 10:15:00 in UTC+8, the zone of the titles below.
const WallTime kNow{std::chrono::seconds(1710468900)};

// The store holds this object, not the table, so a test can swap `table` later and the next call
// sees the new roots.
class FixedRoots final : public RootResolver {
 public:
  api::RootTablePtr RootPaths() override { return table; }
  api::RootTablePtr table;
};

// A store over a temp device database and a "private" and a "share" root; the clock stands
// at kNow in UTC+8.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the pointer getenv returns may not survive the setenv
    // below.
    if (const char* tz = getenv("TZ")) oldTz_ = tz;
    // POSIX gives the offset west of Greenwich, so the minus sign in "CST-8" means UTC+8. The C
    // library takes up the change at tzset.
    setenv("TZ", "CST-8", 1);
    tzset();
    api::RootTable t;
    for (const char* r : {"private", "share"}) {
      dir_.Mkdir(r);
      t[r].Name = r;
      t[r].AbsPath = dir_ / r;
    }
    roots_->table = std::make_shared<const api::RootTable>(t);
    auto db = device::BoltDB::Open(dir_ / "bolt.db", 0600);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // The token "tok" makes the bucket names "tok-action" and "tok-star", which some tests write
    // to directly.
    auto s = NewUserActionWithDB("1A2B3C4D", "tok", db_, roots_, &clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }
  // The zone belongs to the whole process, so it is put back for later tests; a TZ that was not
  // set is removed again, not left empty.
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Writes the file and records an action on it `ago` before now.
  void Add(std::string_view action, const std::string& rel, Duration ago,
           const std::string& root = "private") {
    // `rel` starts with a slash, so root and path join without a separator. The file has to exist,
    // since the lists skip files that are gone.
    dir_.Write(root + rel, "x");
    auto abs = store_->AbsPathFromRoot(root, rel);
    ASSERT_TRUE(abs);
    ASSERT_TRUE(store_->AddRecent(action, root, rel, *abs,
                                  kNow - std::chrono::duration_cast<WallTime::duration>(ago)));
  }
  void Remove(const std::string& rel) { std::filesystem::remove(dir_ / ("private" + rel)); }
  std::vector<std::shared_ptr<models::RecentActionGroup>> Groups() {
    auto r = store_->FetchRecentActionGroups();
    EXPECT_TRUE(r) << r.error().message();
    // After a failed call the test gets an empty list, so the failure is reported above without
    // reading a missing result.
    return r ? *r->result->Entries : std::vector<std::shared_ptr<models::RecentActionGroup>>{};
  }
  std::vector<int64_t> Ids(const models::RecentActionListResponse& r) {
    std::vector<int64_t> out;
    for (auto& e : *r.result->Entries) out.push_back(e->ID);
    return out;
  }

  testutil::TempDir dir_;
  FakeClock clock_{kNow};
  std::shared_ptr<FixedRoots> roots_ = std::make_shared<FixedRoots>();
  std::shared_ptr<device::BoltDB> db_;
  std::shared_ptr<UserActionDB> store_;
  std::optional<std::string> oldTz_;
};

TEST_F(Store, NewUserHasEmptyListsWithoutNext) {
  auto groups = store_->FetchRecentActionGroups();
  ASSERT_TRUE(groups);
  // An empty list is written as [] and the "next" key is left out altogether.
  EXPECT_EQ(models::MarshalBinary(&*groups), R"({"result":{"entries":[]}})");
  auto actions = store_->FetchActions(1, 10);
  ASSERT_TRUE(actions);
  EXPECT_EQ(models::MarshalBinary(&*actions), R"({"result":{"entries":[]}})");
  auto stars = store_->FetchStars("", 0);
  ASSERT_TRUE(stars);
  EXPECT_EQ(models::MarshalBinary(&*stars), R"({"result":{"entries":[]}})");
}

// The newer record is written second; whether it joins the first one's group.
TEST_F(Store, JoiningTable) {
  struct Case {
    const char* name;
    Duration olderAgo;  // the first record, the second is at now
    const char* secondAction;
    const char* secondFile;
    size_t groups;
  };
  // The two cases at 599999 and 600000 ms pin the window as strictly less than kJoinWindowMs; the
  // later ones stay within the window and change only the action or the kind of file.
  const Case kCases[] = {
      {"five minutes, same kind and action", 5min, "view", "/Photos/b.jpg", 1},
      {"599999 ms apart", 599999ms, "view", "/Photos/b.jpg", 1},
      {"exactly the join window apart", 600000ms, "view", "/Photos/b.jpg", 2},
      {"eleven minutes", 11min, "view", "/Photos/b.jpg", 2},
      {"upload within the window", 1min, "upload", "/Photos/b.jpg", 2},
      {"document within the window", 1min, "view", "/Docs/b.txt", 2},
      {"music counts as other, like documents", 1min, "view", "/Docs/b.mp3", 2},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, "/c0", "/c1" and so on, keeps the paths of one case apart
    // from those of the others.
    std::string sub = "/c" + std::to_string(n++);
    Add("view", sub + "/Photos/a.jpg", c.olderAgo);
    Add(c.secondAction, sub + c.secondFile, 0s);
    auto groups = Groups();
    EXPECT_EQ(groups.size(), c.groups);
    // Clear for the next case: every record is in one of the first two groups.
    for (auto& g : groups) ASSERT_TRUE(store_->DeleteByGroupId(static_cast<uint64_t>(g->ID)));
    EXPECT_TRUE(Groups().empty());
  }
}

TEST_F(Store, FileAlreadyInNewestGroupIsNotRecordedAgain) {
  Add("view", "/Photos/a.jpg", 2min);
  Add("view", "/Photos/a.jpg", 1min);
  // Another action on the same file does not count either: only the newest group matters.
  Add("upload", "/Photos/a.jpg", 0s);
  auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->EntryCount, 1);
  // Once another group is newer, the file is recorded again.
  Add("view", "/Docs/x.txt", 0s);
  Add("view", "/Photos/a.jpg", 0s);
  // Newest first: the photo again, the document, then the first photo record. The two photo
  // records do not join because the document lies between them.
  EXPECT_EQ(Groups().size(), 3u);
}

TEST_F(Store, GroupFieldsAndTitles) {
  // 10:15 less 34 minutes is 09:41, and the 24 hours move it to the day before.
  Add("view", "/Movies/m.mp4", 24h + 34min);  // yesterday 09:41
  Add("upload", "/Photos/a.jpg", 10min);
  Add("upload", "/Photos/b.jpg", 9min);
  Add("view", "/top.txt", 35s);
  auto groups = Groups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]->Title, "35秒前文件查看");
  EXPECT_EQ(groups[0]->RootPath, "1A2B3C4D/private");
  // The group carries the joining kind, "other", while its entry keeps the finer "doc".
  EXPECT_EQ(groups[0]->IconType, "other");
  EXPECT_EQ(groups[0]->Entries->at(0)->IconType, "doc");
  // The title takes its age from the newest record of the group, 9 minutes, not from the one 10
  // minutes old.
  EXPECT_EQ(groups[1]->Title, "9分前图片上传");
  EXPECT_EQ(groups[1]->RootPath, "1A2B3C4D/private/Photos");
  EXPECT_EQ(groups[1]->Action, "upload");
  EXPECT_EQ(groups[1]->EntryCount, 2);
  EXPECT_EQ(groups[2]->Title, "昨天09:41视频查看");

  const auto& e = *groups[1]->Entries->at(0);
  EXPECT_EQ(e.Name, "b.jpg");
  EXPECT_EQ(e.RootPath, "/private/Photos/b.jpg");
  EXPECT_EQ(e.CreateTime, "2024-03-15 10:06:00");
  EXPECT_EQ(e.FileType, "file");
  EXPECT_EQ(e.Size, "1");
  EXPECT_EQ(e.Rights.substr(0, 1), "-");
  EXPECT_EQ(e.ID, groups[1]->ID);
}

TEST_F(Store, SeventeenGroupsShowSixteenTheLastWithOneEntry) {
  for (int g = 0; g < 17; ++g) {
    for (int i = 0; i < 2; ++i) {
      // Group g starts 11 * (17 - g) minutes ago and its second file comes one second later. The
      // gap to the next group is thus 659 s, beyond the 600 s window, so groups of the same kind
      // and action stay apart.
      Add("view", fmt::format("/g{}/{}.jpg", g, i), std::chrono::minutes(11 * (17 - g)) - 1s * i);
    }
  }
  auto groups = Groups();
  ASSERT_EQ(groups.size(), 16u);
  EXPECT_EQ(groups[0]->EntryCount, 2);
  // The walk goes from the newest record back and stops as soon as the sixteenth group has its
  // first record, so that group's second file is never reached.
  EXPECT_EQ(groups[15]->Entries->size(), 1u);
  EXPECT_EQ(groups[15]->EntryCount, 1);
}

TEST_F(Store, GroupCountsOnlyFilesThatExist) {
  for (int i = 0; i < 10; ++i) Add("view", fmt::format("/p/{}.jpg", i), 1s * (10 - i));
  auto groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->Entries->size(), 4u);
  EXPECT_EQ(groups[0]->EntryCount, 10);
  // Two of the five newest are gone: four still shown, the count drops by two.
  Remove("/p/9.jpg");
  Remove("/p/7.jpg");
  groups = Groups();
  ASSERT_EQ(groups.size(), 1u);
  // With 9.jpg and 7.jpg gone, the walk fills the four places with 8, 6, 5 and 4.
  EXPECT_EQ(groups[0]->Entries->size(), 4u);
  EXPECT_EQ(groups[0]->EntryCount, 8);
  EXPECT_EQ(groups[0]->Entries->at(0)->Name, "8.jpg");
  // The group's id and title still come from its newest record, whose file is gone.
  EXPECT_EQ(groups[0]->ID, 10);
  // A group whose every file is gone is left out.
  Add("view", "/doc.txt", 0s);
  Remove("/doc.txt");
  EXPECT_EQ(Groups().size(), 1u);
}

TEST_F(Store, FetchActionsPagesOneGroup) {
  Add("view", "/older.txt", 1h);  // id 1, another group
  for (int i = 0; i < 7; ++i) Add("view", fmt::format("/p/{}.jpg", i), 1s * (7 - i));  // ids 2..8
  auto groups = Groups();
  ASSERT_EQ(groups.size(), 2u);
  uint64_t pos = static_cast<uint64_t>(groups[0]->ID);
  EXPECT_EQ(pos, 8u);
  std::vector<std::vector<int64_t>> pages;
  std::vector<int64_t> nexts;
  // The bound keeps a `Next` that never reaches 0 from looping forever.
  for (int guard = 0; guard < 5; ++guard) {
    auto page = store_->FetchActions(pos, 3);
    ASSERT_TRUE(page);
    pages.push_back(Ids(*page));
    nexts.push_back(page->result->Next);
    if (page->result->Next == 0) {
      EXPECT_EQ(models::MarshalBinary(&*page).find("next"), std::string::npos);
      break;
    }
    pos = static_cast<uint64_t>(page->result->Next);
  }
  // `Next` is the id of the first record of the following page: 8, 7, 6 leaves 5, then 5, 4, 3
  // leaves 2. The last page ends at id 2 because id 1 belongs to another group.
  EXPECT_EQ(pages, (std::vector<std::vector<int64_t>>{{8, 7, 6}, {5, 4, 3}, {2}}));
  EXPECT_EQ(nexts, (std::vector<int64_t>{5, 2, 0}));
  // A negative page size counts as 0: the start record decides the next page.
  auto zero = store_->FetchActions(8, -1);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->result->Entries->empty());
  EXPECT_EQ(zero->result->Next, 8);
}

TEST_F(Store, WalkFollowsKeyOrderPastOneByte) {
  // Written in one transaction, as AddRecent would write them one by one.
  ASSERT_TRUE(db_->Update([&](device::BoltTx& tx) -> Status {
    for (int i = 0; i < 300; ++i) {
      std::string rel = fmt::format("/p/{}.jpg", i);
      dir_.Write("private" + rel, "x");
      message::UserRecentAction rec;
      // Steps of 300 ms put the oldest record 90 s before kNow, so all 300 fall into one group and
      // a single call can walk them.
      rec.CreateTimeTick = 1710468900000 - 300 * (300 - i);
      rec.Action = "view";
      rec.RootName = "private";
      rec.RelPath = rel;
      LARIMO_ASSIGN_OR_RETURN(uint64_t seq, tx.NextSequence("tok-action"));
      std::string key(8, '\0');
      // The lowest byte goes last. Id 300 is 0x012c, so key[6] is 0x01 and key[7] is 0x2c; with
      // the bytes the other way round, 256 would sort before 255.
      for (int b = 0; b < 8; ++b) key[7 - b] = static_cast<char>((seq >> (8 * b)) & 0xff);
      LARIMO_ASSIGN_OR_RETURN(std::string value, rec.Marshal());
      LARIMO_RETURN_IF_ERROR(tx.Put("tok-action", key, value));
    }
    return Ok();
  }));
  auto page = store_->FetchActions(300, 1000);
  ASSERT_TRUE(page);
  std::vector<int64_t> want;
  for (int64_t id = 300; id >= 1; --id) want.push_back(id);
  EXPECT_EQ(Ids(*page), want);
}

TEST_F(Store, DeleteByGroupIdRemovesExactlyThatGroup) {
  Add("view", "/a/1.jpg", 40min);  // group C: id 1
  Add("view", "/b/1.txt", 20min);  // group B: ids 2, 3
  Add("view", "/b/2.txt", 19min);
  Add("view", "/c/1.jpg", 0s);  // group A: id 4
  auto groups = Groups();
  ASSERT_EQ(groups.size(), 3u);
  ASSERT_TRUE(store_->DeleteByGroupId(static_cast<uint64_t>(groups[1]->ID)));
  groups = Groups();
  // With the middle group gone, the two photo groups become neighbours, but at 40 minutes apart
  // they still do not join.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->ID, 4);
  EXPECT_EQ(groups[1]->ID, 1);
  // Ids are never reused after deletions.
  Add("view", "/d/1.txt", 0s);
  // Ids 2 and 3 are free again, yet the sequence goes on from 4.
  EXPECT_EQ(Groups()[0]->ID, 5);
}

TEST_F(Store, StarsPageInDescendingKeyOrder) {
  for (int i = 0; i < 25; ++i) {
    // Two digits make the byte order of the keys match the number order; without the zero,
    // "10.jpg" would sort before "2.jpg".
    std::string rel = fmt::format("/s/{:02d}.jpg", i);
    dir_.Write("share" + rel, "x");
    ASSERT_TRUE(store_->AddStar("share", rel, "", kNow - 3min));
  }
  auto first = store_->FetchStars("", 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->result->Entries->size(), 20u);
  EXPECT_EQ(first->result->Entries->front()->RootPath, "/share/s/24.jpg");
  EXPECT_EQ(first->result->Entries->front()->CreateTime, "3分前");
  EXPECT_EQ(first->result->Entries->front()->ID, 0);
  // The key is root, slash and relPath, and relPath has its own leading slash, hence the double
  // one. It names the first star of the next page, since 24 down to 05 fill the default 20.
  EXPECT_EQ(first->result->Next, "share//s/04.jpg");
  auto second = store_->FetchStars(first->result->Next, -5);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->result->Entries->size(), 5u);
  EXPECT_EQ(second->result->Entries->front()->RootPath, "/share/s/04.jpg");
  EXPECT_EQ(second->result->Next, "");
  EXPECT_EQ(models::MarshalBinary(&*second).find("next"), std::string::npos);
}

TEST_F(Store, StarringTwiceKeepsOneRecordWithTheNewerTime) {
  dir_.Write("private/a.jpg", "x");
  ASSERT_TRUE(store_->AddStar("private", "/a.jpg", "", kNow - 2h));
  // The same root and path give the same key, so this write replaces the first record.
  ASSERT_TRUE(store_->AddStar("private", "/a.jpg", "", kNow - 2min));
  auto stars = store_->FetchStars("", 10);
  ASSERT_TRUE(stars);
  ASSERT_EQ(stars->result->Entries->size(), 1u);
  EXPECT_EQ(stars->result->Entries->at(0)->CreateTime, "2分前");
  ASSERT_TRUE(store_->DeleteStar("private", "/a.jpg"));
  ASSERT_TRUE(store_->DeleteStar("private", "/a.jpg"));  // a missing key is no error
  EXPECT_TRUE(store_->FetchStars("", 10)->result->Entries->empty());
}

TEST_F(Store, StarsSkipGoneFilesButFailOnALostRoot) {
  dir_.Write("private/a.jpg", "x");
  ASSERT_TRUE(store_->AddStar("private", "/a.jpg", "", kNow));
  ASSERT_TRUE(store_->AddStar("private", "/gone.jpg", "", kNow));
  auto stars = store_->FetchStars("", 10);
  ASSERT_TRUE(stars);
  EXPECT_EQ(stars->result->Entries->size(), 1u);

  // The table is shared as const, so the test changes a copy and swaps it in.
  api::RootTable t = *roots_->table;
  t.erase("private");
  roots_->table = std::make_shared<const api::RootTable>(t);
  auto lost = store_->FetchStars("", 10);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrNotFound));
  // Recent lists skip a lost root instead.
  Add("view", "/x.jpg", 0s, "share");
  EXPECT_EQ(Groups().size(), 1u);
}

TEST_F(Store, UndecodableValueEndsTheList) {
  ASSERT_TRUE(db_->Update([](device::BoltTx& tx) -> Status {
    // The key has the form of a normal star key; only the value cannot be decoded. The whole call
    // fails instead of skipping the record.
    return tx.Put("tok-star", "private//bad", std::string("\xff\xff\xff", 3));
  }));
  EXPECT_FALSE(store_->FetchStars("", 10));
}

}  // namespace
}  // namespace larimo::actiondb
