/*
 * Builds the entry tree of a synchronization root from disk, and lists the files whose content a
 * set of changes needs. Scan opens the root, probes its filesystem and gives a scanner the old
 * caches to read and new ones to fill; the scanner then recurses through directories and handles
 * files and links as leaves. With a baseline, sub-trees not marked for rechecking are reused
 * unopened, and Scan afterwards walks the finished tree to carry over their cache records. A
 * failure on one entry ends the whole scan, while a name that cannot be recorded becomes a Problem
 * and the scan goes on.
 */
#include "ostrel/pkg/sync/scan.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/utf8.h"
#include "lib/fs/filesystem.h"
#include "ostrel/pkg/filesystem/behavior/probe.h"
#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/sync/symlink.h"

namespace larimo::ostrel::sync {

namespace fsl = filesystem;

namespace {

std::string ComposeNFC(std::string_view s) {
  // The library call below expects a terminating null, which a string_view need not have.
  std::string in(s);
  utf8proc_uint8_t* r = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  // Composition fails on invalid UTF-8, for example. The name then passes through unchanged, and
  // the check in the directory loop reports it.
  if (r == nullptr) return in;
  std::string out(reinterpret_cast<char*>(r));
  // The library allocates its result with malloc, so it has to be released with free.
  free(r);
  return out;
}

// Only validates: nanoseconds must lie between 0 and 999999999, and an absent timestamp fails. The
// file method relies on this before it dereferences the cached time.
Status ConvertTimestamp(const std::optional<Timestamp>& t) {
  if (!t || t->nanos < 0 || t->nanos >= 1000000000) return NewError("invalid timestamp");
  return Ok();
}

// State of a single scan. Its references point into Scan's frame or to objects of Scan's caller,
// so it must not outlive that call. Scan fills it with designated initialisers, which must follow
// the order of declaration; moving a field here means moving it there too.
class scanner {
 public:
  const std::unordered_set<std::string>& dirtyPaths;
  Hasher& hasher;
  const Cache& cache;
  const ignorer& ign;
  // May be null; each child is then matched against the ignore rules.
  const IgnoreCache* ignoreCache;
  SymlinkMode symlinkMode;
  Cache& newCache;
  IgnoreCache& newIgnoreCache;
  // One buffer serves the whole scan, since files are hashed one after another.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kScanHashBufferSize);
  uint64_t deviceID = 0;
  bool recomposeUnicode = false;
  bool preservesExecutability = false;
  std::vector<Problem>& problems;

  // `open` is set only for a root that is a file, and `parent` is then null. For a child it is the
  // reverse, and the file is opened only if its digest has to be computed.
  Result<EntryPtr> file(const std::string& path, fsl::Directory* parent, const fsl::Metadata& md,
                        std::unique_ptr<fsl::ReadableFile> open) {
    const CacheEntry* cached = nullptr;
    if (auto it = cache.entries.find(path); it != cache.entries.end()) {
      cached = &it->second;
      // A cached record with a bad time fails the scan; it does not count as a mere miss.
      if (Status st = ConvertTimestamp(cached->modificationTime); !st.ok()) {
        return Wrap(st.error(), "unable to convert cached modification time");
      }
    }
    const Timestamp mtime{md.ModificationTime.seconds, md.ModificationTime.nanoseconds};
    // Permission bits are left out of the comparison, so a change of mode alone does not cause the
    // content to be hashed again.
    bool match = cached != nullptr &&
                 (cached->mode & fsl::ModeTypeMask) == (md.Mode & fsl::ModeTypeMask) &&
                 *cached->modificationTime == mtime && cached->size == md.Size &&
                 cached->fileID == md.FileID;
    std::string digest;
    if (match) {
      digest = cached->digest;
    } else {
      if (!open) {
        auto f = parent->OpenFile(md.Name);
        if (!f.ok()) return Wrap(f.error(), "unable to open file");
        open = std::move(f).value();
      }
      hasher.Reset();
      uint64_t copied = 0;
      for (;;) {
        auto n = open->Read(buffer);
        if (!n.ok()) {
          if (Is(n.error(), ErrEOF)) break;
          return Wrap(n.error(), "unable to hash file contents");
        }
        hasher.Write({buffer.data(), *n});
        copied += *n;
      }
      // The size was read before hashing began. A file that grew or shrank in between fails here,
      // so that no digest is stored with a size it does not belong to.
      if (copied != md.Size) return NewError("hashed size mismatch");
      digest = hasher.Sum();
    }
    // If only permission bits changed, a new record combines the old digest with the current mode.
    if (match && cached->mode == md.Mode) {
      newCache.entries.emplace(path, *cached);
    } else {
      newCache.entries.emplace(path, CacheEntry{md.Mode, mtime, md.Size, md.FileID, digest});
    }
    auto e = std::make_shared<Entry>();
    e->kind = EntryKind::File;
    e->digest = std::move(digest);
    // Any one of the three execute bits is enough: 0744 & 0111 is 0100, so true, while 0644 gives
    // 0. The flag stays false where the filesystem does not preserve these bits.
    e->executable = preservesExecutability && (md.Mode & 0111) != 0;
    return EntryPtr(std::move(e));
  }

  // `name` is the form on disk, needed to read the link, while `path` may have been recomposed. In
  // portable mode a target that cannot be normalised fails the scan; otherwise only an empty
  // target is refused.
  Result<EntryPtr> symlink(const std::string& path, fsl::Directory& parent, const std::string& name,
                           bool portable) {
    auto target = parent.ReadSymbolicLink(name);
    if (!target.ok()) return Wrap(target.error(), "unable to read symbolic link target");
    std::string t = std::move(target).value();
    if (portable) {
      auto n = normalizeSymlinkAndEnsurePortable(path, t);
      if (!n.ok()) return Wrapf(n.error(), "invalid symbolic link ({})", path);
      t = std::move(n).value();
    } else if (t.empty()) {
      return NewError("symbolic link target is empty");
    }
    auto e = std::make_shared<Entry>();
    e->kind = EntryKind::Symlink;
    e->target = std::move(t);
    return EntryPtr(std::move(e));
  }

  // `open` and `parent` follow the same rule as for files: the root comes already open and without
  // a parent.
  Result<EntryPtr> directory(const std::string& path, fsl::Directory* parent,
                             const fsl::Metadata& md, std::unique_ptr<fsl::Directory> open,
                             const EntryPtr& baseline) {
    if (baseline && baseline->kind != EntryKind::Directory) {
      Fatal("non-directory baseline passed to directory handler");
    }
    // `deviceID` is that of the root, so another filesystem mounted inside it fails the scan
    // before it is opened.
    if (md.DeviceID != deviceID) return NewError("scan crossed filesystem boundary");
    if (!open) {
      auto d = parent->OpenDirectory(md.Name);
      if (!d.ok()) return Wrap(d.error(), "unable to open directory");
      open = std::move(d).value();
    }
    auto listing = open->ReadContents();
    if (!listing.ok()) return Wrap(listing.error(), "unable to read directory contents");

    Contents children;
    for (const fsl::Metadata& child : *listing) {
      // Tested on the raw name and before the ignore rules, so these entries leave no trace in the
      // tree or in the caches.
      if (child.Name.compare(0, kTemporaryNamePrefix.size(), kTemporaryNamePrefix) == 0) continue;
      // The composed name is used in the tree and as cache key. Opening the entry still needs
      // child.Name, the form the filesystem returned.
      std::string name = recomposeUnicode ? ComposeNFC(child.Name) : child.Name;
      if (name.empty()) Fatal("empty leaf name");
      std::string childPath = PathJoin(path, name);

      EntryKind kind;
      switch (child.Mode & fsl::ModeTypeMask) {
        case 0:
          kind = EntryKind::File;
          break;
        case fsl::ModeTypeSymbolicLink:
          kind = EntryKind::Symlink;
          break;
        case fsl::ModeTypeDirectory:
          kind = EntryKind::Directory;
          break;
        default:
          continue;  // devices, pipes, sockets
      }

      // Whether the child is a directory is part of the key, because the ignore rules take it into
      // account.
      IgnoreCacheKey key{childPath, kind == EntryKind::Directory};
      bool ignored = false;
      auto known = ignoreCache ? ignoreCache->find(key) : IgnoreCache::const_iterator();
      // Without a cache `known` is a default iterator that must not be compared, hence the
      // repeated test of the pointer.
      if (ignoreCache && known != ignoreCache->end()) {
        ignored = known->second;
      } else {
        ignored = ign.ignored(childPath, kind == EntryKind::Directory);
      }
      // Both answers are recorded, so the next scan also finds the ignored names. The key is moved
      // from here and must not be used again.
      newIgnoreCache.insert_or_assign(std::move(key), ignored);
      // Leaving before the name checks means that an ignored name never causes a problem report.
      if (ignored) continue;

      // Names the records cannot carry stay out of the tree, reported for their paths.
      if (!ValidUTF8(name)) {
        // The path is converted as well, because ToProto fails on text that is not valid UTF-8.
        problems.push_back({ToValidUTF8(childPath), "name is not valid UTF-8"});
        continue;
      }
      if (name.find('\\') != std::string::npos) {
        problems.push_back({childPath, "path separator appears in name"});
        continue;
      }

      EntryPtr baselineChild;
      if (baseline && baseline->contents) {
        if (auto it = baseline->contents->find(name); it != baseline->contents->end()) {
          baselineChild = it->second;
        }
      }
      // The baseline sub-tree is taken over without opening it. A file edited in place is
      // therefore noticed only if its path was passed for rechecking. The dirty set holds the
      // parents of such paths too, so a change deep below is not passed over here.
      if (baselineChild && baselineChild->kind == kind && dirtyPaths.count(childPath) == 0) {
        children.emplace(std::move(name), std::move(baselineChild));
        continue;
      }
      // For example, a file that became a directory: the old entry is of no use, and passing it on
      // would be fatal in the directory method.
      if (baselineChild && baselineChild->kind != kind) baselineChild.reset();

      Result<EntryPtr> scanned = EntryPtr();
      switch (kind) {
        case EntryKind::File:
          scanned = file(childPath, open.get(), child, nullptr);
          break;
        case EntryKind::Symlink:
          if (symlinkMode == SymlinkModeIgnore) continue;
          scanned = symlink(childPath, *open, child.Name, symlinkMode == SymlinkModePortable);
          break;
        case EntryKind::Directory:
          scanned = directory(childPath, open.get(), child, nullptr, baselineChild);
          break;
      }
      // Leaving the failed child out instead would make it look deleted to reconciliation.
      if (!scanned.ok()) return scanned.error();
      children.emplace(std::move(name), std::move(scanned).value());
    }
    auto e = std::make_shared<Entry>();
    e->kind = EntryKind::Directory;
    // `contents` stays unset when no child was recorded, which is why readers of the tree test it
    // before iterating.
    if (!children.empty()) e->contents = std::move(children);
    return EntryPtr(std::move(e));
  }
};

// For example a/b gives a, /b gives / and a plain b gives the current directory.
std::string ParentOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

// Both caches may be null. They are shared and const, so a scan fills new ones and leaves the old
// ones as they are.
Result<ScanResult> Scan(std::string_view root, const EntryPtr& baselineIn,
                        const std::unordered_set<std::string>* recheckPaths, Hasher& hasher,
                        std::shared_ptr<const Cache> cache, const std::vector<std::string>& ignores,
                        std::shared_ptr<const IgnoreCache> ignoreCache,
                        fsl::behavior::ProbeMode probeMode, SymlinkMode symlinkMode) {
  if (symlinkMode == SymlinkModePOSIXRaw) {
    return NewError("raw POSIX symlinks not supported on Windows");
  }
  if (!fsl::behavior::Supported(probeMode)) Fatal("invalid probe mode");
  if (!Supported(symlinkMode)) Fatal("invalid symlink mode");

  auto opened = fsl::Open(root, false);
  if (!opened.ok()) {
    // A missing root is a valid result, not an error: the tree stays null, which reconciliation
    // treats as absent.
    if (fs::IsNotExist(opened.error())) {
      ScanResult empty;
      empty.cache = std::make_shared<Cache>();
      return empty;
    }
    return Wrap(opened.error(), "unable to open synchronization root");
  }
  ScanResult out;
  // A file root is probed through its parent directory. It has no child names, so Unicode
  // decomposition does not matter for it.
  if (opened->file) {
    auto p = fsl::behavior::PreservesExecutabilityByPath(ParentOf(root), probeMode);
    if (!p.ok())
      return Wrap(p.error(), "unable to probe root parent executability preservation behavior");
    out.preservesExecutability = *p;
  } else {
    auto d = fsl::behavior::DecomposesUnicode(*opened->directory, probeMode);
    if (!d.ok()) return Wrap(d.error(), "unable to probe root Unicode decomposition behavior");
    out.decomposesUnicode = *d;
    auto p = fsl::behavior::PreservesExecutability(*opened->directory, probeMode);
    if (!p.ok()) return Wrap(p.error(), "unable to probe root executability preservation behavior");
    out.preservesExecutability = *p;
  }

  EntryKind rootKind = opened->file ? EntryKind::File : EntryKind::Directory;
  // If the root changed between file and directory, the baseline is dropped and everything is
  // scanned.
  EntryPtr baseline = baselineIn && baselineIn->kind == rootKind ? baselineIn : nullptr;
  // Nothing to recheck: the baseline and the old caches are returned as they are, with only the
  // probe results new.
  if (baseline && (recheckPaths == nullptr || recheckPaths->empty())) {
    out.root = baseline;
    out.cache = std::move(cache);
    out.ignoreCache = std::move(ignoreCache);
    return out;
  }
  std::unordered_set<std::string> dirty;
  if (baseline) {
    // Each path is added with all its parents: a/b/c also adds a/b, a and the root's empty path.
    // Without them the directory loop would reuse a and never reach c.
    for (const std::string& p : *recheckPaths) {
      std::string_view path = p;
      for (;;) {
        if (!dirty.emplace(path).second) break;  // its ancestors are in already
        if (path.empty()) break;
        size_t slash = path.find_last_of('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      }
    }
  }

  static const Cache kEmptyCache;
  const Cache& oldCache = cache ? *cache : kEmptyCache;
  auto ign = newIgnorer(ignores);
  if (!ign.ok()) return Wrap(ign.error(), "unable to create ignorer");
  auto newCache = std::make_shared<Cache>();
  newCache->entries.reserve(cache && !cache->entries.empty() ? cache->entries.size() : 1024);
  auto newIgnoreCache = std::make_shared<IgnoreCache>();
  newIgnoreCache->reserve(ignoreCache && !ignoreCache->empty() ? ignoreCache->size() : 1024);

  scanner s{.dirtyPaths = dirty,
            .hasher = hasher,
            .cache = oldCache,
            .ign = *ign,
            .ignoreCache = ignoreCache.get(),
            .symlinkMode = symlinkMode,
            .newCache = *newCache,
            .newIgnoreCache = *newIgnoreCache,
            .deviceID = opened->metadata.DeviceID,
            .recomposeUnicode = out.decomposesUnicode,
            .preservesExecutability = out.preservesExecutability,
            .problems = out.problems};

  // The root has the empty path and is handed over already open, so the null parent is never used.
  Result<EntryPtr> scanned =
      opened->file
          ? s.file("", nullptr, opened->metadata, std::move(opened->file))
          : s.directory("", nullptr, opened->metadata, std::move(opened->directory), baseline);
  if (!scanned.ok()) return scanned.error();
  out.root = std::move(scanned).value();

  // Reused sub-trees were not visited, so their records are still missing from the new caches and
  // are added from the finished tree.
  if (baseline) {
    Error err;
    walk("", out.root, [&](const std::string& path, const EntryPtr& e) {
      // The callback returns nothing, so the first error is kept in `err` and later nodes are
      // passed over.
      if (err || !e) return;
      // Whatever is in the tree was not ignored. Ignored names below a reused directory get no
      // record and are matched against the rules again when that directory is next listed.
      newIgnoreCache->insert_or_assign(IgnoreCacheKey{path, e->kind == EntryKind::Directory},
                                       false);
      if (e->kind != EntryKind::File || newCache->entries.count(path) != 0) return;
      auto it = oldCache.entries.find(path);
      // A reused file takes its record from the old cache, so the caller must pass the baseline
      // together with the cache that belongs to it.
      if (it == oldCache.entries.end()) {
        err = NewError("old cache entries don't correspond to baseline");
        return;
      }
      newCache->entries.emplace(path, it->second);
    });
    if (err) return err;
  }
  out.cache = std::move(newCache);
  out.ignoreCache = std::move(newIgnoreCache);
  return out;
}

// Returns two parallel lists, where each digest belongs to the path at the same index. A change
// that creates d with files x and y gives d/x and d/y; links and the directories themselves add
// nothing.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> TransitionDependencies(
    const std::vector<Change>& changes) {
  std::vector<std::string> paths, digests;
  Error err;
  // A lambda cannot refer to itself by name, so it receives itself as `self` to recurse.
  auto add = [&](auto& self, const std::string& path, const EntryPtr& e) -> void {
    if (!e || err) return;
    switch (e->kind) {
      case EntryKind::Directory:
        if (e->contents) {
          for (const auto& [name, child] : *e->contents) {
            // Changes can carry a peer's trees: a bad name is an error, not a crash.
            if (name.empty()) {
              err = NewError("empty leaf name");
              return;
            }
            self(self, PathJoin(path, name), child);
          }
        }
        return;
      case EntryKind::File:
        paths.push_back(path);
        // A file without a digest adds an empty string, which keeps the two lists equally long.
        digests.push_back(e->digest.value_or(std::string()));
        return;
      case EntryKind::Symlink:
        return;
    }
    // Each known kind returned above, so only a value outside the enum gets here.
    err = NewError("unknown entry type encountered");
  };
  for (const Change& c : changes) {
    // With the same digest on both sides no new content is needed, as when only the executable
    // flag changed.
    if (c.old && c.new_ && c.old->kind == EntryKind::File && c.new_->kind == EntryKind::File &&
        c.old->digest == c.new_->digest) {
      continue;
    }
    // For a deletion the new entry is null and nothing is added.
    add(add, c.path, c.new_);
    if (err) return Wrap(err, "unable to find staging paths");
  }
  return std::make_pair(std::move(paths), std::move(digests));
}

}  // namespace larimo::ostrel::sync
