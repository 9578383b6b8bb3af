/*
 * Makes a partly received file resumable by pairing its content with a small record of how many
 * leading bytes are final. Open takes up an earlier pair through Reuse or starts over through
 * Renew. Append and WriteBuffer store content first and the offset second, so a process killed in
 * between leaves an offset that is too low, which merely costs some bytes again. Content written
 * in order also feeds a running MD5, which lets WrittenHash answer without reading the file back.
 * A null ops_ means that the journal file has not been made yet.
 */
#include "quarnexrsync/journal.h"

#include <vector>

#include "quarnexrsync/rsync.h"
#include "utils/fingerprint.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {
namespace {

constexpr fs::FileMode kSideFileMode = 0600;
// Exclusive creation fails on an existing path instead of opening it, which is how Renew and Make
// notice a leftover.
constexpr int kCreateFlags =
    fs::kOpenReadWrite | fs::kOpenCreate | fs::kOpenExclusive | fs::kOpenTruncate;

// The journal file read as a stream from its start, for the header frame.
class FileReader final : public Reader {
 public:
  explicit FileReader(fs::File& f) : f_(f) {}
  Result<size_t> Read(MutableBytes buf) override {
    auto n = f_.ReadAt(buf, pos_);
    if (n) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t pos() const { return pos_; }

 private:
  fs::File& f_;
  int64_t pos_ = 0;
};

}  // namespace

Journal::Journal(fs::Filesystem& fs, std::string rel)
    : fs_(fs),
      opsPath_(rel + std::string(kJournalSuffix)),
      synPath_(rel + std::string(kContentSuffix)) {}

Journal::~Journal() { (void)Close(); }

Result<std::unique_ptr<Journal>> Journal::Open(fs::Filesystem& fs, const std::string& rel,
                                               const RsyncReq& req, const std::string& fastDestHash,
                                               MutableBytes buf) {
  std::unique_ptr<Journal> j(new Journal(fs, rel));
  // Filled in before either path is taken: Reuse compares the stored header with it and WriteFrame
  // encodes it.
  j->header_ = {std::string(kJournalMagic), req.Dest, fastDestHash, req.FastSourceHash};
  auto st = fs.Lstat(j->opsPath_);
  if (!st) {
    if (!fs::IsNotExist(st.error())) return st.error();
    // ops_ is still null here, so Renew creates the content file alone and the journal file stays
    // deferred.
    LARIMO_RETURN_IF_ERROR(j->Renew(req, /*truncate=*/false));
    return j;
  }
  // Only a regular file is taken up; anything else in its place is an error.
  if (!(*st)->IsRegular()) return Errorf("journal {} is not a regular file", j->opsPath_);
  LARIMO_ASSIGN_OR_RETURN(j->ops_, fs.OpenFile(j->opsPath_, fs::kOpenReadWrite, kSideFileMode));
  if (j->Reuse(req, buf)) {
    j->reused_ = true;
    return j;
  }
  LARIMO_RETURN_IF_ERROR(j->Renew(req, /*truncate=*/true));
  return j;
}

// Returning false sends Open on to Renew. The offset and content file are adopted only after the
// last check. hashing_ stays false for a resumed file, since the digest has not seen its earlier
// bytes.
bool Journal::Reuse(const RsyncReq& req, MutableBytes buf) {
  FileReader r(*ops_);
  auto text = ReadMsg(r, buf);
  if (!text) return false;
  auto h = RsyncHeader::Decode(*text);
  if (!h || h->Magic != kJournalMagic) return false;
  if (h->Dest != header_.Dest || h->FastDestHash != header_.FastDestHash ||
      h->FastSourceHash != header_.FastSourceHash) {
    return false;
  }
  uint8_t rec[16];
  auto n = ops_->ReadAt(MutableBytes(rec, sizeof rec), r.pos());
  // A record cut short is refused.
  if (!n || *n != sizeof rec) return false;
  opHeaderPos_ = r.pos();
  int64_t off = 0;
  // Lowest byte first: 00 00 10 followed by five zero bytes gives 0x100000, which is 1048576.
  for (int i = 0; i < 8; ++i) off |= static_cast<int64_t>(rec[i]) << (8 * i);
  if (off <= 0) return false;
  auto syn = fs_.OpenFile(synPath_, fs::kOpenReadWrite, kSideFileMode);
  if (!syn) return false;
  auto info = (*syn)->Stat();
  if (!info || !(*info)->IsRegular()) return false;
  const int64_t size = (*info)->Size();
  // Content shorter than the offset has lost bytes that the record calls final.
  if (size < off) return false;
  if (req.SourceFileSize != 0 && size > req.SourceFileSize) return false;
  // An offset equal to the source size claims a finished file, so its fingerprint must match the
  // source's. A partial offset is taken without hashing, and a SourceFileSize of 0 skips both size
  // comparisons.
  if (req.SourceFileSize != 0 && off == req.SourceFileSize) {
    (void)(*syn)->Seek(0, kSeekStart);
    auto fh = utils::FastHashFile(**syn, off);
    if (!fh || *fh != req.FastSourceHash) return false;
  }
  // Bytes past the final offset were never recorded: drop them, so the content file holds
  // exactly what the journal vouches for.
  if (size > off && !(*syn)->Truncate(off)) return false;
  opOffset_ = off;
  recorded_ = off;
  syn_ = std::move(*syn);
  return true;
}

Status Journal::Renew(const RsyncReq&, bool truncate) {
  opOffset_ = 0;
  // A journal file that is there already is rewritten at once: left as it was, it would
  // vouch for content that is no longer there.
  if (ops_) {
    // Emptying the file first removes the tail of an older, longer frame that the new one would
    // not cover.
    if (truncate) LARIMO_RETURN_IF_ERROR(ops_->Truncate(0));
    LARIMO_RETURN_IF_ERROR(WriteFrame());
  }
  // A missing journal counts as offset 0, so this holds with or without a file.
  recorded_ = 0;
  if (syn_) {
    (void)syn_->Close();
    syn_.reset();
  }
  // A content file is usually not there: the exclusive creation is the look for one.
  auto made = fs_.OpenFile(synPath_, kCreateFlags, kSideFileMode);
  if (!made && fs::IsExist(made.error())) {
    LARIMO_RETURN_IF_ERROR(fs_.Remove(synPath_));
    made = fs_.OpenFile(synPath_, kCreateFlags, kSideFileMode);
  }
  if (!made) return made.error();
  syn_ = std::move(*made);
  hashing_ = true;
  hashed_ = 0;
  md5_.Reset();
  return Ok();
}

Status Journal::WriteRecord() {
  if (!ops_) {
    // While deferred, 1048575 final bytes write nothing; at 1048576 Make creates the file with the
    // current offset.
    if (opOffset_ < kJournalDeferBytes) return Ok();
    return Make();
  }
  uint8_t rec[kRecordSize] = {};
  PutRecord(rec, opOffset_);
  LARIMO_RETURN_IF_ERROR(ops_->WriteAt(Bytes(rec, sizeof rec), opHeaderPos_));
  recorded_ = opOffset_;
  return Ok();
}

// Fills only the first 8 bytes; callers pass a zeroed record, so the other 8 stay zero.
void Journal::PutRecord(uint8_t* rec, int64_t offset) {
  for (int i = 0; i < 8; ++i)
    rec[i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
}

Status Journal::WriteFrame() {
  // The header frame and the current offset record go in one write.
  const std::string json = header_.Encode();
  // A 200-byte header gives a 220-byte frame with the record at 204, the position later kept in
  // opHeaderPos_ for rewriting in place.
  std::vector<uint8_t> frame(4 + json.size() + kRecordSize, 0);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(json.size() >> (8 * i));
  std::copy(json.begin(), json.end(), frame.begin() + 4);
  const size_t at = 4 + json.size();
  PutRecord(frame.data() + at, opOffset_);
  LARIMO_RETURN_IF_ERROR(ops_->WriteAt(Bytes(frame.data(), frame.size()), 0));
  opHeaderPos_ = static_cast<int64_t>(at);
  recorded_ = opOffset_;
  return Ok();
}

Status Journal::Make() {
  auto made = fs_.OpenFile(opsPath_, kCreateFlags, kSideFileMode);
  if (!made && fs::IsExist(made.error())) {
    // A journal file already in the way is emptied and taken over.
    made = fs_.OpenFile(opsPath_, fs::kOpenReadWrite | fs::kOpenTruncate, kSideFileMode);
  }
  if (!made) return made.error();
  ops_ = std::move(*made);
  return WriteFrame();
}

Status Journal::Keep() {
  // An existing journal file is kept current by the writes themselves, so only a deferred one with
  // final bytes needs making.
  if (ops_ || closed_ || discarded_ || opOffset_ <= 0) return Ok();
  return Make();
}

void Journal::Absorb(Bytes data, int64_t at) {
  if (!hashing_) return;
  // MD5 cannot take bytes out of order, so a gap, a rewrite or too much data ends the digest until
  // the next Renew.
  if (at != hashed_ || hashed_ + static_cast<int64_t>(data.size()) > utils::kWholeHashLimit) {
    hashing_ = false;
    return;
  }
  md5_.Update(data.data(), data.size());
  hashed_ += static_cast<int64_t>(data.size());
}

Status Journal::Append(Bytes data) {
  LARIMO_RETURN_IF_ERROR(syn_->WriteAt(data, opOffset_));
  Absorb(data, opOffset_);
  opOffset_ += static_cast<int64_t>(data.size());
  return WriteRecord();
}

Status Journal::WriteBuffer(Bytes data, int64_t at, int64_t lastRead) {
  LARIMO_RETURN_IF_ERROR(syn_->WriteAt(data, at));
  Absorb(data, at);
  // With a block of 4096, a lastRead of 10000 records 8192, although data may reach further.
  opOffset_ = lastRead - lastRead % kBlockSize;
  // The record on disk already says so (the first chunk of a copy leaves it at 0).
  if (opOffset_ == recorded_) return Ok();
  return WriteRecord();
}

std::optional<std::string> Journal::WrittenHash(int64_t size) {
  if (!hashing_ || hashed_ != size) return std::nullopt;
  hashing_ = false;
  return utils::Hex(md5_.Final());
}

Status Journal::MarkComplete(int64_t size) {
  opOffset_ = size;
  // Goes straight to Make, so even content below kJournalDeferBytes gets a journal file once
  // complete.
  return ops_ ? WriteRecord() : Make();
}

Status Journal::CloseContent() {
  if (!syn_ || synClosed_) return Ok();
  synClosed_ = true;
  return syn_->Close();
}

Status Journal::Close() {
  if (closed_) return ErrAlreadyClosed;
  closed_ = true;
  Status first;
  // Both files are closed even if the first close fails, and the first error is returned.
  if (syn_ && !synClosed_) first = syn_->Close();
  if (ops_) {
    auto st = ops_->Close();
    if (first.ok()) first = st;
  }
  return first;
}

void Journal::Discard() {
  // Keeps a later Keep from making the journal again.
  discarded_ = true;
  (void)Close();
  (void)fs_.Remove(synPath_);
  // ops_ stays set after Close, so it still tells whether there is a file to remove. Content goes
  // first: a journal left alone is refused by Reuse.
  if (ops_) (void)fs_.Remove(opsPath_);
}

bool Journal::LeftBehind(fs::Filesystem& fs, const std::string& rel) {
  auto st = fs.Lstat(rel + std::string(kJournalSuffix));
  // A failed look counts as no journal, and a content file alone is not reported.
  return st && (*st)->IsRegular();
}

void Journal::RemoveLeftover(fs::Filesystem& fs, const std::string& rel) {
  (void)fs.Remove(rel + std::string(kContentSuffix));
  (void)fs.Remove(rel + std::string(kJournalSuffix));
}

Status Journal::RemoveJournal() {
  if (!ops_) return Ok();  // never made
  return fs_.Remove(opsPath_);
}

}  // namespace larimo::quarnexrsync
