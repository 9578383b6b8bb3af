/*
 * Carries out a list of changes on the disk below a root and answers, for each, the entry that is
 * there afterwards. A file that becomes another file is swapped in place; any other change removes
 * the old entry and creates the new one only if nothing remained. Each step opens the parent
 * folder from the root down and compares the disk with the expected entry, for files by way of the
 * scan cache, before it alters anything. New file content is moved in from the provider's staged
 * files. Failures are gathered as problems for their paths, and later changes still run.
 */
#include "ostrel/pkg/sync/transition.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>

#include "lib/fs/filesystem.h"
#include "ostrel/pkg/filesystem/open.h"
#include "ostrel/pkg/sync/symlink.h"

namespace larimo::ostrel::sync {

namespace fsl = filesystem;

namespace {

using DirPtr = std::unique_ptr<fsl::Directory>;

// Composes a name read from disk so that it can be matched with the keys of an expected tree: "e"
// followed by a combining acute accent becomes the single "é". A name that the library cannot
// convert, such as invalid UTF-8, comes back unchanged.
std::string ComposeNFC(std::string_view s) {
  std::string in(s);
  utf8proc_uint8_t* r = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (r == nullptr) return in;
  std::string out(reinterpret_cast<char*>(r));
  // utf8proc allocates the result with malloc, so it must be released with free.
  free(r);
  return out;
}

// The parts are views into `path`, so the string behind it must outlive them. "a/b" gives two
// parts; an empty path gives one empty part, and walkToParent deals with that case before it calls
// this.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Holds the inputs of one run and gathers its problems, cache entries and missing-file flag. The
// cache and the provider are held by reference and must outlive the object. Transition builds it
// with designated initializers, which have to follow the order in which the members are declared
// here.
class transitioner {
 public:
  std::string root;
  const Cache& cache;
  SymlinkMode symlinkMode;
  fsl::Mode defaultFileMode;
  fsl::Mode defaultDirectoryMode;
  const fsl::OwnershipSpecification* defaultOwnership;
  bool recomposeUnicode;
  Provider& provider;
  std::vector<Problem> problems;
  // Set when the provider answers that a staged file does not exist; its other failures are only
  // reported as problems.
  bool providerMissingFiles = false;
  // Cache entries for staged files that were renamed into place and whose metadata was confirmed
  // afterwards.
  Cache placed;

  void Report(const std::string& path, const Error& err) {
    problems.push_back({path, err.message()});
  }

  // Opens the folder that holds `path` and answers it with the leaf name, so that callers work
  // relative to an open folder. With checkLeaf the leaf must be present under its exact name;
  // remove and swap ask for this, create does not, because its leaf should not exist yet.
  Result<std::pair<DirPtr, std::string>> walkToParent(std::string_view path, bool checkLeaf) {
    if (path.empty()) {
      // The empty path is the root itself, so its parent is opened. Root "/srv/data" gives parent
      // "/srv" and leaf "data"; for "/data" the text before the slash is empty and "/" has to be
      // used instead. Root "/" leaves no leaf and is refused.
      size_t slash = root.find_last_of('/');
      std::string leaf = slash == std::string::npos ? root : root.substr(slash + 1);
      if (leaf.empty()) return NewError("root path is a filesystem root");
      std::string parent = slash == 0 ? "/" : root.substr(0, slash);
      auto d = fsl::OpenDirectory(parent, true);
      if (!d.ok()) return Wrap(d.error(), "unable to open synchronization root parent directory");
      return std::make_pair(std::move(d->first), std::move(leaf));
    }
    auto components = Split(path);
    std::string leaf(components.back());
    components.pop_back();
    auto r = fsl::OpenDirectory(root, false);
    if (!r.ok()) return Wrap(r.error(), "unable to open synchronization root");
    DirPtr dir = std::move(r->first);
    for (std::string_view c : components) {
      // A file system that ignores case would open "Docs" when asked for "docs", and the change
      // would land in a folder the tree does not mean. The exact name is therefore verified at
      // each level before it is opened.
      auto exists = fsl::NameExistsExactly(*dir, c, recomposeUnicode);
      if (!exists.ok()) return Wrap(exists.error(), "unable to verify parent path casing");
      if (!*exists) return NewError("parent path does not exist or has incorrect casing");
      auto child = dir->OpenDirectory(c);
      if (!child.ok()) return Wrap(child.error(), "unable to open parent component");
      // The assignment releases the folder one level up, which is no longer needed once its child
      // is open.
      dir = std::move(child).value();
    }
    if (checkLeaf) {
      auto exists = fsl::NameExistsExactly(*dir, leaf, recomposeUnicode);
      if (!exists.ok()) return Wrap(exists.error(), "unable to verify path leaf name casing");
      if (!*exists) return NewError("leaf name does not exist or has incorrect casing");
    }
    return std::make_pair(std::move(dir), std::move(leaf));
  }

  // Decides from metadata whether the file is still the one the scan saw, without reading its
  // content. A path without a cache entry fails, so no file is removed or replaced without scan
  // information for it.
  Status ensureExpectedFile(fsl::Directory& parent, const std::string& leaf,
                            const std::string& path, const EntryPtr& expected) {
    auto it = cache.entries.find(path);
    if (it == cache.entries.end()) return NewError("unable to find cache information for path");
    const CacheEntry& c = it->second;
    auto md = parent.ReadContentMetadata(leaf);
    if (!md.ok()) return Wrap(md.error(), "unable to grab file statistics");
    if (!c.modificationTime) return NewError("unable to convert modification time format");
    // The first four comparisons tie the disk to the cache entry, the last ties the cache entry to
    // the expected tree. An expected entry without a digest counts as modified.
    bool same = c.mode == md->Mode && c.modificationTime->seconds == md->ModificationTime.seconds &&
                c.modificationTime->nanos == md->ModificationTime.nanoseconds &&
                c.size == md->Size && c.fileID == md->FileID && expected->digest.has_value() &&
                c.digest == *expected->digest;
    if (!same) return NewError("modification detected");
    return Ok();
  }

  Status ensureExpectedSymlink(fsl::Directory& parent, const std::string& leaf,
                               const std::string& path, const EntryPtr& expected) {
    auto target = parent.ReadSymbolicLink(leaf);
    if (!target.ok()) return Wrap(target.error(), "unable to read symlink target");
    std::string t = std::move(target).value();
    // Portable trees hold normalized targets, so the target read from disk is brought into the
    // same form first: `..\a` on disk matches "../a" in the tree.
    if (symlinkMode == SymlinkModePortable) {
      auto n = normalizeSymlinkAndEnsurePortable(path, t);
      if (!n.ok()) return Wrap(n.error(), "unable to normalize target in portable mode");
      t = std::move(n).value();
    }
    if (t != expected->target) return NewError("symlink target does not match expected");
    return Ok();
  }

  // Only a not-exist error counts as success. Any other error leaves the question open and is
  // passed on, so that nothing is created on a guess.
  Status ensureNotExists(fsl::Directory& parent, const std::string& leaf) {
    auto md = parent.ReadContentMetadata(leaf);
    if (md.ok()) return NewError("path exists");
    if (!fs::IsNotExist(md.error())) return Wrap(md.error(), "unable to determine path existence");
    return Ok();
  }

  Status removeFile(fsl::Directory& parent, const std::string& leaf, const std::string& path,
                    const EntryPtr& expected) {
    if (Status st = ensureExpectedFile(parent, leaf, path, expected); !st.ok()) {
      return Wrap(st.error(), "unable to validate existing file");
    }
    return parent.RemoveFile(leaf);
  }

  Status removeSymlink(fsl::Directory& parent, const std::string& leaf, const std::string& path,
                       const EntryPtr& expected) {
    // Scans leave links out of the tree in this mode, so such a request cannot be met and is
    // refused before the disk is touched.
    if (symlinkMode == SymlinkModeIgnore) {
      return NewError("symbolic link removal requested with symbolic links ignored");
    }
    if (Status st = ensureExpectedSymlink(parent, leaf, path, expected); !st.ok()) {
      return Wrap(st.error(), "unable to validate existing symbolic link");
    }
    return parent.RemoveSymbolicLink(leaf);
  }

  // Removes what `expected` lists of the directory and then the directory; answers what
  // remains (absent when it is gone).
  EntryPtr removeDirectory(fsl::Directory& parent, const std::string& leaf, const std::string& path,
                           const EntryPtr& expected) {
    // `left` starts with all expected children and loses each one that is removed, so at any
    // moment it holds what has not been removed yet.
    auto remaining = std::make_shared<Entry>(*ShallowCopy(expected));
    Contents left = expected->contents ? *expected->contents : Contents();
    // Moves `left` away and so may run only once; each use returns straight after it.
    auto finish = [&]() -> EntryPtr {
      if (!left.empty()) remaining->contents = std::move(left);
      return remaining;
    };
    auto dir = parent.OpenDirectory(leaf);
    if (!dir.ok()) {
      Report(path, Wrap(dir.error(), "unable to open directory"));
      return finish();
    }
    auto listing = (*dir)->ReadContents();
    if (!listing.ok()) {
      Report(path, Wrap(listing.error(), "unable to read directory contents"));
      return finish();
    }
    bool unknown = false;
    for (const fsl::Metadata& md : *listing) {
      // The composed name serves for the lookup and the reported path. The file operations below
      // use md.Name, the spelling the disk itself gave.
      std::string name = recomposeUnicode ? ComposeNFC(md.Name) : md.Name;
      std::string childPath = PathJoin(path, name);
      auto it = left.find(name);
      if (it == left.end()) {
        // Content that the expected tree does not list is not deleted, and it keeps this folder in
        // place. The known siblings are still worked through.
        Report(childPath, NewError("unknown content encountered on disk"));
        unknown = true;
        continue;
      }
      const EntryPtr child = it->second;
      switch (child->kind) {
        case EntryKind::File:
          if (Status st = removeFile(**dir, md.Name, childPath, child); !st.ok()) {
            Report(childPath, Wrap(st.error(), "unable to remove file"));
          } else {
            left.erase(it);
          }
          break;
        case EntryKind::Symlink:
          if (Status st = removeSymlink(**dir, md.Name, childPath, child); !st.ok()) {
            Report(childPath, Wrap(st.error(), "unable to remove symbolic link"));
          } else {
            left.erase(it);
          }
          break;
        case EntryKind::Directory:
          // A partly removed sub-folder is replaced by its remainder: if "b" held f and g and only
          // f could be removed, "b" stays in `left` with g alone.
          if (EntryPtr rest = removeDirectory(**dir, md.Name, childPath, child)) {
            it->second = rest;
          } else {
            left.erase(it);
          }
          break;
        default:
          Report(childPath, NewError("unknown entry type found in removal target"));
      }
    }
    (void)(*dir)->Close();
    // A folder that still holds something is not removed; the non-null answer makes the folder
    // above stay as well.
    if (unknown || !left.empty()) return finish();
    if (Status st = parent.RemoveDirectory(leaf); !st.ok()) {
      Report(path, Wrap(st.error(), "unable to remove directory"));
      return finish();
    }
    return nullptr;
  }

  // Answers null when nothing is left to remove, which includes an absent `old`, and otherwise the
  // entry that remains. Transition takes null as leave to create the new entry, so each failure
  // here has to answer something else.
  EntryPtr remove(const std::string& path, const EntryPtr& old) {
    if (!old) return nullptr;
    auto walked = walkToParent(path, true);
    if (!walked.ok()) {
      Report(path, Wrap(walked.error(), "unable to walk to transition root"));
      return old;
    }
    // These names refer into `walked`, which keeps the parent folder open until the method
    // returns.
    auto& [parent, leaf] = *walked;
    switch (old->kind) {
      case EntryKind::File:
        if (Status st = removeFile(*parent, leaf, path, old); !st.ok()) {
          Report(path, Wrap(st.error(), "unable to remove file"));
          return old;
        }
        return nullptr;
      case EntryKind::Symlink:
        if (Status st = removeSymlink(*parent, leaf, path, old); !st.ok()) {
          Report(path, Wrap(st.error(), "unable to remove symlink"));
          return old;
        }
        return nullptr;
      case EntryKind::Directory:
        return removeDirectory(*parent, leaf, path, old);
    }
    Report(path, NewError("removal requested for unknown entry type"));
    return old;
  }

  fsl::Mode fileMode(const EntryPtr& e) const {
    fsl::Mode m = defaultFileMode;
    // Shifting a read bit right by two gives the execute bit of the same class, so only those who
    // may read the file may run it: 0644 becomes 0755 and 0600 becomes 0700.
    if (e->executable) m |= (m & 0444) >> 2;
    return m;
  }

  // Moves the staged content of `target` to `leaf` in `parent`; a creation never replaces
  // what is there.
  Status placeStaged(const std::string& path, const EntryPtr& target, fsl::Directory& parent,
                     const std::string& leaf, fsl::RenameMode mode) {
    fsl::Mode m = fileMode(target);
    const std::string digest = target->digest.value_or(std::string());
    auto staged = provider.Provide(path, digest);
    if (!staged.ok()) {
      if (fs::IsNotExist(staged.error())) providerMissingFiles = true;
      return Wrap(staged.error(), "unable to locate staged file");
    }
    // Done before the move, so that the file appears under its final name with its permissions
    // already in place.
    if (Status st = fsl::SetPermissionsByPath(*staged, defaultOwnership, m); !st.ok()) {
      return Wrap(st.error(), "unable to set staged file permissions");
    }
    struct stat before {};
    // Taken after the permission change, since `remember` compares the mode too, and before the
    // rename, after which the staged path is gone. If it fails, the file is still placed but gets
    // no cache entry.
    const bool statted = ::lstat(staged->c_str(), &before) == 0;
    Status renamed = fsl::Rename(nullptr, *staged, &parent, leaf, mode);
    if (renamed.ok()) {
      if (statted) remember(path, digest, fsl::MetadataFromStat(leaf, before), parent, leaf);
      return Ok();
    }
    // Only a move between file systems goes on to the copy below; any other failure ends the
    // attempt here.
    if (!Is(renamed.error(), fsl::ErrCrossDevice))
      return Wrap(renamed.error(), "unable to relocate staged file");

    auto source = fsl::OpenFile(*staged, false);
    if (!source.ok()) return Wrap(source.error(), "unable to open staged file");
    // The copy is written next to its destination, so the last step is a rename within one folder
    // and a half-written file does not show up under `leaf`.
    auto tmp = parent.CreateTemporaryFile(kCrossDeviceRenamePrefix);
    if (!tmp.ok())
      return Wrap(tmp.error(), "unable to create temporary file for cross-device rename");
    const std::string& tmpName = tmp->first;
    auto& out = tmp->second;
    // Removes the temporary file on each failure from here on. The staged file is not removed
    // then.
    auto fail = [&](const Error& err, const char* context) {
      (void)out->Close();
      (void)parent.RemoveFile(tmpName);
      return Wrap(err, context);
    };
    if (auto copied = Copy(*out, *source->first); !copied.ok()) {
      return fail(copied.error(), "unable to copy file contents");
    }
    (void)source->first->Close();
    // Write errors may first surface at close, so its result counts as part of the copy.
    if (Status st = out->Close(); !st.ok()) return fail(st.error(), "unable to copy file contents");
    if (Status st = parent.SetPermissions(tmpName, defaultOwnership, m); !st.ok()) {
      return fail(st.error(), "unable to set intermediate file permissions");
    }
    // Uses the mode of the first attempt, so a creation still refuses to replace a file that
    // turned up during the copy.
    if (Status st = fsl::Rename(&parent, tmpName, &parent, leaf, mode); !st.ok()) {
      return fail(st.error(), "unable to relocate intermediate file");
    }
    (void)unlink(staged->c_str());
    // Nothing is added to `placed` on this path: the copy is a different file from the staged one,
    // so their metadata cannot be matched.
    return Ok();
  }

  // Records the scan information of a file just moved into place when its metadata is still
  // that of the staged file: a rename keeps the modification time, a later write does not.
  void remember(const std::string& path, const std::string& digest, const fsl::Metadata& staged,
                fsl::Directory& parent, const std::string& leaf) {
    auto md = parent.ReadContentMetadata(leaf);
    // A mismatch or a failed read is not an error. The file counts as placed and merely gets no
    // entry.
    if (!md.ok() || md->Mode != staged.Mode || md->ModificationTime != staged.ModificationTime ||
        md->Size != staged.Size || md->FileID != staged.FileID) {
      return;
    }
    // The digest is the one requested from the provider; it is not computed from the moved file. A
    // later placement at the same path overrides an earlier one.
    placed.entries.insert_or_assign(
        path, CacheEntry{md->Mode,
                         Timestamp{md->ModificationTime.seconds, md->ModificationTime.nanoseconds},
                         md->Size, md->FileID, digest});
  }

  Status createFile(fsl::Directory& parent, const std::string& leaf, const std::string& path,
                    const EntryPtr& target) {
    if (Status st = ensureNotExists(parent, leaf); !st.ok()) {
      return Wrap(st.error(), "unable to ensure path does not exist");
    }
    // The check above gives a clear error in the usual case; kNoReplace covers a file that appears
    // between that check and the rename.
    return placeStaged(path, target, parent, leaf, fsl::RenameMode::kNoReplace);
  }

  Status createSymlink(fsl::Directory& parent, const std::string& leaf, const std::string& path,
                       const EntryPtr& target) {
    if (symlinkMode == SymlinkModeIgnore) {
      return NewError("symbolic link creation requested with symbolic links ignored");
    }
    if (symlinkMode == SymlinkModePortable) {
      auto n = normalizeSymlinkAndEnsurePortable(path, target->target);
      // The target must already be in normalized form. `..\a` is refused although it could be
      // rewritten, because the link is created with the target exactly as the tree gives it.
      if (!n.ok() || *n != target->target) {
        return NewError("symbolic link was not in normalized form or was not portable");
      }
    }
    if (Status st = ensureNotExists(parent, leaf); !st.ok()) {
      return Wrap(st.error(), "unable to ensure path does not exist");
    }
    return parent.CreateSymbolicLink(leaf, target->target);
  }

  // Answers the part of `target` that now exists, or null when the folder itself could not be
  // made. A child that fails is reported and left out while its siblings go ahead, so the result
  // can be smaller than the target.
  EntryPtr createDirectory(fsl::Directory& parent, const std::string& leaf, const std::string& path,
                           const EntryPtr& target) {
    if (Status st = ensureNotExists(parent, leaf); !st.ok()) {
      Report(path, Wrap(st.error(), "unable to ensure path does not exist"));
      return nullptr;
    }
    if (Status st = parent.CreateDirectory(leaf); !st.ok()) {
      Report(path, Wrap(st.error(), "unable to create directory"));
      return nullptr;
    }
    auto result = std::make_shared<Entry>(*ShallowCopy(target));
    // The folder exists from here on, so a failure answers it without children and not null.
    if (Status st = parent.SetPermissions(leaf, defaultOwnership, defaultDirectoryMode); !st.ok()) {
      Report(path, Wrap(st.error(), "unable to set directory permissions"));
      return result;
    }
    if (!target->contents || target->contents->empty()) return result;
    auto dir = parent.OpenDirectory(leaf);
    if (!dir.ok()) {
      Report(path, Wrap(dir.error(), "unable to open new directory"));
      return result;
    }
    Contents created;
    // The folder's permissions are already set at this point, so the default directory mode has to
    // let this process create entries inside.
    for (const auto& [name, child] : *target->contents) {
      std::string childPath = PathJoin(path, name);
      switch (child->kind) {
        case EntryKind::Directory:
          if (EntryPtr made = createDirectory(**dir, name, childPath, child)) {
            created.emplace(name, made);
          }
          break;
        case EntryKind::File:
          if (Status st = createFile(**dir, name, childPath, child); !st.ok()) {
            Report(childPath, Wrap(st.error(), "unable to create file"));
          } else {
            created.emplace(name, child);
          }
          break;
        case EntryKind::Symlink:
          if (Status st = createSymlink(**dir, name, childPath, child); !st.ok()) {
            Report(childPath, Wrap(st.error(), "unable to create symbolic link"));
          } else {
            created.emplace(name, child);
          }
          break;
        default:
          Report(childPath, NewError("creation requested for unknown entry type"));
      }
    }
    (void)(*dir)->Close();
    if (!created.empty()) result->contents = std::move(created);
    return result;
  }

  EntryPtr create(const std::string& path, const EntryPtr& target) {
    // A pure deletion ends here: remove has already cleared the path, and null records that
    // nothing is there.
    if (!target) return nullptr;
    auto walked = walkToParent(path, false);
    if (!walked.ok()) {
      Report(path, Wrap(walked.error(), "unable to walk to transition root parent"));
      return nullptr;
    }
    auto& [parent, leaf] = *walked;
    switch (target->kind) {
      case EntryKind::Directory:
        return createDirectory(*parent, leaf, path, target);
      case EntryKind::File:
        if (Status st = createFile(*parent, leaf, path, target); !st.ok()) {
          Report(path, Wrap(st.error(), "unable to create file"));
          return nullptr;
        }
        return target;
      case EntryKind::Symlink:
        if (Status st = createSymlink(*parent, leaf, path, target); !st.ok()) {
          Report(path, Wrap(st.error(), "unable to create symlink"));
          return nullptr;
        }
        return target;
    }
    Report(path, NewError("creation requested for unknown entry type"));
    return nullptr;
  }

  // Replaces a file without removing it first, so when validation or staging fails the old file is
  // still in place and Transition answers `old` for the change.
  Status swap(const std::string& path, const EntryPtr& old, const EntryPtr& target) {
    auto walked = walkToParent(path, true);
    if (!walked.ok()) return Wrap(walked.error(), "unable to walk to transition root");
    auto& [parent, leaf] = *walked;
    if (Status st = ensureExpectedFile(*parent, leaf, path, old); !st.ok()) {
      return Wrap(st.error(), "unable to validate existing file");
    }
    // With equal digests only the permissions can differ, so no staged content is asked for.
    // Making a file executable with a default mode of 0644 just sets 0755 on it.
    if (old->digest != target->digest) {
      return placeStaged(path, target, *parent, leaf, fsl::RenameMode::kReplace);
    }
    if (Status st = parent->SetPermissions(leaf, defaultOwnership, fileMode(target)); !st.ok()) {
      return Wrap(st.error(), "unable to change file permissions");
    }
    return Ok();
  }
};

}  // namespace

TransitionResult Transition(std::string_view root, const std::vector<Change>& changes,
                            const Cache& cache, SymlinkMode symlinkMode, fsl::Mode defaultFileMode,
                            fsl::Mode defaultDirectoryMode,
                            const fsl::OwnershipSpecification* defaultOwnership,
                            bool recomposeUnicode, Provider& provider) {
  transitioner t{.root = std::string(root),
                 .cache = cache,
                 .symlinkMode = symlinkMode,
                 .defaultFileMode = defaultFileMode,
                 .defaultDirectoryMode = defaultDirectoryMode,
                 .defaultOwnership = defaultOwnership,
                 .recomposeUnicode = recomposeUnicode,
                 .provider = provider};
  TransitionResult out;
  out.results.reserve(changes.size());
  // Each way through the loop adds exactly one result, so results[i] belongs to changes[i].
  for (const Change& c : changes) {
    const bool fileToFile =
        c.old && c.new_ && c.old->kind == EntryKind::File && c.new_->kind == EntryKind::File;
    if (fileToFile) {
      if (Status st = t.swap(c.path, c.old, c.new_); !st.ok()) {
        t.Report(c.path, Wrap(st.error(), "unable to swap file"));
        out.results.push_back(c.old);
      } else {
        out.results.push_back(c.new_);
      }
      continue;
    }
    // Whatever could not be removed blocks the creation. If a folder is to become a file but holds
    // unknown content, the remaining folder is the result and the new file is not attempted.
    if (EntryPtr remaining = t.remove(c.path, c.old)) {
      out.results.push_back(remaining);
      continue;
    }
    out.results.push_back(t.create(c.path, c.new_));
  }
  out.problems = std::move(t.problems);
  out.providerMissingFiles = t.providerMissingFiles;
  out.placed = std::move(t.placed);
  return out;
}

}  // namespace larimo::ostrel::sync
