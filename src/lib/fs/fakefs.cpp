/*
 * Keeps a tree of entries in memory behind the Filesystem interface and computes file bytes on
 * demand from a pseudo-random stream. NewFakeFilesystem takes the key and parameters from the uri,
 * looks the key up in a process-wide table and on a miss builds a FakeFs and lets it generate its
 * tree. Paths are resolved by one lookup that goes down the children maps from the root without
 * following links. Open files share the tree's entries, so a size set through a handle shows in
 * the tree at once. Where both locks are needed, a file's own is taken first and the tree's
 * second.
 */
#include "lib/fs/fakefs.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>

#include "lib/fs/forwarding.h"

namespace larimo::fs {

namespace {

// These errors are references to heap objects that are never freed, so they stay usable while
// static objects are being destroyed at exit.
const Error& errNotImplemented = *new Error(NewError("not implemented"));
const Error& errNotSymlink = *new Error(NewError("not a symlink"));
const Error& errNotEmpty = *new Error(NewError("not empty"));
const Error& errFollowSymlink = *new Error(NewError("following symlink not supported"));
const Error& errSeekBeforeStart = *new Error(NewError("seek before start"));
const Error& errIntoItself = *new Error(NewError("cannot move a folder into itself"));

// The deterministic generator of trees and contents (splitmix64): the same seed gives the
// same sequence on every machine.
class Rand {
 public:
  explicit Rand(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state moves on by a fixed step and wraps modulo 2^64, which is well defined for unsigned
    // types, so the n-th output depends only on the seed and n.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Dropping the lowest bit clears the sign bit, so the result is never negative and Int63n's
  // remainder falls in 0..n-1.
  int64_t Int63() { return static_cast<int64_t>(Next() >> 1); }
  int64_t Int63n(int64_t n) { return n <= 0 ? 0 : Int63() % n; }
  // The next bytes of the stream.
  void Read(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Each word is handed out lowest byte first, and what is left of it is kept for the next
      // call. How reads are split therefore does not matter: 3 bytes and then 5 give the same
      // bytes as 8 at once.
      if (left_ == 0) {
        word_ = Next();
        left_ = 8;
      }
      out[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }
  // Moves the stream on by reading and discarding, so the bytes that follow are the ones a reader
  // from the start would get there. The cost grows with n; ReadShortAt skips less than one content
  // block.
  void Skip(size_t n) {
    uint8_t buf[256];
    while (n > 0) {
      size_t k = std::min(n, sizeof buf);
      Read(buf, k);
      n -= k;
    }
  }

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

enum EntryType { kFile = 0, kFolder = 1, kLink = 2 };

// One node of the tree. `children` is used by folders and `dest` by links; `name` repeats the key
// under which the parent's map holds the node, so Rename has to change both.
struct Entry {
  std::string name;
  EntryType type = kFile;
  std::string dest;
  int64_t size = 0;
  FileMode mode;
  int uid = 0;
  int gid = 0;
  WallTime mtime;
  std::unordered_map<std::string, std::shared_ptr<Entry>> children;
};
using EntryPtr = std::shared_ptr<Entry>;

// A copy of an entry's fields, taken while the tree is locked. It can then be read without a lock
// and does not change when the entry does.
class FakeFileInfo final : public FileInfo {
 public:
  explicit FakeFileInfo(const Entry& e)
      : name_(e.name),
        type_(e.type),
        size_(e.size),
        mode_(e.mode),
        uid_(e.uid),
        gid_(e.gid),
        mtime_(e.mtime) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  FileMode Mode() const override { return mode_; }
  WallTime ModTime() const override { return mtime_; }
  bool IsDir() const override { return type_ == kFolder; }
  bool IsRegular() const override { return type_ == kFile; }
  bool IsSymlink() const override { return type_ == kLink; }
  int Owner() const override { return uid_; }
  int Group() const override { return gid_; }

 private:
  std::string name_;
  EntryType type_;
  int64_t size_;
  FileMode mode_;
  int uid_, gid_;
  WallTime mtime_;
};

Error NotFound(std::string_view op, std::string_view path) {
  return Wrap(ErrNotExist, fmt::format("{} {}", op, path));
}
Error Exists(std::string_view op, std::string_view path) {
  return Wrap(ErrExist, fmt::format("{} {}", op, path));
}

// ("." for the root, "a", "a/b") → (parent, base).
std::pair<std::string, std::string> Split(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  // A bare name belongs to the root: "a" gives (".", "a"), "/a" gives ("/", "a") and "a/b/" gives
  // ("a", "b"). Find resolves both "." and "/" to the root.
  if (i == std::string_view::npos) return {".", std::string(path)};
  if (i == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, i)), std::string(path.substr(i + 1))};
}

// The 64-bit FNV-1 hash of the name: the seed of a file's contents.
int64_t ContentSeed(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    // Multiplying before the xor is what makes this FNV-1 and not FNV-1a; swapping the two lines
    // would change the contents of generated files.
    h *= 1099511628211ull;
    h ^= c;
  }
  return static_cast<int64_t>(h);
}

class FakeFs;

// An open handle. It shares ownership of the entry, so it goes on working after the file is
// removed or renamed, and of the file system, whose lock it needs. mu_ guards the position and the
// generator, while the entry's fields are guarded by the tree's lock.
class FakeFile final : public File {
 public:
  FakeFile(std::shared_ptr<FakeFs> fs, EntryPtr entry)
      : fs_(std::move(fs)), entry_(std::move(entry)) {}
  Status Close() override { return Ok(); }
  std::string Name() const override;
  Result<size_t> Read(MutableBytes buf) override;
  Result<size_t> ReadAt(MutableBytes buf, int64_t offset) override;
  Status Write(Bytes data) override;
  Status WriteAt(Bytes data, int64_t offset) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<FileInfoPtr> Stat() override;
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t size) override;

 private:
  Result<size_t> ReadShortAt(MutableBytes buf, int64_t offset);  // Requires mu_.
  Status WriteAtLocked(Bytes data, int64_t offset);              // Requires mu_.

  std::shared_ptr<FakeFs> fs_;
  EntryPtr entry_;
  std::mutex mu_;
  // When set, the generator stands exactly at offset_. Code that moves offset_ without drawing
  // bytes must reset it, or the next read would go on from the old place.
  std::optional<Rand> rng_;
  // The hash of the name, with 0 meaning not yet computed. It is taken at the first read and then
  // kept, so a later rename does not change what this handle reads.
  int64_t seed_ = 0;
  int64_t offset_ = 0;
  // The number of the block rng_ was seeded for, not a byte offset; it has a meaning only while
  // rng_ is set.
  int64_t seedOffs_ = 0;
};

// The mutex is not recursive, so a method that holds it must use the helpers marked "Requires mu_"
// and not the public methods. Instances must be owned by a shared_ptr, because opening a file
// calls shared_from_this.
class FakeFs final : public Filesystem, public std::enable_shared_from_this<FakeFs> {
 public:
  FakeFs() {
    root_ = std::make_shared<Entry>();
    root_->name = "/";
    root_->type = kFolder;
    root_->mode = 0700;
    root_->mtime = std::chrono::system_clock::now();
  }

  // Fills the tree as the uri's parameters ask.
  void Generate(int64_t files, int64_t maxsize, int64_t sizeavg, int64_t seed) {
    if (sizeavg <= 0) sizeavg = 1 << 20;
    if (files > 0 || maxsize > 0) {
      Rand r(static_cast<uint64_t>(seed));
      int64_t total = 0;
      for (int64_t made = 0;; ++made) {
        // With both limits given, whichever is reached first ends the loop. The size limit is
        // tested before a file is made, so the total may pass it by part of the last file.
        if (files > 0 && made >= files) break;
        if (maxsize > 0 && total / (1 << 20) >= maxsize) break;
        // The draws must keep this order, two folder names, file name, size and then time, since
        // each takes the next value of one stream; an extra or moved draw changes the tree for a
        // given seed.
        std::string d1 = fmt::format("{:02x}", r.Int63n(255));
        std::string d2 = fmt::format("{:02x}", r.Int63n(255));
        std::string name = fmt::format("{:016x}", r.Int63());
        std::string dir = d1 + "/" + d2;
        (void)MkdirAll(dir, 0755);
        std::string path = dir + "/" + name;
        (void)Create(path);
        // Sizes run from sizeavg/2 to sizeavg/2 + sizeavg - 1, so an average of 100000 gives 50000
        // to 149999.
        int64_t size = r.Int63n(sizeavg) + sizeavg / 2;
        // Taken only now because MkdirAll and Create lock the same mutex themselves. It is
        // released at the end of each round, before they are called again.
        std::lock_guard<std::mutex> l(mu_);
        EntryPtr e = Find(path);
        e->size = size;
        // Ten years of 365 days from Unix time 1,000,000,000.
        e->mtime = WallTime(std::chrono::seconds(1000000000 + r.Int63n(315360000)));
        total += size;
      }
    }
    (void)Mkdir(kFakeMarkerFolder, 0700);
  }

  // Requires mu_ (or a tree that no one else sees yet).
  EntryPtr Find(std::string_view path) const {
    // The root has no parent whose map could hold it, so its two spellings are matched here. An
    // empty path names nothing.
    if (path == "." || path == "/") return root_;
    if (path.empty()) return nullptr;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    EntryPtr cur = root_;
    size_t i = 0;
    for (;;) {
      size_t j = path.find('/', i);
      std::string piece(
          path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      // A file or a link in the middle of a path ends the search, since links are not followed.
      // Pieces are plain map keys: ".." is not resolved to the parent.
      if (cur->type != kFolder) return nullptr;
      auto it = cur->children.find(piece);
      if (it == cur->children.end()) return nullptr;
      cur = it->second;
      if (j == std::string_view::npos) return cur;
      i = j + 1;
    }
  }

  // Lets FakeFile guard the entry fields it shares with the tree.
  std::mutex& mu() { return mu_; }

  Status Chmod(std::string_view name, FileMode mode) override {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr e = Find(name);
    if (!e) return NotFound("chmod", name);
    e->mode = mode;
    return Ok();
  }
  // The access time is dropped, as entries keep only the modification time.
  Status Chtimes(std::string_view name, WallTime, WallTime mtime) override {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr e = Find(name);
    if (!e) return NotFound("chtimes", name);
    e->mtime = mtime;
    return Ok();
  }
  Result<FilePtr> Create(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    LARIMO_ASSIGN_OR_RETURN(EntryPtr e, CreateLocked(name));
    return FilePtr(std::make_unique<FakeFile>(shared_from_this(), e));
  }
  // Creates a plain file first and then turns it into a link, so an existing file under that name
  // becomes the link, while an existing folder or link is an error. The target is stored as given
  // and need not exist.
  Status CreateSymlink(std::string_view target, std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    LARIMO_ASSIGN_OR_RETURN(EntryPtr e, CreateLocked(name));
    e->type = kLink;
    e->dest = std::string(target);
    return Ok();
  }
  Result<std::vector<std::string>> DirNames(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr e = Find(name);
    if (!e) return NotFound("readdir", name);
    std::vector<std::string> out;
    out.reserve(e->children.size());
    // The order is that of an unordered map, so callers that need a fixed one must sort. A file or
    // a link has no children and gives an empty list.
    for (const auto& [n, _] : e->children) out.push_back(n);
    return out;
  }
  Result<std::vector<std::string>> Glob(std::string_view) override { return errNotImplemented; }
  Status Hide(std::string_view) override { return Ok(); }
  Status Unhide(std::string_view) override { return Ok(); }
  Status Lchown(std::string_view name, int uid, int gid) override {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr e = Find(name);
    if (!e) return NotFound("lchown", name);
    e->uid = uid;
    e->gid = gid;
    return Ok();
  }
  Result<FileInfoPtr> Lstat(std::string_view name) override { return StatAs("lstat", name); }
  Result<FileInfoPtr> Stat(std::string_view name) override { return StatAs("stat", name); }
  Status Mkdir(std::string_view name, FileMode perm) override {
    std::lock_guard<std::mutex> l(mu_);
    auto [dir, base] = Split(name);
    EntryPtr parent = Find(dir);
    if (!parent) return NotFound("mkdir", name);
    if (parent->type != kFolder || parent->children.count(base) > 0) return Exists("mkdir", name);
    AddLocked(parent, base, kFolder, perm);
    return Ok();
  }
  Status MkdirAll(std::string_view name, FileMode perm) override {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr cur = root_;
    size_t i = 0;
    // The bound includes name.size() so that a trailing slash ends with an empty piece, which is
    // skipped. For "a/b", i goes 0, 2, 4 and the loop stops. Folders made before an ErrNotDir
    // stay, and existing folders keep their mode.
    while (i <= name.size()) {
      size_t j = name.find('/', i);
      if (j == std::string_view::npos) j = name.size();
      std::string piece(name.substr(i, j - i));
      i = j + 1;
      if (piece.empty() || piece == ".") continue;
      auto it = cur->children.find(piece);
      if (it == cur->children.end()) {
        cur = AddLocked(cur, piece, kFolder, perm);
      } else if (it->second->type != kFolder) {
        return Wrap(ErrNotDir, fmt::format("mkdir {}", name));
      } else {
        cur = it->second;
      }
    }
    return Ok();
  }
  Result<FilePtr> Open(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    return OpenLocked(name);
  }
  Result<FilePtr> OpenFile(std::string_view name, int flags, FileMode mode) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!(flags & kOpenCreate)) return OpenLocked(name);
    auto [dir, base] = Split(name);
    EntryPtr parent = Find(dir);
    if (!parent) return NotFound("open", name);
    if (parent->type != kFolder) return Wrap(ErrNotDir, fmt::format("open {}", name));
    auto it = parent->children.find(base);
    if (it != parent->children.end()) {
      // A folder in the way is refused even without kOpenExclusive, since it cannot be opened as a
      // file.
      if ((flags & kOpenExclusive) || it->second->type == kFolder) return Exists("open", name);
    }
    EntryPtr e = AddLocked(parent, base, kFile, mode);
    return FilePtr(std::make_unique<FakeFile>(shared_from_this(), e));
  }
  Result<std::string> ReadSymlink(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr e = Find(name);
    if (!e) return NotFound("readlink", name);
    if (e->type != kLink) return errNotSymlink;
    return e->dest;
  }
  Status Remove(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    auto [dir, base] = Split(name);
    EntryPtr parent = Find(dir);
    EntryPtr e = Find(name);
    // The root is refused because it is in no children map and the tree must keep it.
    if (!e || !parent || e == root_) return NotFound("remove", name);
    if (e->type == kFolder && !e->children.empty()) return errNotEmpty;
    parent->children.erase(base);
    return Ok();
  }
  Status RemoveAll(std::string_view name) override {
    std::lock_guard<std::mutex> l(mu_);
    auto [dir, base] = Split(name);
    EntryPtr parent = Find(dir);
    if (!parent || Find(name) == root_) return NotFound("removeall", name);
    // Erasing an absent name does nothing, so a missing entry counts as success, while a missing
    // parent was reported above. Dropping the folder releases everything below it that no open
    // file still holds.
    parent->children.erase(base);
    return Ok();
  }
  Status Rename(std::string_view oldname, std::string_view newname) override {
    std::lock_guard<std::mutex> l(mu_);
    auto [odir, obase] = Split(oldname);
    auto [ndir, nbase] = Split(newname);
    EntryPtr oparent = Find(odir);
    EntryPtr e = Find(oldname);
    EntryPtr nparent = Find(ndir);
    if (!oparent || !e || !nparent || e == root_) return NotFound("rename", oldname);
    if (nparent->type != kFolder) return Wrap(ErrNotDir, fmt::format("rename {}", newname));
    auto it = nparent->children.find(nbase);
    if (it != nparent->children.end() && it->second->type == kFolder) {
      if (it->second == e) return Ok();
      return Wrap(ErrIsDir, fmt::format("rename {}", newname));
    }
    // Without this return, the store below would be undone by the erase of the same key and the
    // file would be lost.
    if (nparent == oparent && nbase == obase) return Ok();
    // A folder moved below itself would leave the tree as a cycle nobody can reach.
    if (e->type == kFolder) {
      // Climbs from the target's parent to the root, looking for the moved folder. Renaming "a" to
      // "a/sub/a" checks "a/sub", then "a", which is the folder itself, and fails.
      for (std::string up = ndir;; up = Split(up).first) {
        if (Find(up) == e) return errIntoItself;
        if (up == "." || up == "/") break;
      }
    }
    nparent->children[nbase] = e;
    e->name = nbase;
    oparent->children.erase(obase);
    return Ok();
  }
  Result<std::vector<std::string>> Roots() override { return std::vector<std::string>{"/"}; }
  bool SameFile(const FileInfo& a, const FileInfo& b) override { return a.Name() == b.Name(); }
  bool SymlinksSupported() override { return false; }
  FilesystemType Type() override { return FilesystemType::kFake; }
  std::string URI() override { return "fake://" + root_->name; }
  Status Walk(std::string_view, const WalkFunc&) override { return errNotImplemented; }
  Result<WatchQueues> Watch(std::string_view, std::shared_ptr<const Matcher>, ContextPtr,
                            bool) override {
    return ErrWatchingUnsupported;
  }

 private:
  Result<FileInfoPtr> StatAs(std::string_view op, std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    EntryPtr e = Find(name);
    if (!e) return NotFound(op, name);
    return FileInfoPtr(std::make_shared<FakeFileInfo>(*e));
  }

  // Requires mu_.
  EntryPtr AddLocked(const EntryPtr& parent, const std::string& base, EntryType type,
                     FileMode mode) {
    auto e = std::make_shared<Entry>();
    e->name = base;
    e->type = type;
    e->mode = mode;
    e->mtime = std::chrono::system_clock::now();
    parent->children[base] = e;
    return e;
  }

  // Requires mu_.
  Result<EntryPtr> CreateLocked(std::string_view name) {
    if (EntryPtr e = Find(name)) {
      if (e->type == kFolder) return Exists("create", name);
      if (e->type == kLink) return errFollowSymlink;
      // An existing file is emptied in place. Handles already open on it share this entry and see
      // the new size.
      e->size = 0;
      e->mode = 0666;
      e->mtime = std::chrono::system_clock::now();
      return e;
    }
    auto [dir, base] = Split(name);
    EntryPtr parent = Find(dir);
    if (!parent) return NotFound("create", name);
    if (parent->type != kFolder) return Wrap(ErrNotDir, fmt::format("create {}", name));
    return AddLocked(parent, base, kFile, 0666);
  }

  // Requires mu_.
  Result<FilePtr> OpenLocked(std::string_view name) {
    EntryPtr e = Find(name);
    // Folders and links are reported as not existing too, so only plain files can be opened.
    if (!e || e->type != kFile) return NotFound("open", name);
    return FilePtr(std::make_unique<FakeFile>(shared_from_this(), e));
  }

  std::mutex mu_;
  EntryPtr root_;
};

std::string FakeFile::Name() const {
  std::lock_guard<std::mutex> l(fs_->mu());
  return entry_->name;
}

// Reads from one content block at most, so fewer bytes than asked for does not mean the end of the
// file; only ErrEOF does.
Result<size_t> FakeFile::ReadShortAt(MutableBytes buf, int64_t offset) {
  int64_t size;
  std::string name;
  {
    // The tree is locked just long enough to copy the size and name, so other users of the tree do
    // not wait while bytes are generated.
    std::lock_guard<std::mutex> l(fs_->mu());
    if (entry_->type == kFolder) return ErrIsDir;
    size = entry_->size;
    if (seed_ == 0) name = entry_->name;
  }
  if (offset >= size) return ErrEOF;
  if (seed_ == 0) seed_ = ContentSeed(name);
  const int64_t block = offset / kFakeBlockSize;
  // A read that goes on where the last one stopped, within the same block, keeps the running
  // generator. Any other is seeded afresh: offset 40000 lies in block 2, which starts at 32768, so
  // 7232 bytes are skipped.
  if (!rng_ || offset_ != offset || seedOffs_ != block) {
    rng_.emplace(static_cast<uint64_t>(seed_ + block));
    rng_->Skip(static_cast<size_t>(offset - block * kFakeBlockSize));
    offset_ = offset;
    seedOffs_ = block;
  }
  int64_t count = std::min<int64_t>(static_cast<int64_t>(buf.size()), size - offset);
  // Stops at the block's end, as the next block has another seed: at offset 16380 at most 4 bytes
  // are returned.
  count = std::min(count, (block + 1) * kFakeBlockSize - offset);
  offset_ += count;
  rng_->Read(buf.data(), static_cast<size_t>(count));
  return static_cast<size_t>(count);
}

Result<size_t> FakeFile::Read(MutableBytes buf) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty buffer gives 0 even at the end of the file, where ReadShortAt would report ErrEOF.
  if (buf.empty()) return size_t{0};
  return ReadShortAt(buf, offset_);
}

Result<size_t> FakeFile::ReadAt(MutableBytes buf, int64_t offset) {
  std::lock_guard<std::mutex> l(mu_);
  size_t done = 0;
  // Goes on across block borders until the buffer is full: 1000 bytes at 16380 come as 4 and then
  // 996. Reaching the end after some bytes gives a short count without an error; ErrEOF is
  // returned only when nothing was read.
  while (done < buf.size()) {
    auto n = ReadShortAt(buf.subspan(done), offset + static_cast<int64_t>(done));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF) && done > 0) break;
      return n.error();
    }
    done += *n;
  }
  return done;
}

Status FakeFile::WriteAtLocked(Bytes data, int64_t offset) {
  std::lock_guard<std::mutex> l(fs_->mu());
  if (entry_->type == kFolder) return ErrIsDir;
  // offset_ moves below without bytes being drawn, so a generator kept here could later be taken
  // for one standing at the new offset.
  rng_.reset();
  offset_ = offset + static_cast<int64_t>(data.size());
  // Only the length of the data counts. Writing 10 bytes at 95 of a 100-byte file makes it 105
  // long, and a write inside the file leaves the size as it is.
  entry_->size = std::max(entry_->size, offset_);
  return Ok();
}

Status FakeFile::Write(Bytes data) {
  std::lock_guard<std::mutex> l(mu_);
  return WriteAtLocked(data, offset_);
}

Status FakeFile::WriteAt(Bytes data, int64_t offset) {
  std::lock_guard<std::mutex> l(mu_);
  return WriteAtLocked(data, offset);
}

Result<int64_t> FakeFile::Seek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t size;
  {
    std::lock_guard<std::mutex> t(fs_->mu());
    if (entry_->type == kFolder) return ErrIsDir;
    size = entry_->size;
  }
  rng_.reset();
  int64_t pos = offset_;
  switch (whence) {
    case kSeekStart:
      pos = offset;
      break;
    case kSeekCurrent:
      pos = offset_ + offset;
      break;
    case kSeekEnd:
      pos = size - offset;  // a positive offset counts back from the end
      break;
    default:
      break;
  }
  // A target outside the file returns an error but still moves the position to the nearer end: to
  // 0 when negative, to the size when past it. In a 100-byte file, Seek(-1, kSeekEnd) asks for 101
  // and leaves the position at 100.
  if (pos < 0) {
    offset_ = 0;
    return errSeekBeforeStart;
  }
  if (pos > size) {
    offset_ = size;
    return ErrEOF;
  }
  offset_ = pos;
  return pos;
}

Result<FileInfoPtr> FakeFile::Stat() {
  std::lock_guard<std::mutex> l(fs_->mu());
  return FileInfoPtr(std::make_shared<FakeFileInfo>(*entry_));
}

Status FakeFile::Truncate(int64_t size) {
  std::lock_guard<std::mutex> l(mu_);
  {
    std::lock_guard<std::mutex> t(fs_->mu());
    entry_->size = size;
  }
  rng_.reset();
  // Pulls this handle's position back inside a shortened file. Other handles keep theirs and get
  // ErrEOF on a read at or past the new end.
  offset_ = std::min(offset_, size);
  return Ok();
}

int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number in range. "12x", an empty value and an overflow all give 0,
  // the same as leaving the parameter out.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

FilesystemPtr NewFakeFilesystem(std::string_view uri) {
  static std::mutex tableMu;
  // Never freed, so the table holds each file system until the process ends.
  static auto* table = new std::map<std::string, std::shared_ptr<FakeFs>>;
  // The key is the URL's path; the query holds the parameters.
  std::string_view rest = uri;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string key(rest);
  // Held until the new tree is filled and stored, so that two first calls with one key cannot
  // build two trees and nobody gets a half-filled one.
  std::lock_guard<std::mutex> l(tableMu);
  if (auto it = table->find(key); it != table->end()) return it->second;
  std::map<std::string, int64_t, std::less<>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first value of a repeated parameter. Pairs without "=" were skipped above,
    // and unknown names are stored but never looked up.
    params.emplace(std::string(kv.substr(0, eq)), ParseInt(kv.substr(eq + 1)));
  }
  auto get = [&](std::string_view k) {
    auto it = params.find(k);
    return it == params.end() ? int64_t{0} : it->second;
  };
  // The shared_ptr has to exist before Generate runs, because the Create calls in it use
  // shared_from_this.
  auto fs = std::make_shared<FakeFs>();
  fs->Generate(get("files"), get("maxsize"), get("sizeavg"), get("seed"));
  table->emplace(key, fs);
  return fs;
}

}  // namespace larimo::fs
