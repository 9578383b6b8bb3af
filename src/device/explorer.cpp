/*
 * Answers listing and read-only opening for one user's virtual paths, and passes clicks, stars,
 * recent files and timelines on to the services that keep them. A path to list or open is cleaned,
 * split into device and root, checked against the local device id, and then mapped by roots_ to a
 * file system and a path inside it. The device level has no folder on disk, so it is built from
 * the root table. ListDir and ListDirEach share ListEntries, which filters, sorts positions and
 * only then builds entries one by one. Sorting lives in SortedPositions, which SortByOrder also
 * uses for finished entries.
 */
#include "device/explorer.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include "api/errors.h"
#include "api/virtual_path.h"
#include "base/ascii.h"
#include "utils/file_icon.h"
#include "utils/timetext.h"
#include "utils/virtual_path_clean.h"

namespace larimo::device {

const Error& ErrCopyToItself = *new Error(NewError("cannot copy the file to itself"));
const Error& ErrCopyIntoItself = *new Error(NewError("cannot copy a folder into itself"));
const Error& ErrIllegalName = *new Error(NewError("illegal file name"));
const Error& ErrDirHash = *new Error(NewError("dir hash not support"));
const Error& ErrDirModTime = *new Error(NewError("dir not supported"));
const Error& ErrDirImage = *new Error(NewError("dir not support"));
const Error& ErrNotSupport = *new Error(NewError("not support"));
const Error& ErrReaddirFailed = *new Error(NewError("readdir failed"));

// The logger is created on the first call, and the language makes that initialization safe across
// threads. Other source files can therefore log through it without depending on the order in which
// statics are set up.
const logger::Logger& DeviceLog() {
  static const logger::Logger kLog = logger::Facility("device", "device logging");
  return kLog;
}

namespace {

// A listing leaves out entries with any of these bits; regular files, folders and symbolic links
// pass.
constexpr uint32_t kSkippedKinds = fs::FileMode::kDevice | fs::FileMode::kNamedPipe |
                                   fs::FileMode::kSocket | fs::FileMode::kCharDevice;

// The whole text must be a number in range: "", "12a" and an overflowing value all give 0, so in
// SortByOrder such entries rank as if their size or time were zero.
int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The ending includes its dot: "a.TAR.GZ" gives ".gz", ".bashrc" gives itself, and "Makefile"
// gives an empty text, which sorts before every other ending.
std::string LowerExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return AsciiLower(name.substr(dot));
}

// The decimal Unix milliseconds of the entry's "modifiedTick", as a number.
int64_t TickOf(WallTime t) {
  // floor rounds down on both sides of 1970, where a plain cast rounds toward zero: half a
  // millisecond before the epoch is -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// rootPathPrefix must already end in "/", because the name is appended as it is: "/share/docs/"
// and "a.txt" give "/share/docs/a.txt".
void FillEntry(models::FileBasicEntry& e, const fs::FileInfo& info, std::string_view name,
               const std::string& rootPathPrefix) {
  bool dir = info.IsDir();
  // Every member is set: the record is reused from entry to entry.
  e.DisplayName.clear();
  e.TimeTag.clear();
  e.FileType = dir ? "dir" : "file";
  e.IconType = utils::GetFileIcon(name, dir);
  fs::FileMode mode = info.Mode();
  e.Mode = mode.bits();
  WallTime mtime = info.ModTime();
  e.ModifiedTick = utils::TimeToString(mtime);
  e.ModifiedTime = utils::ModifiedTimeText(mtime);
  e.Name = name;
  e.Rights = mode.String();
  e.RootPath = rootPathPrefix;
  e.RootPath += name;
  e.Size = std::to_string(info.Size());
}

// Information of a root seen as a folder, or of the device level itself.
class RootInfo final : public fs::FileInfo {
 public:
  // folder may be null, which stands for the device level; size, mode and time then fall back to
  // fixed values.
  RootInfo(std::string name, fs::FileInfoPtr folder)
      : name_(std::move(name)), folder_(std::move(folder)) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return folder_ ? folder_->Size() : 0; }
  fs::FileMode Mode() const override { return folder_ ? folder_->Mode() : fs::FileMode(0777); }
  WallTime ModTime() const override { return folder_ ? folder_->ModTime() : WallTime{}; }
  // Fixed answers, whatever folder_ reports, so a root is presented as a plain folder even if its
  // own information says otherwise.
  bool IsDir() const override { return true; }
  bool IsRegular() const override { return false; }
  bool IsSymlink() const override { return false; }
  int Owner() const override { return -1; }
  int Group() const override { return -1; }

 private:
  std::string name_;
  fs::FileInfoPtr folder_;
};

// The device level of the virtual tree as an open folder of roots.
class RootFile final : public api::HttpFile {
 public:
  // map is borrowed from the explorer that opens this file, so the file must not be used after
  // that explorer is gone.
  RootFile(std::string deviceId, api::RootTablePtr roots, const RootMap* map)
      : deviceId_(std::move(deviceId)), roots_(std::move(roots)), map_(map) {}
  // The device level has no bytes behind it, so reading and seeking are refused, while Close has
  // nothing to release.
  Result<size_t> Read(MutableBytes) override { return api::ErrNotSupported; }
  Result<int64_t> Seek(int64_t, int) override { return api::ErrNotSupported; }
  Status Close() override { return Ok(); }
  Result<std::vector<fs::FileInfoPtr>> Readdir(int) override {
    std::vector<fs::FileInfoPtr> out;
    for (const auto& [name, rec] : *roots_) {
      // A root without a file system, or whose folder cannot be examined, is left out, so one
      // unavailable root does not fail the whole listing.
      fs::FilesystemPtr f = map_->FsOf(name);
      if (!f) continue;
      auto info = f->Stat(".");
      if (!info.ok()) continue;
      // The record's own name is shown when it has one, else the key of the table.
      out.push_back(std::make_shared<RootInfo>(rec.Name.empty() ? name : rec.Name, *info));
    }
    return out;
  }
  Result<fs::FileInfoPtr> Stat() override {
    return fs::FileInfoPtr(std::make_shared<RootInfo>(deviceId_, nullptr));
  }

 private:
  std::string deviceId_;
  api::RootTablePtr roots_;
  const RootMap* map_;
};

// A file or folder of a root, opened read-only through the root's file system.
class RootedFile final : public api::HttpFile {
 public:
  // The file system and path are kept beside the open file because Readdir lists by path, while
  // the other calls go to the open file.
  RootedFile(fs::FilePtr file, fs::FilesystemPtr fsys, std::string fsPath)
      : file_(std::move(file)), fs_(std::move(fsys)), fsPath_(std::move(fsPath)) {}
  Result<size_t> Read(MutableBytes buf) override { return file_->Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }
  // One positioned read and one stat rather than seeks around a read: serving a file
  // asks for both on every request.
  Result<size_t> ReadAt(MutableBytes buf, int64_t offset) override {
    return file_->ReadAt(buf, offset);
  }
  Result<int64_t> Size() override {
    LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, file_->Stat());
    return info->Size();
  }
  Status Close() override { return file_->Close(); }
  Result<std::vector<fs::FileInfoPtr>> Readdir(int count) override {
    // Reads the folder afresh on each call and keeps no position between calls.
    LARIMO_ASSIGN_OR_RETURN(std::vector<fs::DirEntry> entries, fs_->ReadDir(fsPath_));
    std::vector<fs::FileInfoPtr> out;
    for (auto& e : entries) {
      // Skipped entries do not count toward the limit: with count 2 and entries a, b without
      // information, and c, the result is a and c. A count of 0 or less returns everything.
      if (!e.info) continue;
      out.push_back(std::move(e.info));
      if (count > 0 && static_cast<int>(out.size()) >= count) break;
    }
    return out;
  }
  Result<fs::FileInfoPtr> Stat() override { return file_->Stat(); }
  int Fd() const override { return file_->Fd(); }

 private:
  fs::FilePtr file_;
  fs::FilesystemPtr fs_;
  std::string fsPath_;
};

}  // namespace

// Works from the table alone without touching the disk, so a root whose folder is missing is still
// listed, unlike in RootFile::Readdir. The order is that of the table.
std::vector<models::FileBasicEntry> FileEntriesFromRoots(const api::RootTable& roots) {
  std::vector<models::FileBasicEntry> out;
  out.reserve(roots.size());
  for (const auto& [name, rec] : roots) {
    models::FileBasicEntry e;
    e.FileType = "dir";
    // 511 is octal 0777, the mode RootInfo also reports when it has no folder.
    e.Mode = 511;
    // The key is used here, not the record's display name.
    e.Name = name;
    e.Size = "0";
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The positions 0..n-1 in the order of `order`. The keys come through accessors so that
// entries can be sorted before they are built; `name(i)` and `dir(i)` are read on every
// comparison, the ticks, sizes and endings once per entry.
template <typename DirFn, typename NameFn, typename TickFn, typename SizeFn>
std::vector<size_t> SortedPositions(size_t n, std::string_view order, DirFn dir, NameFn name,
                                    TickFn tickOf, SizeFn sizeOf) {
  // Sorting moves these small numbers instead of whole entries. The result lists which entry comes
  // first, second and so on: sizes 5 and 9 in order "size" give 1, 0.
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::vector<char> dirFlags(n);
  // dir is called once per entry here, and the comparisons below use the stored flag.
  for (size_t i = 0; i < n; ++i) dirFlags[i] = dir(i);
  auto isDir = [&](size_t i) { return dirFlags[i] != 0; };
  if (order == "date") {
    std::vector<int64_t> tick(n);
    for (size_t i = 0; i < n; ++i) tick[i] = tickOf(i);
    // Newest first, with folders and files mixed. std::sort is not stable, so entries with equal
    // ticks may come in any order.
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return tick[a] > tick[b]; });
  } else if (order == "size") {
    std::vector<int64_t> size(n);
    for (size_t i = 0; i < n; ++i) size[i] = sizeOf(i);
    // Ascending: folders (by name) below files (by size, then name); then reversed.
    auto less = [&](size_t a, size_t b) {
      // For folders a and b and files x of 5 bytes and y of 9, this order is a, b, x, y. The
      // reversed result is y, x, b, a: largest file first, folders last with their names
      // descending.
      bool da = isDir(a), db = isDir(b);
      if (da != db) return da;
      if (da) return name(a) < name(b);
      if (size[a] != size[b]) return size[a] < size[b];
      return name(a) < name(b);
    };
    // Swapping the arguments reverses the order and still answers false for equal entries, as
    // std::sort requires. Negating less would answer true for them and break that rule.
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return less(b, a); });
  } else if (order == "filetype") {
    std::vector<std::string> ext(n);
    for (size_t i = 0; i < n; ++i) ext[i] = LowerExt(name(i));
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      // The ending decides before the folder flag, so folders lead only within their own ending:
      // folder "docs", then "Makefile", "a.jpg", "b.TXT".
      if (ext[a] != ext[b]) return ext[a] < ext[b];
      bool da = isDir(a), db = isDir(b);
      if (da != db) return da;
      return name(a) < name(b);
    });
  } else {
    // Any other order text, the empty one included, ends up here. Names compare byte by byte, so
    // "Z" comes before "a".
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      bool da = isDir(a), db = isDir(b);
      if (da != db) return da;
      return name(a) < name(b);
    });
  }
  return idx;
}

}  // namespace

void SortByOrder(std::vector<models::FileBasicEntry>& entries, std::string_view order) {
  // The positions must be complete before the first entry is moved, since the accessors read names
  // and sizes out of entries.
  std::vector<size_t> idx = SortedPositions(
      entries.size(), order, [&](size_t i) { return entries[i].FileType == "dir"; },
      [&](size_t i) -> std::string_view { return entries[i].Name; },
      [&](size_t i) { return ParseInt(entries[i].ModifiedTick); },
      [&](size_t i) { return ParseInt(entries[i].Size); });
  std::vector<models::FileBasicEntry> sorted;
  sorted.reserve(entries.size());
  // Each position occurs once, so no entry is taken twice. What stays behind is moved-from and is
  // replaced as a whole below.
  for (size_t i : idx) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

DeviceExplorer::DeviceExplorer(std::string localId, std::string userUUID,
                               api::RootTablePtr rootPaths, api::App* app,
                               std::shared_ptr<api::ImageCache> imageCache, events::Logger* bus)
    : roots_(std::move(localId), std::move(rootPaths)),
      userUUID_(std::move(userUUID)),
      app_(app),
      imageCache_(std::move(imageCache)),
      bus_(bus),
      clicks_(bus) {}

// A null bus is resolved at each call, so the default bus is not needed when the explorer is
// built.
void DeviceExplorer::Publish(events::EventType type, events::DataMap data) {
  events::Logger& bus = bus_ ? *bus_ : events::Default();
  bus.Log(type, std::move(data));
}

Result<std::vector<models::FileBasicEntry>> DeviceExplorer::ListDir(const ContextPtr&,
                                                                    std::string_view path,
                                                                    std::string_view order,
                                                                    std::string_view filter) {
  std::vector<models::FileBasicEntry> out;
  LARIMO_RETURN_IF_ERROR(
      ListEntries(path, order, filter, [&](models::FileBasicEntry& e, size_t count) {
        // The count is first known with the first entry, so the space is reserved then. An empty
        // folder reserves nothing.
        if (out.empty()) out.reserve(count);
        out.push_back(std::move(e));
      }));
  return out;
}

// Errors are all found before the first entry is handed out, so a failed call has not invoked
// each. A caller may therefore start its output on the first entry.
Status DeviceExplorer::ListDirEach(const ContextPtr&, std::string_view path, std::string_view order,
                                   std::string_view filter, const EntryFn& each) {
  return ListEntries(path, order, filter,
                     [&](models::FileBasicEntry& e, size_t count) { each(e, count); });
}

Status DeviceExplorer::ListEntries(
    std::string_view path, std::string_view order, std::string_view filter,
    const std::function<void(models::FileBasicEntry& entry, size_t count)>& each) {
  // The split and the mapping below both use this cleaned path, so the device check and the file
  // access judge the same text.
  std::string clean = utils::CleanVirtualPath(path);
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts parts, api::SplitDeviceRoot(clean));
  // The level above the devices has no listing. This test comes before the id comparison so that
  // it gets its own error instead of a device mismatch.
  if (parts.deviceId.empty() && parts.root == "/") return api::ErrNotSupported;
  if (parts.deviceId != roots_.localId()) return api::ErrDeviceNotMatched;
  if (parts.root.empty() || parts.root == "/") {
    if (!parts.relative.empty()) return api::ErrUnexpected;
    std::vector<models::FileBasicEntry> roots = FileEntriesFromRoots(*roots_.roots());
    // order and filter play no part at this level. The callback may move the entry's contents out,
    // but the vector keeps its length, so the count stays right.
    for (auto& e : roots) each(e, roots.size());
    return Ok();
  }
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(clean));
  auto read = m.fs->ReadDir(m.fsPath);
  if (!read.ok()) return Wrap(read.error(), "readdir failed");
  std::vector<fs::DirEntry>& items = *read;
  // "tmp" is hidden only directly under the root "cache"; a folder of that name deeper down is
  // listed.
  bool cacheTop = m.root == "cache" && (m.relative.empty() || m.relative == "/");
  bool dirsOnly = filter == "dir";
  std::string prefix = fs::JoinPath("/" + m.root, m.relative);
  // FillEntry appends names directly, so the separator is added here unless the joined path
  // already ends in one.
  if (prefix.back() != '/') prefix += '/';
  // These point into items, which must stay unchanged until the last entry is built.
  std::vector<const fs::DirEntry*> kept;
  kept.reserve(items.size());
  for (const fs::DirEntry& item : items) {
    if (!item.info) continue;  // vanished between reading the folder and examining it
    uint32_t mode = item.info->Mode().bits();
    if (mode & kSkippedKinds) continue;
    if (cacheTop && item.name == "tmp") continue;
    if (dirsOnly && !item.info->IsDir()) continue;
    kept.push_back(&item);
  }
  // Sorted on keys taken from the file information, so that each entry is built only once
  // it is its turn, into the same record.
  std::vector<size_t> idx = SortedPositions(
      kept.size(), order, [&](size_t i) { return kept[i]->info->IsDir(); },
      [&](size_t i) -> std::string_view { return kept[i]->name; },
      [&](size_t i) { return TickOf(kept[i]->info->ModTime()); },
      [&](size_t i) { return kept[i]->info->Size(); });
  // ListDir moves this record away each time, leaving its strings in an unspecified state; that
  // does no harm because FillEntry assigns them all again.
  models::FileBasicEntry e;
  for (size_t i : idx) {
    const fs::DirEntry& item = *kept[i];
    FillEntry(e, *item.info, item.name, prefix);
    // The count is taken after filtering: ten items of which three were skipped give 7 with every
    // entry.
    each(e, idx.size());
  }
  return Ok();
}

Result<api::HttpFilePtr> DeviceExplorer::Open(std::string_view path) {
  std::string clean = utils::CleanVirtualPath(path);
  LARIMO_ASSIGN_OR_RETURN(api::DeviceRootParts parts, api::SplitDeviceRoot(clean));
  if (parts.deviceId != roots_.localId()) return api::ErrDeviceNotMatched;
  if (parts.root.empty() || parts.root == "/") {
    // The device level opens without disk access; its roots are examined only when Readdir is
    // called.
    return api::HttpFilePtr(std::make_unique<RootFile>(roots_.localId(), roots_.roots(), &roots_));
  }
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(clean));
  LARIMO_ASSIGN_OR_RETURN(fs::FilePtr f, m.fs->Open(m.fsPath));
  // The opened file gets its own copies of the file system pointer and path, because m ends with
  // this call.
  return api::HttpFilePtr(std::make_unique<RootedFile>(std::move(f), m.fs, m.fsPath));
}

void DeviceExplorer::RecentClick(const ContextPtr&, std::string_view action,
                                 std::string_view path) {
  // The path is passed on as given, without being mapped to a root, and no action database is
  // needed.
  clicks_.Publish(
      {{"item", std::string(path)}, {"userToken", userUUID_}, {"action", std::string(action)}});
}

Result<api::FileExplorer::TimelinePage> DeviceExplorer::Timeline(std::string_view rootName,
                                                                 std::string_view filter,
                                                                 std::string_view next,
                                                                 int pageSize) {
  std::shared_ptr<api::SearchRoot> s;
  if (rootName == "private") s = privateSearcher_;
  if (rootName == "share") s = shareSearcher_;
  // Reached for any root other than the two above, and also for those two while their searcher has
  // not been set.
  if (!s) return ErrNotSupport;
  return s->SearchFileType(filter, next, pageSize);
}

Status DeviceExplorer::AddStar(const ContextPtr&, std::string_view path) {
  if (!actionDb_) return api::ErrNotSupported;
  // Mapping the path first means one that fits no root returns its error here and is not recorded.
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  return actionDb_->AddStar(m.root, m.relative, m.abs, SystemClock().WallNow());
}

Status DeviceExplorer::AddRecent(const ContextPtr&, std::string_view action,
                                 std::string_view path) {
  if (!actionDb_) return api::ErrNotSupported;
  LARIMO_ASSIGN_OR_RETURN(MappedPath m, roots_.ToAbsPath(path));
  // The time is taken now from the system clock; the caller supplies just the action and the path.
  return actionDb_->AddRecent(action, m.root, m.relative, m.abs, SystemClock().WallNow());
}

}  // namespace larimo::device
