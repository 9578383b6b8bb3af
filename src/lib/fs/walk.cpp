/*
 * Wraps a file system so that its Walk is built here from Lstat and ReadDir of the wrapped one, in
 * two orders. The plain walk recurses into each entry as it meets it; the sorted walk reports a
 * whole folder first and descends afterwards. Both hand results to the caller's function, whose
 * answer steers them: ErrSkipDir for a folder leaves out its contents. PathCompare states the
 * sorted order for two bare paths and must change together with that walk.
 */
#include "lib/fs/walk.h"

#include <algorithm>
#include <vector>

#include "lib/fs/forwarding.h"

namespace larimo::fs {

namespace {

// Joins a clean folder path and one name.
std::string Child(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  std::string s;
  s.reserve(dir.size() + 1 + name.size());
  s.append(dir);
  if (dir.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

class WalkFilesystem final : public ForwardingFilesystem, public WalkPath {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;

  Status Walk(std::string_view root, const WalkFunc& fn) override {
    auto info = inner_->Lstat(root);
    if (!info.ok()) return fn(std::string(root), nullptr, info.error());
    return Visit(std::string(root), *info, fn);
  }

 private:
  Status Visit(const std::string& raw, const FileInfoPtr& info, const WalkFunc& fn) {
    LARIMO_ASSIGN_OR_RETURN(std::string path, Canonicalize(raw));
    if (Error e = fn(path, info, Error())) {
      // ErrSkipDir answered for a file is passed up instead: for a/x it ends the listing of a, and
      // the walk goes on with the next sibling of a.
      if (info->IsDir() && Is(e, ErrSkipDir)) return Ok();
      return e;
    }
    if (!info->IsDir() && path != ".") return Ok();
    auto entries = inner_->ReadDir(path);
    // The folder was already reported once; here the function's answer decides, and no error lets
    // the siblings go on.
    if (!entries.ok()) return fn(path, info, entries.error());
    for (DirEntry& ent : *entries) {
      std::string child = Child(path, ent.name);
      if (!ent.info) {
        Error e = fn(child, nullptr, ent.err);
        if (e && !Is(e, ErrSkipDir)) return e;
        continue;
      }
      Status st = Visit(child, ent.info, fn);
      if (!st.ok() && !(ent.info->IsDir() && Is(st.error(), ErrSkipDir))) return st;
    }
    return Ok();
  }
};

class SortWalkFilesystem final : public ForwardingFilesystem, public WalkPath {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;

  Status Walk(std::string_view root, const WalkFunc& fn) override {
    auto info = inner_->Lstat(root);
    if (!info.ok()) return fn(std::string(root), nullptr, info.error());
    if (Error e = fn(std::string(root), *info, Error())) {
      if ((*info)->IsDir() && Is(e, ErrSkipDir)) return Ok();
      return e;
    }
    if (!(*info)->IsDir()) return Ok();
    return List(CleanPath(root), *info, fn);
  }

 private:
  Status List(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn) {
    auto read = inner_->ReadDir(path);
    if (!read.ok()) return fn(path, info, read.error());
    std::vector<DirEntry>& entries = *read;
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    // Every child must be readable before any is reported.
    for (const DirEntry& ent : entries) {
      if (!ent.info) return ent.err;
    }
    // Indexed like the sorted entries, so the second pass knows which folders were declined in the
    // first.
    std::vector<bool> skipped(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
      const DirEntry& ent = entries[i];
      Error e = fn(Child(path, ent.name), ent.info, Error());
      if (!e || !ent.info->IsDir()) continue;
      if (!Is(e, ErrSkipDir)) return e;
      skipped[i] = true;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const DirEntry& ent = entries[i];
      if (!ent.info->IsDir() || skipped[i]) continue;
      Status st = List(Child(path, ent.name), ent.info, fn);
      // ErrSkipDir can still arrive here, as when the function gives it for a folder whose listing
      // failed; that folder alone is passed over.
      if (!st.ok() && !Is(st.error(), ErrSkipDir)) return st;
    }
    return Ok();
  }
};

}  // namespace

FilesystemPtr NewWalkFilesystem(FilesystemPtr inner) {
  return std::make_shared<WalkFilesystem>(std::move(inner));
}

FilesystemPtr NewSortWalkFilesystem(FilesystemPtr inner) {
  return std::make_shared<SortWalkFilesystem>(std::move(inner));
}

namespace {

// Byte-wise comparison as unsigned bytes (std::string_view compares through memcmp).
bool Less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace

bool PathCompare(std::string_view l, std::string_view r) {
  // An empty path sorts before a non-empty one, and l[0] below needs at least one byte.
  if (l.empty() || r.empty()) return Less(l, r);
  const bool la = l[0] == '/';
  const bool ra = r[0] == '/';
  if (!la && ra) return true;
  if (la && !ra) return false;
  size_t li = 0, ri = 0;
  for (;;) {
    std::string_view lrest = l.substr(li);
    std::string_view rrest = r.substr(ri);
    size_t ls = lrest.find('/');
    size_t rs = rrest.find('/');
    const bool ldeep = ls != std::string_view::npos;
    const bool rdeep = rs != std::string_view::npos;
    // Depth decides before names do: for a/z and a/b/y the shared "a" is stepped over, then "z"
    // ends while "b/y" goes deeper, so a/z comes first.
    if (ldeep && !rdeep) return false;
    if (rdeep && !ldeep) return true;
    if (!ldeep && !rdeep) return Less(lrest, rrest);
    std::string_view lseg = lrest.substr(0, ls);
    std::string_view rseg = rrest.substr(0, rs);
    if (lseg != rseg) return Less(lseg, rseg);
    li += ls + 1;
    ri += rs + 1;
  }
}

}  // namespace larimo::fs
