#include "quarnexrsync/dir_transfer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "lib/fs/walk.h"
#include "quarnexrsync/gitignore.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/task_manager.h"

namespace larimo::quarnexrsync {
namespace {

bool IsSideFile(std::string_view name) { return name.ends_with(".ops") || name.ends_with(".syn"); }

// Sends `v` on `ch`, or gives up when `ctx` ends: "already closed".
Status SendCtx(const ContextPtr& ctx, PathChan& ch, pathInfo v) {
  bool sent = false;
  Select().Send(ch, std::move(v), [&](bool ok) { sent = ok; }).On(ctx->Done(), nullptr).Run();
  if (!sent) return ErrAlreadyClosed;
  return Ok();
}

// Receives from `ch`: the value, nullopt when closed; "already closed" when `ctx` ends.
Result<std::optional<pathInfo>> RecvCtx(const ContextPtr& ctx, PathChan& ch) {
  std::optional<pathInfo> v;
  bool got = false;
  Select()
      .Recv<pathInfo>(ch,
                      [&](std::optional<pathInfo> r) {
                        v = std::move(r);
                        got = true;
                      })
      .On(ctx->Done(), nullptr)
      .Run();
  if (!got) return ErrAlreadyClosed;
  return v;
}

std::unique_ptr<IgnoreMatcher> ReadIgnore(fs::Filesystem& f, const std::string& root) {
  auto file = f.Open(root + "/.gitignore");
  if (!file) return std::make_unique<zeroIgnore>();
  std::string text;
  std::vector<uint8_t> buf(64 * 1024);
  for (int64_t off = 0;;) {
    auto n = (*file)->ReadAt(MutableBytes(buf.data(), buf.size()), off);
    if (n && *n > 0) text.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (!n || *n < buf.size()) break;
    off += static_cast<int64_t>(*n);
    if (off > kMaxIgnoreFileBytes) return std::make_unique<zeroIgnore>();
  }
  (void)(*file)->Close();
  return std::make_unique<GitIgnore>(GitIgnore::Parse(text));
}

void walkPaths(const ContextPtr& ctx, const fs::FilesystemPtr& f, const IgnoreMatcher& ignore,
               const std::string& root, bool strict, PathChan& out) {
  auto sorted = fs::NewSortWalkFilesystem(f);
  Status st = sorted->Walk(
      root, [&](const std::string& path, const fs::FileInfoPtr& info, const Error& err) -> Error {
        if (ctx->Done().IsSet()) return ErrAlreadyClosed;
        if (!info) return strict ? (err ? err : NewError("status unreadable")) : Error();
        if (path == root) return Error();
        if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return Error();
        std::string rel = path.substr(root.size());
        if (rel.empty() || rel[0] != '/') rel = "/" + rel;
        const std::string_view inTree = std::string_view(rel).substr(1);
        pathInfo rec;
        rec.Mode = info->Mode().bits();
        if (info->IsDir()) {
          if (ignore.Match(inTree, true)) return fs::ErrSkipDir;
          rec.PathType = kPathDir;
        } else {
          const size_t slash = inTree.rfind('/');
          const std::string_view name =
              slash == std::string_view::npos ? inTree : inTree.substr(slash + 1);
          if (ignore.Match(inTree, false) || IsSideFile(name)) return Error();
          // The target of a link is never read here: the receiver keeps links as they are.
          rec.PathType = info->IsSymlink() ? kPathLink : kPathFile;
        }
        rec.Path = std::move(rel);
        if (Status s = SendCtx(ctx, out, std::move(rec)); !s) return s.error();
        return Error();
      });
  if (st) {
    pathInfo end;
    end.PathType = kPathEnd;
    (void)SendCtx(ctx, out, std::move(end));
  } else {
    Log().Warnln("walkFs failed, err=", st.error());
  }
  out.Close();
}

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Status WriteBuf(net::Conn& c, Bytes data) {
  LARIMO_RETURN_IF_ERROR(c.SetWriteDeadline(net::DeadlineIn(dirTransferLimits().ioTimeout)));
  return WriteFull(c, data);
}

// `rel` (the destination inside its root) joined with a record path "/a/b".
std::string JoinRel(const std::string& rel, std::string_view recPath) {
  std::string_view p = recPath;
  while (!p.empty() && p[0] == '/') p.remove_prefix(1);
  if (rel == "." || rel.empty()) return p.empty() ? "." : std::string(p);
  if (p.empty()) return rel;
  return rel + "/" + std::string(p);
}

// True when a folder above `path` is in fact something else.
bool UnderNonFolder(fs::Filesystem& f, const std::string& path) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    auto fi = f.Lstat(path.substr(0, slash));
    if (fi) return !(*fi)->IsDir();
  }
  return false;
}

// A record path must name an entry inside the destination.
Status CheckRecordPath(const pathInfo& rec) {
  const std::string_view path = std::string_view(rec.Path).substr(0, rec.Path.find('\n'));
  if (path.empty() || path[0] != '/' || HasDotDot(path) ||
      path.find('\0') != std::string_view::npos) {
    return Errorf("path {} outside the destination", path);
  }
  if (rec.IsLink()) {
    const size_t nl = rec.Path.find('\n');
    if (nl != std::string::npos) {
      const std::string_view target = std::string_view(rec.Path).substr(nl + 1);
      if (!target.empty() && (target[0] == '/' || target[0] == '\\' || HasDotDot(target))) {
        return Errorf("link target of {} leads out of the destination", path);
      }
    }
  }
  return Ok();
}

// The receiver's ordered reader of the sender's list, for the mirror diff.
class sequencePaths {
 public:
  sequencePaths(ContextPtr ctx, PathChan& in) : ctx_(std::move(ctx)), in_(in) {}

  // The sender's direct children of the folder `folder` ("/"-terminated).
  Result<std::vector<pathInfo>> readDir(const std::string& folder) {
    if (folder.empty() || folder.back() != '/') return NewError("read paths param error");
    if (!lastPath_.empty() && !fs::PathCompare(lastPath_, folder)) {
      return NewError("cannot read the path little then before");
    }
    lastPath_ = folder;
    const std::string lower = folder + " ";
    const std::string upper = folder + " /";
    while (!end_ && (cache_.empty() || fs::PathCompare(cache_.back().Path, upper))) {
      LARIMO_ASSIGN_OR_RETURN(std::optional<pathInfo> rec, RecvCtx(ctx_, in_));
      if (!rec) return ErrUnexpectedClosed;
      if (rec->IsEnd()) {
        end_ = true;
        break;
      }
      cache_.push_back(std::move(*rec));
    }
    while (!cache_.empty() && fs::PathCompare(cache_.front().Path, lower)) cache_.pop_front();
    std::vector<pathInfo> out;
    while (!cache_.empty() && fs::PathCompare(cache_.front().Path, upper)) {
      out.push_back(std::move(cache_.front()));
      cache_.pop_front();
    }
    return out;
  }

  Status readEnd() {
    while (!end_) {
      LARIMO_ASSIGN_OR_RETURN(std::optional<pathInfo> rec, RecvCtx(ctx_, in_));
      if (!rec) return ErrUnexpectedClosed;
      if (rec->IsEnd()) end_ = true;
    }
    cache_.clear();
    return Ok();
  }

 private:
  ContextPtr ctx_;
  PathChan& in_;
  std::deque<pathInfo> cache_;
  std::string lastPath_;
  bool end_ = false;
};

bool pathInfoEqualFi(const pathInfo& rec, const std::string& path, const fs::FileInfo& fi) {
  if (rec.Path != path) return false;
  return rec.IsDir() ? fi.IsDir() : (rec.IsFile() && !fi.IsDir());
}

// Sends to `out` every receiver entry below `folder` ("" or "/a/b") that the sender's list
// lacks or has as the other kind.
Status diffWalkPaths(const ContextPtr& ctx, sequencePaths& seq, fs::Filesystem& f,
                     const std::string& destRel, const std::string& folder, PathChan& out) {
  auto names = f.DirNames(JoinRel(destRel, folder));
  if (!names || names->empty()) return Ok();
  LARIMO_ASSIGN_OR_RETURN(std::vector<pathInfo> theirs, seq.readDir(folder + "/"));
  std::sort(names->begin(), names->end());
  std::vector<std::string> subfolders;
  size_t from = 0;
  for (const std::string& name : *names) {
    if (IsSideFile(name)) continue;
    const std::string rel = folder + "/" + name;
    auto fi = f.Lstat(JoinRel(destRel, rel));
    if (!fi) {
      if (fs::IsNotExist(fi.error())) continue;  // gone since the listing
      return fi.error();
    }
    if ((*fi)->IsSymlink()) continue;
    auto it = std::lower_bound(
        theirs.begin() + static_cast<ptrdiff_t>(from), theirs.end(), rel,
        [](const pathInfo& p, const std::string& r) { return fs::PathCompare(p.Path, r); });
    if (it != theirs.end() && pathInfoEqualFi(*it, rel, **fi)) {
      from = static_cast<size_t>(it - theirs.begin()) + 1;
      if ((*fi)->IsDir()) subfolders.push_back(rel);
      continue;
    }
    // A folder that goes is removed whole by the deleter, which may already be at work on
    // it: the walk does not go into it.
    pathInfo del;
    del.Path = rel;
    del.PathType = (*fi)->IsDir() ? kPathDir : kPathFile;
    del.Mode = (*fi)->Mode().bits();
    LARIMO_RETURN_IF_ERROR(SendCtx(ctx, out, std::move(del)));
  }
  for (const std::string& sub : subfolders) {
    LARIMO_RETURN_IF_ERROR(diffWalkPaths(ctx, seq, f, destRel, sub, out));
  }
  return Ok();
}

Status Deleter(const ContextPtr& ctx, fs::Filesystem& f, const std::string& destRel, PathChan& in) {
  for (;;) {
    LARIMO_ASSIGN_OR_RETURN(std::optional<pathInfo> rec, RecvCtx(ctx, in));
    if (!rec) return ErrUnexpectedClosed;
    if (rec->IsEnd()) return Ok();
    const std::string path = JoinRel(destRel, rec->Path);
    if (path == "." || path == destRel) continue;  // never the destination itself
    if (rec->IsDir()) {
      (void)f.RemoveAll(path);
    } else if (auto fi = f.Lstat(path); fi && !(*fi)->IsDir()) {
      // A file where the sender has a folder may have been replaced by that folder since.
      (void)f.Remove(path);
    }
  }
}

// Dotted numbers with an optional leading "v" and optional "-pre" and "+build" parts.
struct ParsedVersion {
  std::vector<uint64_t> nums;
  bool pre = false;
};
std::optional<ParsedVersion> ParseVersion(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  ParsedVersion p;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    if (dash + 1 >= v.size()) return std::nullopt;
    p.pre = true;
    v = v.substr(0, dash);
  }
  while (true) {
    size_t i = 0;
    uint64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 18) n = n * 10 + (v[i++] - '0');
    if (i == 0) return std::nullopt;
    p.nums.push_back(n);
    v.remove_prefix(i);
    if (v.empty()) break;
    if (v[0] != '.' || p.nums.size() >= 3) return std::nullopt;
    v.remove_prefix(1);
  }
  p.nums.resize(3, 0);
  return p;
}

}  // namespace

DirTransferLimits& dirTransferLimits() {
  static DirTransferLimits limits;
  return limits;
}

Status CheckMirrorVersion(std::string_view version) {
  auto have = ParseVersion(version);
  if (!have) return Errorf("Malformed version: {}", version);
  const ParsedVersion want = *ParseVersion(kVersion);
  if (have->nums < want.nums || (have->nums == want.nums && have->pre)) {
    return ErrVersionNotMatch;
  }
  return Ok();
}

Result<int64_t> writePaths(net::Conn& c, PathChan& in, MutableBytes buf) {
  size_t used = 0;
  int64_t count = 0;
  while (auto rec = in.Recv()) {
    if (rec->Path.size() > kMaxPathBytes || rec->Path.size() + 8 > buf.size()) {
      return Errorf("path of {} bytes too long for a record", rec->Path.size());
    }
    const size_t len = 6 + rec->Path.size();
    if (buf.size() - used < len + 8) {
      LARIMO_RETURN_IF_ERROR(WriteBuf(c, Bytes(buf.data(), used)));
      used = 0;
    }
    uint8_t* p = buf.data() + used;
    PutLE16(p, static_cast<uint16_t>(len));
    p[2] = rec->PathType;
    p[3] = 0;
    PutLE32(p + 4, rec->Mode);
    std::memcpy(p + 8, rec->Path.data(), rec->Path.size());
    used += 2 + len;
    if (!rec->IsEnd()) ++count;
  }
  if (buf.size() - used < 2) {
    LARIMO_RETURN_IF_ERROR(WriteBuf(c, Bytes(buf.data(), used)));
    used = 0;
  }
  PutLE16(buf.data() + used, 0);
  used += 2;
  LARIMO_RETURN_IF_ERROR(WriteBuf(c, Bytes(buf.data(), used)));
  return count;
}

Result<pathInfo> ParsePathRecord(Bytes body) {
  if (body.size() < 6) return NewError("path record too short");
  pathInfo rec;
  rec.PathType = body[0];
  rec.Mode = GetLE32(body.data() + 2);
  rec.Path.assign(reinterpret_cast<const char*>(body.data()) + 6, body.size() - 6);
  return rec;
}

Status readPaths(net::Conn& c, MutableBytes buf, const std::function<Status(pathInfo)>& fn) {
  for (;;) {
    LARIMO_RETURN_IF_ERROR(c.SetReadDeadline(net::DeadlineIn(dirTransferLimits().ioTimeout)));
    uint8_t lenBytes[2];
    LARIMO_RETURN_IF_ERROR(ReadFull(c, MutableBytes(lenBytes, 2)));
    const size_t len = static_cast<size_t>(lenBytes[0]) | static_cast<size_t>(lenBytes[1]) << 8;
    if (len == 0) return Ok();
    if (len > buf.size()) return NewError("readPaths buffer overflow");
    if (len < 6) return NewError("path record too short");
    LARIMO_RETURN_IF_ERROR(c.SetReadDeadline(net::DeadlineIn(dirTransferLimits().ioTimeout)));
    LARIMO_RETURN_IF_ERROR(ReadFull(c, MutableBytes(buf.data(), len)));
    LARIMO_ASSIGN_OR_RETURN(pathInfo rec, ParsePathRecord(Bytes(buf.data(), len)));
    LARIMO_RETURN_IF_ERROR(fn(std::move(rec)));
  }
}

std::shared_ptr<PathChan> getSortPaths(const ContextPtr& ctx, fs::FilesystemPtr fs,
                                       std::string root, bool strict) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The walk runs far ahead of the transfers: it is woken to refill half the queue at a
  // time, not for every record taken.
  auto out = std::make_shared<PathChan>(kWalkQueue, kWalkQueue / 2);
  Go("rsync-dir-walk", [ctx, fs = std::move(fs), root = std::move(root), strict, out] {
    std::unique_ptr<IgnoreMatcher> ignore = ReadIgnore(*fs, root);
    walkPaths(ctx, fs, *ignore, root, strict, *out);
  });
  return out;
}

namespace {

// Records waiting for the workers at most.
constexpr size_t kWorkQueue = 16;

// The sender's shared state of one folder transfer.
struct DirSend {
  ContextPtr ctx;
  RsyncDirJob& job;
  RsyncTaskManager& mgr;
  std::string source;
  std::string dest;
  bool move = false;
  bool mirror = false;
  Signal listed;  // the receiver answered the path list
  // Dispatcher to workers. A worker that finishes a file finds the next one waiting rather
  // than waiting for the dispatcher to be woken and to hand it over; the dispatcher is woken
  // to refill half of it, not for every record taken. A record counts as handed to the
  // workers (`pi`) when a worker takes it.
  Chan<pathInfo> work{kWorkQueue, kWorkQueue / 2};
  std::mutex mu;
  std::vector<std::string> sent;     // files transferred, for a move; guarded by mu
  std::vector<std::string> folders;  // folders listed, for a move; guarded by mu
};

// The path list exchange; returns the number of entries sent.
Result<int64_t> rsyncClientDirTrans(DirSend& s, uint32_t sourceMode) {
  const auto& basic = s.job.GetJobInfo().BasicInfo;
  if (s.mgr.transport() == nullptr || !basic) return ErrNetwork;
  auto conn =
      s.mgr.transport()->OpenStream(s.ctx, basic->UserToken, basic->ToDevice, basic->ToDeviceType);
  if (!conn) {
    Log().Warnln("open stream failed err=", conn.error());
    return ErrNetwork;
  }
  struct Closer {
    net::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{**conn};
  // Nothing of the list may outlive a failed exchange: the walk stops with the context.
  auto [wctx, stopWalk] = WithCancel(s.ctx);
  auto paths = getSortPaths(wctx, s.job.fs(), s.source, s.mirror);
  struct Stopper {
    CancelFunc& f;
    ~Stopper() { f(); }
  } stopper{stopWalk};
  std::vector<uint8_t> buf(kPathBufferSize);
  RsyncReq req;
  req.Version = std::string(kVersion);
  req.Dest = s.dest;
  req.IsFile = false;
  req.FileMode = sourceMode;
  req.CopySubAction = s.job.copySubAction();
  Result<int64_t> count = int64_t{0};
  if (Status w = WriteMsg(**conn, req.Encode(), buf); w) {
    count = writePaths(**conn, *paths, buf);
  } else {
    count = w.error();
  }
  // A receiver that refuses the request answers before the list has been read: its answer
  // says more than the failed write.
  auto text = ReadMsgTimeout(**conn, buf, dirTransferLimits().ioTimeout);
  auto resp = text ? RsyncResp::Decode(*text) : Result<RsyncResp>(text.error());
  if (resp && !resp->Err.empty()) return NewError(resp->Err);
  if (!count) return count.error();
  if (!resp) return resp.error();
  return *count;
}

void rsyncClientDirScan(DirSend& s, uint32_t sourceMode) {
  auto count = rsyncClientDirTrans(s, sourceMode);
  if (!count) {
    s.job.cancelWithError(count.error());
    return;
  }
  int64_t known = s.job.fileCount.load();
  while (known < *count && !s.job.fileCount.compare_exchange_weak(known, *count)) {
  }
  s.listed.Set();
}

void Dispatch(DirSend& s) {
  auto paths = getSortPaths(s.ctx, s.job.fs(), s.source, s.mirror);
  // A mirror's receiver answers the list once it has removed what the sender lacks, a
  // folder where a file is to go among it: files sent before would fail on it.
  if (s.mirror) Select().On(s.listed, nullptr).On(s.ctx->Done(), nullptr).Run();
  for (;;) {
    auto rec = RecvCtx(s.ctx, *paths);
    if (!rec) break;  // cancelled
    if (!*rec) {
      s.job.cancelWithError(ErrUnexpectedClosed);
      break;
    }
    if ((*rec)->IsEnd()) break;
    if ((*rec)->IsDir() && s.move) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.folders.push_back((*rec)->Path);
    }
    if (!SendCtx(s.ctx, s.work, std::move(**rec))) break;
  }
  s.work.Close();
}

enum class ChildEnd { kDone, kCancelled, kFailed, kStop };

// Sends one file as a child job and waits for it; kStop when the folder job ended.
ChildEnd SendChild(DirSend& s, const pathInfo& rec, Error* err) {
  message::JobInfo info = s.job.GetJobInfo().Clone(rec.Path);
  info.ParentKey = s.job.GetKey();
  auto child = std::make_shared<RsyncFileJob>(s.source + rec.Path, s.dest + rec.Path, "rsync",
                                              std::move(info), s.job.fs(), s.mgr.clock().Now());
  auto [cctx, cancel] = WithCancel(s.ctx);
  child->SetContext(cctx, cancel);
  // This worker would only wait for the child: it runs the child itself when it can.
  if (Status st = s.mgr.AddJobAndRun(child); !st) {
    *err = st.error();
    return ChildEnd::kStop;
  }
  bool stopped = false;
  Select().On(child->Closed(), nullptr).On(s.ctx->Done(), [&] { stopped = true; }).Run();
  if (stopped && !child->Closed().IsSet()) {
    // The child ends with the folder job, and leaves the table before the folder job does,
    // so that copying the folder again right away does not meet it.
    child->Cancel(s.mgr).IgnoreError();
    return ChildEnd::kStop;
  }
  *err = child->Err();
  if (!*err) {
    if (s.move) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.sent.push_back(rec.Path);
    }
    return ChildEnd::kDone;
  }
  if (Is(*err, ErrCanceled)) return ChildEnd::kCancelled;
  return ChildEnd::kFailed;
}

void rsyncClientDirFile(DirSend& s) {
  std::vector<pathInfo> failed;
  int consecutive = 0;
  Error cancelled;
  // False when the worker must stop.
  auto one = [&](const pathInfo& rec, std::vector<pathInfo>& failures) {
    Error err;
    switch (SendChild(s, rec, &err)) {
      case ChildEnd::kStop:
        return false;
      case ChildEnd::kCancelled:
        cancelled = err;
        return true;
      case ChildEnd::kDone:
        consecutive = 0;
        return true;
      case ChildEnd::kFailed:
        break;
    }
    failures.push_back(rec);
    if (++consecutive >= kMaxConsecutiveFailures) {
      s.job.cancelWithError(err);
      return false;
    }
    if (Is(err, ErrNetwork)) {
      bool stop = false;
      Select()
          .After(dirTransferLimits().networkPause, nullptr)
          .On(s.ctx->Done(), [&] { stop = true; })
          .Run();
      if (stop) return false;
    }
    return true;
  };
  bool go = true;
  while (go) {
    auto rec = RecvCtx(s.ctx, s.work);
    if (!rec) return;
    if (!*rec) break;
    const int64_t pi = s.job.pi.fetch_add(1) + 1;
    int64_t known = s.job.fileCount.load();
    while (known < pi && !s.job.fileCount.compare_exchange_weak(known, pi)) {
    }
    if (!(*rec)->IsFile()) continue;
    go = one(**rec, failed);
  }
  while (go && !failed.empty()) {
    std::vector<pathInfo> again;
    for (const pathInfo& rec : failed) {
      if (!(go = one(rec, again))) break;
    }
    failed = std::move(again);
  }
  if (cancelled) s.job.setErrOnly(cancelled);
}

// Removes what a move transferred, then the folders that are left empty, deepest first.
void RemoveMoved(DirSend& s) {
  fs::Filesystem& f = *s.job.fs();
  for (const std::string& p : s.sent) (void)f.Remove(s.source + p);
  std::sort(s.folders.begin(), s.folders.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string& p : s.folders) {
    auto names = f.DirNames(s.source + p);
    if (names && names->empty()) (void)f.Remove(s.source + p);
  }
  auto names = f.DirNames(s.source);
  if (names && names->empty()) (void)f.Remove(s.source);
}

}  // namespace

Status rsyncClientDir(const ContextPtr& ctx, const std::string& source, const std::string& dest,
                      const std::string& copySubAction, RsyncDirJob& job, RsyncTaskManager& mgr) {
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, job.fs()->Lstat(ToOsPath(source)));
  if (!info->IsDir()) return NewError("not dir");
  DirSend s{ctx, job, mgr};
  s.source = ToOsPath(source);
  while (s.source.size() > 1 && s.source.back() == '/') s.source.pop_back();
  s.dest = dest;
  while (s.dest.size() > 1 && (s.dest.back() == '/' || s.dest.back() == '\\')) s.dest.pop_back();
  s.move = copySubAction == "move";
  s.mirror = copySubAction == "rsync";
  WaitGroup wg;
  wg.Add(2 + kDirFileWorkers);
  const uint32_t mode = info->Mode().bits();
  Go("rsync-dir-scan", [&] {
    rsyncClientDirScan(s, mode);
    wg.Done();
  });
  Go("rsync-dir-dispatch", [&] {
    Dispatch(s);
    wg.Done();
  });
  for (int i = 0; i < kDirFileWorkers; ++i) {
    Go("rsync-dir-worker", [&] {
      rsyncClientDirFile(s);
      wg.Done();
    });
  }
  wg.Wait();
  if (Error err = job.Err()) return err;
  if (ctx->Done().IsSet()) return ContextError(ctx->Err());
  job.UpdateProgress(100);
  if (s.move) RemoveMoved(s);
  return Ok();
}

Status rsyncServerDir(const ContextPtr& ctx, net::Conn& c, const RsyncReq& req, MutableBytes buf,
                      const DestPlace& place) {
  fs::Filesystem& f = *place.fs;
  const fs::FileMode destMode = req.FileMode & fs::FileMode::kPerm;
  auto st = f.Lstat(place.rel);
  if (!st || (*st)->IsSymlink()) {
    if (st) LARIMO_RETURN_IF_ERROR(f.Remove(place.rel));
    if (!st && !fs::IsNotExist(st.error())) return st.error();
    if (Status mk = f.MkdirAll(place.rel, destMode); !mk) {
      Log().Warnln("create dest=", place.abs, " failed");
      return mk;
    }
  }
  const bool mirror = req.CopySubAction == "rsync";
  if (mirror) LARIMO_RETURN_IF_ERROR(CheckMirrorVersion(req.Version));

  ContextPtr ectx;
  CancelFunc stop;
  std::tie(ectx, stop) = WithCancel(ctx);
  struct Stopper {
    CancelFunc& f;
    ~Stopper() { f(); }
  } stopper{stop};
  PathChan toDiff(kWalkQueue);
  PathChan toDelete(kWalkQueue);
  sequencePaths seq(ectx, toDiff);
  WaitGroup wg;
  Status deleted;
  if (mirror) {
    wg.Add(2);
    Go("rsync-dir-diff", [&] {
      Status d = diffWalkPaths(ectx, seq, f, place.rel, "", toDelete);
      if (d) d = seq.readEnd();
      if (d) {
        pathInfo end;
        end.PathType = kPathEnd;
        (void)SendCtx(ectx, toDelete, std::move(end));
      }
      toDelete.Close();
      wg.Done();
    });
    Go("rsync-dir-delete", [&] {
      deleted = Deleter(ectx, f, place.rel, toDelete);
      wg.Done();
    });
  }
  Status read = readPaths(c, buf, [&](pathInfo rec) -> Status {
    if (rec.IsEnd()) {
      if (mirror) return SendCtx(ectx, toDiff, std::move(rec));
      return Ok();
    }
    LARIMO_RETURN_IF_ERROR(CheckRecordPath(rec));
    if (rec.IsLink()) return Ok();  // links are listed, never made on this platform
    if (rec.IsDir()) {
      const std::string path = JoinRel(place.rel, rec.Path);
      auto fi = f.Lstat(path);
      if (mirror && fi && !(*fi)->IsDir() && !(*fi)->IsSymlink() && path != place.rel &&
          !IsSideFile(path)) {
        // The mirror gives the sender's folder the place of this file now, before the
        // folders below it arrive; no transfer of a file would make an empty folder.
        (void)f.Remove(path);
        fi = f.Lstat(path);
      }
      if (!fi) {
        // Below a file (the destination itself, or a file that the mirror will remove) the
        // folder cannot be made now: that fails silently like any failed creation.
        if (!fs::IsNotExist(fi.error()) && !UnderNonFolder(f, path)) return fi.error();
        (void)f.MkdirAll(path, rec.Mode & fs::FileMode::kPerm);
      } else if ((*fi)->IsDir() &&
                 ((*fi)->Mode().bits() & fs::FileMode::kPerm) != (rec.Mode & fs::FileMode::kPerm)) {
        (void)f.Chmod(path, rec.Mode & fs::FileMode::kPerm);
      }
    }
    if (mirror) return SendCtx(ectx, toDiff, std::move(rec));
    return Ok();
  });
  toDiff.Close();
  if (!read) {
    stop();
    wg.Wait();
    return read;
  }
  wg.Wait();
  return deleted;
}

}  // namespace larimo::quarnexrsync
