/*
 * Keeps a user's recent file actions and starred files in two buckets of one database and turns
 * them into list responses. Recent actions are keyed by a growing sequence number and read from
 * newest to oldest; neighbours of one kind and action that lie close in time form a group, which
 * is worked out on reading and not stored. Stars are keyed by path. Records hold a root name and a
 * relative path, so the reads resolve these against the current root table and stat the file, and
 * a file that is gone drops out of the answer while its record stays.
 */
#include "actiondb/actiondb.h"

#include <utility>
#include <vector>

#include "lib/fs/filesystem.h"
#include "utils/file_icon.h"
#include "utils/real_path.h"
#include "utils/timetext.h"

namespace larimo::actiondb {

// Allocated once and not freed, so the reference stays valid even for code that runs during static
// destruction.
const Error& ErrNotFound = *new Error(NewError("not found"));

namespace {

using message::UserRecentAction;

// Big-endian, so that the byte order of the keys is the numeric order of the sequence: 258 becomes
// six zero bytes, then 1, 2. With the low byte first, 256 would sort before 1 and the newest-first
// walk would break.
std::string SeqKey(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i) {
    k[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return k;
}

uint64_t KeySeq(std::string_view k) {
  uint64_t n = 0;
  // The cast to uint8_t matters where char is signed: a byte 0xff would otherwise widen to -1 and
  // set every higher bit of the number.
  for (char c : k) n = (n << 8) | static_cast<uint8_t>(c);
  return n;
}

// Serves as both the identity of a star and the paging cursor of FetchStars, so writer, deleter
// and reader must build it the same way.
std::string StarKey(std::string_view rootName, std::string_view relPath) {
  std::string k(rootName);
  k += '/';
  k += relPath;
  return k;
}

// Ticks are milliseconds since the epoch; TimeTick is the inverse and drops anything finer.
WallTime TickTime(int64_t tick) { return WallTime(std::chrono::milliseconds(tick)); }

int64_t TimeTick(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "image", "video" or "other".
std::string Kind(std::string_view relPath) {
  std::string icon = utils::GetFileIcon(relPath, false);
  if (icon == "image" || icon == "video") return icon;
  return "other";
}

// Whether the older record `o` belongs to the group of the newer `n` visited just before.
bool IsJoin(const UserRecentAction& n, const UserRecentAction& o) {
  // The test is between neighbours, not against the group's first record, so a chain can span more
  // than the window: with a window W, records at 0, 0.9W and 1.8W form one group. A gap of exactly
  // W splits. The root name is not compared, so one group may mix roots.
  return Kind(n.RelPath) == Kind(o.RelPath) && n.Action == o.Action &&
         n.CreateTimeTick - kJoinWindowMs < o.CreateTimeTick;
}

Result<std::string> Encode(const UserRecentAction& rec) { return rec.Marshal(); }

Result<UserRecentAction> Decode(std::string_view value) {
  UserRecentAction rec;
  LARIMO_RETURN_IF_ERROR(rec.Unmarshal(AsBytes(value)));
  return rec;
}

fs::Filesystem& MachineFs() {
  // Opened at "/" because the paths given to it are absolute ones from AbsPathFromRoot; built on
  // first use and shared from then on.
  static const fs::FilesystemPtr fsys = fs::NewFilesystem(fs::FilesystemType::kBasic, "/");
  return *fsys;
}

// A recent or starred entry for `rec` and its file.
std::shared_ptr<models::RecentAction> Entry(const UserRecentAction& rec, const fs::FileInfo& info,
                                            bool starred, Clock& clock) {
  auto e = std::make_shared<models::RecentAction>();
  e->FileType = "file";
  e->IconType = utils::GetFileIcon(rec.RelPath, false);
  // Star records are keyed by path and have no sequence number, so their ID is left unset.
  if (!starred) e->ID = static_cast<int64_t>(rec.Id);
  fs::FileMode mode = info.Mode();
  e->Mode = mode.bits();
  e->ModifiedTick = utils::TimeToString(info.ModTime());
  e->ModifiedTime = utils::ModifiedTimeText(info.ModTime());
  e->Name = info.Name();
  e->Rights = mode.String();
  e->RootPath = fs::CleanPath("/" + rec.RootName + "/" + rec.RelPath);
  e->Size = std::to_string(info.Size());
  WallTime created = TickTime(rec.CreateTimeTick);
  e->CreateTime =
      starred ? utils::TimeToDayString(created, clock) : utils::ModifiedTimeText(created);
  return e;
}

std::string Title(const UserRecentAction& rec, Clock& clock) {
  std::string kind = Kind(rec.RelPath);
  std::string title = utils::TimeToDayString(TickTime(rec.CreateTimeTick), clock);
  title += kind == "image" ? "图片" : kind == "video" ? "视频" : "文件";
  // Any action other than "upload" is titled as a view. An uploaded image gives the day text
  // followed by "图片上传".
  title += rec.Action == "upload" ? "上传" : "查看";
  return title;
}

// deviceId/rootName/<folder of relPath>, cleaned, without a leading "/".
std::string GroupRootPath(std::string_view deviceId, const UserRecentAction& rec) {
  std::string_view rel = rec.RelPath;
  size_t slash = rel.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // For device "d", root "docs" and file "a/b.txt" the result is "d/docs/a"; a file directly in
  // the root has an empty folder part.
  std::string p = fs::CleanPath(fmt::format("{}/{}/{}", deviceId, rec.RootName, dir));
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

}  // namespace

// The two bucket names are built from the member userToken_, since the parameter has been moved
// from by then; userToken_ must therefore be declared before them in the class. A null clock means
// the system clock.
UserActionDB::UserActionDB(std::shared_ptr<device::BoltDB> db, std::shared_ptr<RootResolver> root,
                           std::string deviceId, std::string userToken, Clock* clock)
    : db_(std::move(db)),
      root_(std::move(root)),
      deviceId_(std::move(deviceId)),
      userToken_(std::move(userToken)),
      actionKey_(userToken_ + "-action"),
      starKey_(userToken_ + "-star"),
      clock_(clock ? clock : &SystemClock()) {}

Result<std::shared_ptr<UserActionDB>> NewUserActionWithDB(std::string deviceId,
                                                          std::string userToken,
                                                          std::shared_ptr<device::BoltDB> db,
                                                          std::shared_ptr<RootResolver> root,
                                                          Clock* clock) {
  // Buckets exist as soon as they hold a key; the write transaction still proves that the
  // database takes writes before a store is handed out.
  LARIMO_RETURN_IF_ERROR(db->Update([](device::BoltTx&) -> Status { return Ok(); }));
  return std::make_shared<UserActionDB>(std::move(db), std::move(root), std::move(deviceId),
                                        std::move(userToken), clock);
}

Result<std::string> UserActionDB::AbsPathFromRoot(std::string_view rootName,
                                                  std::string_view relPath) {
  api::RootTablePtr table = root_ ? root_->RootPaths() : nullptr;
  if (!table) return ErrNotFound;
  auto it = table->find(std::string(rootName));
  if (it == table->end()) return ErrNotFound;
  return utils::RealPathNormalize(it->second.AbsPath, relPath);
}

// Visits records from `start`, or from the newest when it is absent, towards older ones. The
// visitor returns false to end the walk with success; an error from it, or a record that does not
// decode, ends the walk and is returned. It runs inside the read transaction, so callers collect
// what they need and write after the walk has ended.
Status UserActionDB::iterAction(const std::optional<uint64_t>& start, const Visitor& fn) {
  return db_->View([&](device::BoltTx& tx) -> Status {
    auto item = start ? tx.Seek(actionKey_, SeqKey(*start)) : tx.Last(actionKey_);
    while (item) {
      LARIMO_ASSIGN_OR_RETURN(UserRecentAction rec, Decode(item->value));
      // The id comes from the key, because AddRecent encodes the value before the sequence number
      // is known.
      rec.Id = KeySeq(item->key);
      LARIMO_ASSIGN_OR_RETURN(bool goOn, fn(rec));
      if (!goOn) return Ok();
      item = tx.Prev(actionKey_, item->key);
    }
    return Ok();
  });
}

Status UserActionDB::AddRecent(std::string_view action, std::string_view rootName,
                               std::string_view relPath, std::string_view absPath, WallTime t) {
  UserRecentAction rec;
  rec.CreateTimeTick = TimeTick(t);
  rec.Action = std::string(action);
  rec.RootName = std::string(rootName);
  rec.RelPath = std::string(relPath);
  LARIMO_ASSIGN_OR_RETURN(std::string value, Encode(rec));

  // Only the newest group is looked at: a file already in it is not recorded again.
  bool found = false;
  // The last record whose root still resolves; others are passed over and do not end the group.
  // Files are compared by absolute path, so one file reached through two roots counts as the same.
  // If the walk fails, `found` stays false and the action is still recorded.
  std::optional<UserRecentAction> prev;
  (void)iterAction(std::nullopt, [&](const UserRecentAction& r) -> Result<bool> {
    auto abs = AbsPathFromRoot(r.RootName, r.RelPath);
    if (!abs) return true;
    if (prev && !IsJoin(*prev, r)) return false;
    if (*abs == absPath) {
      found = true;
      return false;
    }
    prev = r;
    return true;
  });
  if (found) return Ok();

  return db_->Update([&](device::BoltTx& tx) -> Status {
    // Number and record are written in one transaction. Bolt sequences do not go back after
    // deletions, so a new record sorts last, where the walk begins.
    LARIMO_ASSIGN_OR_RETURN(uint64_t seq, tx.NextSequence(actionKey_));
    return tx.Put(actionKey_, SeqKey(seq), value);
  });
}

Status UserActionDB::AddStar(std::string_view rootName, std::string_view relPath, std::string_view,
                             WallTime t) {
  UserRecentAction rec;
  rec.CreateTimeTick = TimeTick(t);
  rec.RootName = std::string(rootName);
  rec.RelPath = std::string(relPath);
  LARIMO_ASSIGN_OR_RETURN(std::string value, Encode(rec));
  std::string key = StarKey(rootName, relPath);
  return db_->Update([&](device::BoltTx& tx) -> Status {
    // Starring a path again replaces its record and time; both steps share a transaction, so no
    // reader sees the star missing in between.
    LARIMO_RETURN_IF_ERROR(tx.Delete(starKey_, key));
    return tx.Put(starKey_, key, value);
  });
}

// `groupId` is the id of the group's newest record, as FetchRecentActionGroups hands it out. The
// walk applies the same join rule without resolving paths, so records whose files are gone are
// removed with the rest.
Status UserActionDB::DeleteByGroupId(uint64_t groupId) {
  std::vector<uint64_t> ids;
  std::optional<UserRecentAction> prev;
  LARIMO_RETURN_IF_ERROR(iterAction(groupId, [&](const UserRecentAction& r) -> Result<bool> {
    if (prev && !IsJoin(*prev, r)) return false;
    ids.push_back(r.Id);
    prev = r;
    return true;
  }));
  return db_->Update([&](device::BoltTx& tx) -> Status {
    for (uint64_t id : ids) (void)tx.Delete(actionKey_, SeqKey(id));
    return Ok();
  });
}

Status UserActionDB::DeleteStar(std::string_view rootName, std::string_view relPath) {
  std::string key = StarKey(rootName, relPath);
  return db_->Update([&](device::BoltTx& tx) -> Status { return tx.Delete(starKey_, key); });
}

// Pages through a single group, starting at `position` and stopping at the first record that does
// not join.
Result<models::RecentActionListResponse> UserActionDB::FetchActions(uint64_t position,
                                                                    int pageSize) {
  size_t page = pageSize < 0 ? 0 : static_cast<size_t>(pageSize);
  std::vector<std::shared_ptr<models::RecentAction>> entries;
  std::vector<uint64_t> ids;
  std::optional<UserRecentAction> prev;
  LARIMO_RETURN_IF_ERROR(iterAction(position, [&](const UserRecentAction& r) -> Result<bool> {
    auto abs = AbsPathFromRoot(r.RootName, r.RelPath);
    if (!abs) return true;
    if (prev && !IsJoin(*prev, r)) return false;
    if (auto info = MachineFs().Stat(*abs)) {
      entries.push_back(Entry(r, **info, false, *clock_));
      ids.push_back(r.Id);
      // One entry more than the page is read to learn whether more follow. With a page of 2 and
      // ids 9, 8, 7, the answer holds 9 and 8 and Next is 7, which the next call passes as
      // `position`.
      if (entries.size() > page) return false;
    }
    // Reached for a file that fails to stat too, so a deleted file still links its neighbours in
    // time.
    prev = r;
    return true;
  }));
  models::RecentActionListResponse resp;
  resp.result = std::make_shared<models::RecentActionListResponseResult>();
  if (entries.size() > page) {
    resp.result->Next = static_cast<int64_t>(ids.back());
    entries.resize(page);
  }
  resp.result->Entries = std::move(entries);
  return resp;
}

Result<models::RecentActionGroupListResponse> UserActionDB::FetchRecentActionGroups() {
  struct actionGroup {
    std::vector<UserRecentAction> actions;
    int64_t total = 0;
  };
  // Starts with one empty group so that back() is valid for the first record; with no records its
  // total stays 0 and it is skipped below.
  std::vector<actionGroup> groups(1);
  std::optional<UserRecentAction> prev;
  LARIMO_RETURN_IF_ERROR(iterAction(std::nullopt, [&](const UserRecentAction& r) -> Result<bool> {
    if (prev && !IsJoin(*prev, r)) groups.emplace_back();
    groups.back().actions.push_back(r);
    groups.back().total++;
    if (groups.size() >= kGroupLimit) return false;
    prev = r;
    return true;
  }));

  std::vector<std::shared_ptr<models::RecentActionGroup>> out;
  // Files are looked up here, after the read transaction has closed, so slow disks do not hold it
  // open.
  for (actionGroup& g : groups) {
    if (g.total <= 0) continue;
    std::vector<std::shared_ptr<models::RecentAction>> entries;
    for (const UserRecentAction& r : g.actions) {
      auto abs = AbsPathFromRoot(r.RootName, r.RelPath);
      fs::FileInfoPtr info;
      if (abs) {
        if (auto st = MachineFs().Stat(*abs)) info = *st;
      }
      if (!info) {
        // Gone files are subtracted only until the entry limit is reached; records after that are
        // counted without a look at the disk.
        g.total--;
        continue;
      }
      entries.push_back(Entry(r, *info, false, *clock_));
      if (entries.size() >= kEntriesPerGroup) break;
    }
    if (entries.empty()) continue;
    // The newest record names the group even if its own file is gone, since DeleteByGroupId has to
    // start from its id.
    const UserRecentAction& first = g.actions.front();
    auto group = std::make_shared<models::RecentActionGroup>();
    group->Action = first.Action;
    group->Entries = std::move(entries);
    group->EntryCount = g.total;
    group->IconType = Kind(first.RelPath);
    group->ID = static_cast<int64_t>(first.Id);
    group->RootPath = GroupRootPath(deviceId_, first);
    group->Title = Title(first, *clock_);
    out.push_back(std::move(group));
  }
  models::RecentActionGroupListResponse resp;
  resp.result = std::make_shared<models::RecentActionGroupListResponseResult>();
  resp.result->Entries = std::move(out);
  return resp;
}

Result<models::StarActionListResponse> UserActionDB::FetchStars(std::string_view next,
                                                                int pageSize) {
  // Zero or less selects the default page size here, whereas FetchActions treats it as an empty
  // page.
  size_t page = pageSize <= 0 ? kDefaultStarPage : static_cast<size_t>(pageSize);
  std::vector<std::shared_ptr<models::RecentAction>> entries;
  std::string lastKey;
  LARIMO_RETURN_IF_ERROR(db_->View([&](device::BoltTx& tx) -> Status {
    // Stars come in descending key order, that is by root and path, not by the time they were
    // starred.
    auto item = next.empty() ? tx.Last(starKey_) : tx.Seek(starKey_, next);
    while (item) {
      LARIMO_ASSIGN_OR_RETURN(UserRecentAction rec, Decode(item->value));
      LARIMO_ASSIGN_OR_RETURN(std::string abs, AbsPathFromRoot(rec.RootName, rec.RelPath));
      if (auto info = MachineFs().Stat(abs)) {
        entries.push_back(Entry(rec, **info, true, *clock_));
        if (entries.size() > page) {
          // The extra entry's key equals the one AddStar stored, so passing it back as `next`
          // resumes exactly there.
          lastKey = StarKey(rec.RootName, rec.RelPath);
          break;
        }
      }
      item = tx.Prev(starKey_, item->key);
    }
    return Ok();
  }));
  models::StarActionListResponse resp;
  resp.result = std::make_shared<models::StarActionListResponseResult>();
  if (entries.size() > page) {
    resp.result->Next = lastKey;
    entries.resize(page);
  }
  resp.result->Entries = std::move(entries);
  return resp;
}

}  // namespace larimo::actiondb
