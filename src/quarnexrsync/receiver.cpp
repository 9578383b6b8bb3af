#include "quarnexrsync/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "lib/fs/basicfs.h"
#include "quarnexrsync/compress.h"
#include "quarnexrsync/journal.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/signature.h"
#include "quarnexrsync/task_manager.h"
#include "utils/fingerprint.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {
namespace {

constexpr int kCreateFlags =
    fs::kOpenReadWrite | fs::kOpenCreate | fs::kOpenExclusive | fs::kOpenTruncate;
// Operation records parsed between two looks at the context.
constexpr int kCancelCheckRecords = 1024;
// Bytes read from the stream at once while operations arrive.
constexpr size_t kOpsReadBuffer = 64 * 1024;

// What identifies the base file of a delta: a base replaced or rewritten while its blocks
// are copied would yield a file that matches neither version.
struct BaseIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const BaseIdentity&) const = default;
};

BaseIdentity IdentityOf(const fs::FileInfo& info) {
  BaseIdentity id;
  if (const auto* b = dynamic_cast<const fs::BasicFileInfo*>(&info)) {
    id.dev = b->dev();
    id.ino = b->ino();
  }
  id.size = info.Size();
  id.mtimeNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(info.ModTime().time_since_epoch())
          .count();
  return id;
}

// Destinations being received, by absolute path. An entry lives as long as its exchange.
struct Claim {
  BaseIdentity base;
  bool hasBase = false;
  bool changed = false;  // a signature chunk was made from another base
};
std::mutex claimsMu;
std::map<std::string, std::shared_ptr<Claim>> claims;  // guarded by claimsMu

class DestClaim {
 public:
  explicit DestClaim(std::string abs) : abs_(std::move(abs)) {
    std::lock_guard<std::mutex> lock(claimsMu);
    auto [it, fresh] = claims.emplace(abs_, nullptr);
    if (!fresh) return;
    it->second = std::make_shared<Claim>();
    claim_ = it->second;
  }
  ~DestClaim() {
    if (!claim_) return;
    std::lock_guard<std::mutex> lock(claimsMu);
    claims.erase(abs_);
  }
  DestClaim(const DestClaim&) = delete;
  DestClaim& operator=(const DestClaim&) = delete;
  bool held() const { return claim_ != nullptr; }
  void SetBase(const BaseIdentity& id) {
    std::lock_guard<std::mutex> lock(claimsMu);
    claim_->base = id;
    claim_->hasBase = true;
  }
  bool Changed() const {
    std::lock_guard<std::mutex> lock(claimsMu);
    return claim_->changed;
  }

 private:
  std::string abs_;
  std::shared_ptr<Claim> claim_;
};

void NoteSignatureBase(const std::string& abs, const BaseIdentity& id) {
  std::lock_guard<std::mutex> lock(claimsMu);
  auto it = claims.find(abs);
  if (it == claims.end() || !it->second || !it->second->hasBase) return;
  if (!(it->second->base == id)) it->second->changed = true;
}

Status Answer(net::Conn& c, MutableBytes buf, const RsyncResp& resp) {
  LARIMO_RETURN_IF_ERROR(c.SetWriteDeadline(net::DeadlineIn(kIoTimeout)));
  return WriteMsg(c, resp.Encode(), buf);
}

// Answers `err`'s text in `Err` and gives `err` back.
Error AnswerError(net::Conn& c, MutableBytes buf, RsyncResp& resp, const Error& err) {
  resp.Err = err.message();
  (void)Answer(c, buf, resp);
  return err;
}

std::string Parent(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return rel.substr(0, slash);
}

// The full and the fast hash of an empty file (a destination made by this exchange).
const std::string& EmptyHash() {
  static const std::string hash = utils::Hex(utils::Md5().Final());
  return hash;
}

struct OpenedDest {
  // The destination is not there: an empty base, made by the final rename. Nothing is made
  // for it before, so a transfer that fails leaves no empty file behind.
  bool created = false;
  fs::FilePtr file;  // none when created
  int64_t size = 0;
  BaseIdentity id;
};

Result<OpenedDest> OpenDest(net::Conn& c, MutableBytes buf, const RsyncReq& req, RsyncResp& resp,
                            const DestPlace& place) {
  fs::Filesystem& f = *place.fs;
  OpenedDest d;
  auto st = f.Lstat(place.rel);
  if (!st) {
    if (!fs::IsNotExist(st.error())) return AnswerError(c, buf, resp, st.error());
    d.created = true;
    return d;
  }
  if ((*st)->IsSymlink()) {
    if (auto rm = f.Remove(place.rel); !rm) return AnswerError(c, buf, resp, rm.error());
    d.created = true;
    return d;
  }
  if ((*st)->IsDir()) {
    Log().Warnln("dir exists, dest=", place.abs);
    return AnswerError(c, buf, resp, NewError("cannot copy file, dir exists"));
  }
  if (!(*st)->IsRegular()) {
    // Opening a pipe or a device would block or read something that is not a file.
    return AnswerError(c, buf, resp, NewError("cannot copy file, not a regular file"));
  }
  auto file = f.Open(place.rel);
  if (!file) return AnswerError(c, buf, resp, file.error());
  d.file = std::move(*file);
  auto end = d.file->Seek(0, kSeekEnd);
  if (!end) return end.error();
  if (auto back = d.file->Seek(0, kSeekStart); !back) return back.error();
  d.size = *end;
  if (d.size / kBlockSize >= kMaxBlocks) {
    return AnswerError(c, buf, resp, NewError("not support so large file"));
  }
  auto info = d.file->Stat();
  if (!info) return info.error();
  d.id = IdentityOf(**info);
  return d;
}

// Makes the destination `place` as a new file, and its folder when that is missing.
Result<fs::FilePtr> CreateDest(const DestPlace& place, const RsyncReq& req) {
  fs::Filesystem& f = *place.fs;
  const fs::FileMode mode = req.FileMode & fs::FileMode::kPerm;
  auto made = f.OpenFile(place.rel, kCreateFlags, mode);
  if (!made && fs::IsNotExist(made.error())) {
    if (std::string parent = Parent(place.rel); !parent.empty()) {
      (void)f.MkdirAll(parent, 0777);  // a failure shows in the creation below
      made = f.OpenFile(place.rel, kCreateFlags, mode);
    }
  }
  return made;
}

// A failed creation of the destination is answered as when it came before anything was
// learnt of the destination.
Error AnswerCreateError(net::Conn& c, MutableBytes buf, RsyncResp& resp, const Error& err) {
  resp.DestFileSize = 0;
  resp.DestHash.clear();
  resp.FastDestHash.clear();
  return AnswerError(c, buf, resp, err);
}

// The journal of a destination; for one that is not there, its folder is made when missing,
// and a failure that the destination's own creation would meet is answered with that
// creation's error.
Result<std::unique_ptr<Journal>> OpenJournal(net::Conn& c, MutableBytes buf, const RsyncReq& req,
                                             RsyncResp& resp, const DestPlace& place,
                                             const OpenedDest& dest) {
  auto journal = Journal::Open(*place.fs, place.rel, req, resp.FastDestHash, buf);
  if (journal || !dest.created) return journal;
  if (fs::IsNotExist(journal.error())) {
    if (std::string parent = Parent(place.rel); !parent.empty()) {
      (void)place.fs->MkdirAll(parent, 0777);
      journal = Journal::Open(*place.fs, place.rel, req, resp.FastDestHash, buf);
      if (journal) return journal;
    }
  }
  auto probe = CreateDest(place, req);
  if (!probe) return AnswerCreateError(c, buf, resp, probe.error());
  (void)(*probe)->Close();
  (void)place.fs->Remove(place.rel);
  return journal;
}

// The content file must be the source, whole, before it replaces the destination.
Status Verify(Journal& j, const RsyncReq& req) {
  // Content written here in one pass from its start was hashed on the way to disk.
  if (auto written = j.WrittenHash(req.SourceFileSize); written && !req.FastSourceHash.empty()) {
    if (*written != req.FastSourceHash) return NewError("received file does not match the source");
    if (!req.SourceHash.empty() && req.SourceHash != req.FastSourceHash &&
        req.SourceHash != *written) {
      return NewError("received file does not match the source");
    }
    return Ok();
  }
  fs::File& syn = j.content();
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, syn.Stat());
  if (info->Size() != req.SourceFileSize) {
    return Errorf("received {} bytes, the source has {}", info->Size(), req.SourceFileSize);
  }
  if (!req.FastSourceHash.empty()) {
    if (auto at = syn.Seek(0, kSeekStart); !at) return at.error();
    LARIMO_ASSIGN_OR_RETURN(std::string fh, utils::FastHashFile(syn, req.SourceFileSize));
    if (fh != req.FastSourceHash) return NewError("received file does not match the source");
  }
  if (!req.SourceHash.empty() && req.SourceHash != req.FastSourceHash) {
    LARIMO_ASSIGN_OR_RETURN(std::string h, utils::HashFile(syn));
    if (h != req.SourceHash) return NewError("received file does not match the source");
  }
  return Ok();
}

// Whether the delta's base is still the file whose blocks were copied.
Status CheckBase(const DestPlace& place, OpenedDest& dest, const DestClaim& claim) {
  const Error changed = NewError("destination changed during the transfer");
  if (!dest.file) {
    if (place.fs->Lstat(place.rel) || claim.Changed()) return changed;
    return Ok();
  }
  auto now = dest.file->Stat();
  if (!now || !(IdentityOf(**now) == dest.id)) return changed;
  auto onDisk = place.fs->Lstat(place.rel);
  if (!onDisk || !(IdentityOf(**onDisk) == dest.id)) return changed;
  if (claim.Changed()) return changed;
  return Ok();
}

void SetModeAndTimes(const DestPlace& place, const RsyncReq& req) {
  (void)place.fs->Chmod(place.rel, req.FileMode & fs::FileMode::kPerm);
  if (req.Mtime != 0) {
    const WallTime t{std::chrono::milliseconds(req.Mtime)};
    (void)place.fs->Chtimes(place.rel, t, t);
  }
}

// Gives the open content file the destination's mode and times before it is moved into
// place, which spares two look-ups of the path; false when the file has no descriptor.
bool SetModeAndTimesOnFile(fs::File& f, const RsyncReq& req) {
  const int fd = f.Fd();
  if (fd < 0) return false;
  const fs::FileMode mode = req.FileMode & fs::FileMode::kPerm;
  (void)::fchmod(fd, mode.ToStMode());
  if (req.Mtime != 0) {
    int64_t secs = req.Mtime / 1000;
    int64_t ms = req.Mtime % 1000;
    if (ms < 0) {  // before 1970: the nanoseconds stay positive
      --secs;
      ms += 1000;
    }
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(secs);
    t.tv_nsec = static_cast<long>(ms * 1000000);
    const struct timespec ts[2] = {t, t};
    (void)::futimens(fd, ts);
  }
  return true;
}

// Moves the checked content file over the destination, then mode, times and journal.
// On a failed check the journal is discarded; on a failed rename both side files stay, so a
// later attempt finds the journal complete and only renames.
Status Finish(const DestPlace& place, Journal& j, OpenedDest& dest, const RsyncReq& req,
              const DestClaim* checkBase) {
  Status st = Verify(j, req);
  if (st && checkBase != nullptr) st = CheckBase(place, dest, *checkBase);
  if (!st) {
    j.Discard();
    return st;
  }
  if (dest.file) (void)dest.file->Close();
  const bool applied = SetModeAndTimesOnFile(j.content(), req);
  // The file system writes out a file renamed over another one at the rename, under the
  // folder's lock that every exchange in the folder waits for; starting it here keeps that
  // work out of the lock. Nothing waits for it, and nothing on disk is different after it.
  // A file renamed to a free name is not written out then: that waits for the usual
  // writeback instead of this exchange.
  if (const int fd = j.content().Fd(); fd >= 0 && !dest.created) {
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  (void)j.CloseContent();
  if (Status moved = place.fs->Rename(j.contentPath(), place.rel); !moved) {
    // The checked content stays for the next attempt, which then only renames.
    (void)j.MarkComplete(req.SourceFileSize);
    (void)j.Close();
    return moved;
  }
  (void)j.Close();
  if (!applied) SetModeAndTimes(place, req);
  (void)j.RemoveJournal();
  return Ok();
}

// The plain byte stream of a direct copy, from the journal's offset to the source's size.
Status SaveDirectly(net::Conn& c, Journal& j, int64_t sourceSize, std::atomic<int64_t>& written) {
  int64_t off = j.opOffset();
  // No larger than what is to come, and not cleared: every byte used was read into it.
  const size_t size =
      static_cast<size_t>(std::clamp<int64_t>(sourceSize - off, 1, int64_t{kApplyBuffer}));
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  while (off < sourceSize) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sourceSize - off, size));
    // The buffer is filled before it is written: a read gives one chunk of the stream, and
    // the file takes one write for what several chunks hold. Each read has the whole limit:
    // a slow link brings a chunk in time where a buffer's worth would not.
    size_t got = 0;
    size_t lastRead = 0;  // where the bytes of the last read begin in the buffer
    bool failed = false;
    while (got < want) {
      if (!c.SetReadDeadline(net::DeadlineIn(kIoTimeout))) {
        failed = true;
        break;
      }
      auto n = c.Read(MutableBytes(buf.get() + got, want - got));
      if (!n || *n == 0) {
        failed = true;
        break;
      }
      lastRead = got;
      got += *n;
    }
    if (got > 0) {
      LARIMO_RETURN_IF_ERROR(
          j.WriteBuffer(Bytes(buf.get(), got), off, off + static_cast<int64_t>(lastRead)));
      off += static_cast<int64_t>(got);
      written.fetch_add(static_cast<int64_t>(got));
    }
    if (failed) break;
  }
  if (off != sourceSize) return NewError("directly copy failed");
  return Ok();
}

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Applies the operation records of a delta to the content file. Copies of consecutive
// destination blocks are read with one read, and the output goes to the journal in large
// writes; the journal's offset only ever covers bytes on disk.
class OpsApplier {
 public:
  // `dest` is none for a destination that is not there, which has no blocks to copy.
  OpsApplier(net::Conn& c, Journal& j, fs::File* dest, int64_t destSize, int64_t sourceSize,
             std::atomic<int64_t>& written)
      : c_(c),
        written_(written),
        j_(j),
        dest_(dest),
        destSize_(destSize),
        sourceSize_(sourceSize),
        destBlocks_(static_cast<uint64_t>((destSize + kBlockSize - 1) / kBlockSize)),
        in_(kOpsReadBuffer),
        out_(kApplyBuffer) {}

  Status Run(const ContextPtr& ctx) {
    Status st = Loop(ctx);
    // What arrived before a failure is kept, so a retry resumes behind it.
    Status flushed = Flush();
    return st ? flushed : st;
  }

 private:
  Status Loop(const ContextPtr& ctx) {
    int records = 0;
    for (;;) {
      if (++records == kCancelCheckRecords) {
        records = 0;
        if (ctx->Done().IsSet()) return ContextError(ctx->Err());
      }
      LARIMO_RETURN_IF_ERROR(Need(kOpHeaderSize));
      const uint32_t index = LE32(in_.data() + at_);
      const uint32_t len = LE32(in_.data() + at_ + 4);
      at_ += kOpHeaderSize;
      if (len > 0) {
        if (len > kMaxLiteral) return Errorf("operation of {} bytes refused", len);
        LARIMO_RETURN_IF_ERROR(Need(len));
        LARIMO_RETURN_IF_ERROR(AddLiteral(Bytes(in_.data() + at_, len)));
        at_ += len;
        continue;
      }
      if (index == kEndIndex) return Ok();
      if (index == kBarrierIndex) continue;
      LARIMO_RETURN_IF_ERROR(AddCopy(index));
    }
  }

  // Makes `n` unread bytes available at at_, reading from the stream as needed.
  Status Need(size_t n) {
    if (have_ - at_ >= n) return Ok();
    if (at_ > 0) {
      std::copy(in_.begin() + static_cast<ptrdiff_t>(at_),
                in_.begin() + static_cast<ptrdiff_t>(have_), in_.begin());
      have_ -= at_;
      at_ = 0;
    }
    while (have_ < n) {
      LARIMO_RETURN_IF_ERROR(c_.SetReadDeadline(net::DeadlineIn(kIoTimeout)));
      auto r = c_.Read(MutableBytes(in_.data() + have_, in_.size() - have_));
      if (!r) {
        Log().Warnln("readatleast failed err=", r.error());
        return r.error();
      }
      have_ += *r;
    }
    return Ok();
  }

  Status Bound(int64_t more) {
    produced_ += more;
    if (produced_ > sourceSize_ - j_.opOffset()) {
      return NewError("operations exceed the source size");
    }
    return Ok();
  }

  Status AddLiteral(Bytes data) {
    LARIMO_RETURN_IF_ERROR(Bound(static_cast<int64_t>(data.size())));
    LARIMO_RETURN_IF_ERROR(ReadRun());  // the run's bytes come first
    LARIMO_RETURN_IF_ERROR(Room(data.size()));
    std::copy(data.begin(), data.end(), out_.begin() + static_cast<ptrdiff_t>(used_));
    used_ += data.size();
    return Ok();
  }

  Status AddCopy(uint64_t index) {
    if (index >= destBlocks_) return Errorf("block index {} outside the signature table", index);
    const int64_t bytes =
        std::min<int64_t>(kBlockSize, destSize_ - static_cast<int64_t>(index) * kBlockSize);
    LARIMO_RETURN_IF_ERROR(Bound(bytes));
    if (runCount_ > 0 && index == runStart_ + runCount_ &&
        used_ + (runCount_ + 1) * kBlockSize <= out_.size()) {
      ++runCount_;
      return Ok();
    }
    LARIMO_RETURN_IF_ERROR(ReadRun());
    LARIMO_RETURN_IF_ERROR(Room(kBlockSize));
    runStart_ = index;
    runCount_ = 1;
    return Ok();
  }

  // Reads the pending run of destination blocks into the output.
  Status ReadRun() {
    if (runCount_ == 0) return Ok();
    const size_t want = runCount_ * kBlockSize;
    auto n = dest_->ReadAt(MutableBytes(out_.data() + used_, want),
                           static_cast<int64_t>(runStart_) * kBlockSize);
    runCount_ = 0;
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Ok();
      return n.error();
    }
    used_ += *n;
    return Ok();
  }

  // Makes room for `n` more bytes behind the pending run.
  Status Room(size_t n) {
    if (used_ + runCount_ * kBlockSize + n <= out_.size()) return Ok();
    LARIMO_RETURN_IF_ERROR(ReadRun());
    return Flush();
  }

  Status Flush() {
    LARIMO_RETURN_IF_ERROR(ReadRun());
    if (used_ == 0) return Ok();
    LARIMO_RETURN_IF_ERROR(j_.Append(Bytes(out_.data(), used_)));
    written_.fetch_add(static_cast<int64_t>(used_));
    produced_ -= static_cast<int64_t>(used_);
    used_ = 0;
    return Ok();
  }

  net::Conn& c_;
  std::atomic<int64_t>& written_;
  Journal& j_;
  fs::File* dest_;
  const int64_t destSize_;
  const int64_t sourceSize_;
  const uint64_t destBlocks_;
  std::vector<uint8_t> in_;
  size_t have_ = 0;
  size_t at_ = 0;
  std::vector<uint8_t> out_;
  size_t used_ = 0;
  uint64_t runStart_ = 0;
  size_t runCount_ = 0;
  int64_t produced_ = 0;  // bytes accepted but not yet appended to the journal
};

}  // namespace

Status ReceiveFile(const ContextPtr& ctx, net::ConnPtr conn, MutableBytes buf, const RsyncReq& req,
                   RsyncResp& resp, const DestPlace& place, RsyncTaskManager* taskManager) {
  net::Conn& c = *conn;
  DestClaim claim(place.abs);
  if (!claim.held()) return AnswerError(c, buf, resp, ErrDestinationBusy);
  // The incoming transfer as the task list shows it; its end is reported whatever the size.
  auto listed = std::make_shared<serverFileJob>();
  struct Report {
    RsyncTaskManager* mgr;
    std::shared_ptr<serverFileJob>& job;
    bool on = false;
    ~Report() {
      if (on) mgr->removeServerJob(job);
    }
  } report{taskManager, listed};
  if (taskManager != nullptr && req.JobInfo) {
    listed->jobInfo = *req.JobInfo;
    listed->sourceFileSize = static_cast<uint64_t>(std::max<int64_t>(req.SourceFileSize, 0));
    report.on = true;
  }
  if (req.SourceFileSize < 0 || req.SourceFileSize / kBlockSize >= kMaxBlocks) {
    return AnswerError(c, buf, resp, NewError("not support so large file"));
  }
  LARIMO_ASSIGN_OR_RETURN(OpenedDest dest, OpenDest(c, buf, req, resp, place));
  claim.SetBase(dest.id);
  resp.DestFileSize = dest.size;

  if (!req.SourceHash.empty()) {
    auto h = dest.created ? Result<std::string>(EmptyHash()) : utils::HashFile(*dest.file);
    if (!h) return AnswerError(c, buf, resp, h.error());
    resp.DestHash = *h;
    if (resp.DestHash == req.SourceHash) {
      // An existing identical file is left as it is; one made just now (an empty source)
      // takes the source's mode and time. A journal beside it belongs to an exchange that
      // moved the content into place and ended before its last steps: those are done now,
      // the mode and time first, so that the journal goes only once nothing is left to do.
      if (dest.created) {
        auto made = CreateDest(place, req);
        if (!made) return AnswerCreateError(c, buf, resp, made.error());
        (void)(*made)->Close();
      }
      const bool unfinished = Journal::LeftBehind(*place.fs, place.rel);
      if (dest.created || unfinished) SetModeAndTimes(place, req);
      if (unfinished) Journal::RemoveLeftover(*place.fs, place.rel);
      resp.Err = std::string(kFinishMark);
      return Answer(c, buf, resp);
    }
  }
  if (dest.created) {
    resp.FastDestHash = EmptyHash();
  } else {
    auto fh = utils::FastHashFile(*dest.file, dest.size);
    if (!fh) return AnswerError(c, buf, resp, fh.error());
    resp.FastDestHash = *fh;
    (void)dest.file->Seek(0, kSeekStart);
  }

  auto journal = OpenJournal(c, buf, req, resp, place, dest);
  if (!journal) {
    Log().Warnln("rsync failed err=", journal.error());
    return journal.error();
  }
  Journal& j = **journal;

  if (req.SourceFileSize != 0 && req.SourceFileSize == j.opOffset()) {
    LARIMO_RETURN_IF_ERROR(Finish(place, j, dest, req, nullptr));
    listed->progress.store(100);
    resp.Err = std::string(kFinishMark);
    return Answer(c, buf, resp);
  }

  resp.OpOffset = j.opOffset();
  if (auto st = Answer(c, buf, resp); !st) {
    Log().Warnln("rsync failed err=", st.error());
    return st;
  }
  if (req.Version.empty()) return ErrVersionNotMatch;
  listed->readTotal.store(j.opOffset());
  if (req.SourceFileSize > 0) {
    listed->progress.store(static_cast<int>(j.opOffset() * 100 / req.SourceFileSize));
    if (report.on) taskManager->addServerJob(listed);
  }
  if (req.Compress) conn = NewCompStream(conn);
  net::Conn& data = *conn;

  const bool direct = req.SourceFileSize <= req.AcceptMinSize || dest.size <= req.AcceptMinSize ||
                      (req.AcceptSize != 0 && dest.size > req.AcceptSize);
  Status st;
  if (direct) {
    st = SaveDirectly(data, j, req.SourceFileSize, listed->readTotal);
  } else {
    OpsApplier ops(data, j, dest.file.get(), dest.size, req.SourceFileSize, listed->readTotal);
    st = ops.Run(ctx);
  }
  if (st) {
    st = Finish(place, j, dest, req, direct ? nullptr : &claim);
  } else {
    (void)j.Keep();
  }
  if (!st) {
    Log().Warnln("rsync failed err=", st.error());
    return st;
  }
  listed->progress.store(100);
  return WriteFinishMark(data, kIoTimeout);
}

Status ServeFastHash(net::Conn& c, MutableBytes buf, const RsyncReq&, RsyncResp& resp,
                     const DestPlace& place) {
  auto f = place.fs->Open(place.rel);
  if (f) {
    auto info = (*f)->Stat();
    if (info && (*info)->IsRegular()) {
      const int64_t size = (*info)->Size();
      LARIMO_ASSIGN_OR_RETURN(std::string fh, utils::FastHashFile(**f, size));
      resp.DestFileSize = size;
      resp.FastDestHash = fh;
    }
  }
  (void)Answer(c, buf, resp);
  return Ok();
}

Status ServeSigs(const ContextPtr& ctx, net::Conn& c, MutableBytes buf, const RsyncReq& req,
                 RsyncResp& resp, const DestPlace& place, utils::Md5& md5) {
  LARIMO_ASSIGN_OR_RETURN(fs::FilePtr f, place.fs->Open(place.rel));
  LARIMO_ASSIGN_OR_RETURN(fs::FileInfoPtr info, f->Stat());
  if (!info->IsRegular()) return NewError("not a regular file");
  const int64_t size = info->Size();
  // Only whole blocks from inside the file: anything else is no chunk of this file.
  if (req.SigOffset < 0 || req.SigOffset >= size || req.SigOffset % kBlockSize != 0) {
    return Errorf("signature offset {} outside the file", req.SigOffset);
  }
  NoteSignatureBase(place.abs, IdentityOf(*info));
  LARIMO_RETURN_IF_ERROR(Answer(c, buf, resp));
  const int64_t end = req.AcceptSize < size - req.SigOffset ? req.SigOffset + req.AcceptSize : size;
  return WriteSigs(ctx, *f, req.SigOffset, end, md5, c);
}

}  // namespace larimo::quarnexrsync
