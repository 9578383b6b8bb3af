// The receiver's resume journal. Beside the destination D it keeps two side files: "D.syn",
// the new content, written from offset 0, whose first `opOffset` bytes are final, and
// "D.ops", the journal:
//
//   offset  length  content
//   0       4       length N of the header JSON, little-endian unsigned
//   4       N       header JSON (RsyncHeader: Magic, Dest, FastDestHash, FastSourceHash)
//   4+N     8       opOffset, little-endian signed
//   12+N    8       zero
//
// The 16-byte record is rewritten in place after a write to the content file whenever the
// offset it holds changes. A journal
// is reused only when its header names the same destination, destination and source
// fingerprints and the content file agrees with its offset; otherwise both side files start
// afresh. Side files are created with mode 0600 whatever the source's mode.
//
// A new journal file is made only once there is something worth resuming: when the final
// part of the content first reaches kJournalDeferBytes, or when the exchange ends without
// finishing (Keep). A journal that is not there resumes like one whose offset is 0, so
// until then its file would only cost a creation and a removal; a process killed before
// then leaves at most that many bytes to send again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"
#include "quarnexrsync/messages.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {

// The tag that marks a journal of this engine: 16 ASCII characters.
inline constexpr std::string_view kJournalMagic = "larimo-rsync-ops";
inline constexpr std::string_view kJournalSuffix = ".ops";
inline constexpr std::string_view kContentSuffix = ".syn";
// Final content bytes from which a new journal is kept on disk after every write.
inline constexpr int64_t kJournalDeferBytes = 1024 * 1024;

class Journal {
 public:
  // Opens, checks and reuses, or renews the journal of destination `rel` (a path of `fs`).
  // `buf` holds the header frame while it is read.
  static Result<std::unique_ptr<Journal>> Open(fs::Filesystem& fs, const std::string& rel,
                                               const RsyncReq& req, const std::string& fastDestHash,
                                               MutableBytes buf);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  int64_t opOffset() const { return opOffset_; }
  // True when an earlier journal was taken up rather than begun afresh.
  bool reused() const { return reused_; }
  fs::File& content() { return *syn_; }

  // Writes `data` at the content file's offset `opOffset` and records the new offset.
  Status Append(Bytes data);
  // Direct copy: writes `data` at `at`, where the bytes from `lastRead` on came in the last
  // read of the stream, and records as final only the bytes before `lastRead`, rounded down
  // to a block, so a resumed copy receives at most that read again.
  Status WriteBuffer(Bytes data, int64_t at, int64_t lastRead);
  // Records `size` bytes as final (the whole content, once it has been checked).
  Status MarkComplete(int64_t size);
  // The fast hash (utils::FastHashFile) of the content file when it holds exactly the `size`
  // bytes written through this journal from offset 0, in order, and `size` is within the
  // whole-file hash; nullopt otherwise. Asked once: the running digest is spent.
  std::optional<std::string> WrittenHash(int64_t size);
  // Puts the journal on disk when the content holds final bytes that it does not vouch for
  // yet, so that a later exchange resumes behind them.
  Status Keep();
  // Closes the content file alone, so the journal can still be written.
  Status CloseContent();
  // Closes both files; a second call gives "already closed".
  Status Close();
  // Closes and removes both side files.
  void Discard();
  // Whether a journal of destination `rel` was left by an earlier exchange.
  static bool LeftBehind(fs::Filesystem& fs, const std::string& rel);
  // Removes the side files of destination `rel`, the journal last.
  static void RemoveLeftover(fs::Filesystem& fs, const std::string& rel);
  // Removes the journal file (after the content file was moved over the destination).
  Status RemoveJournal();

  const std::string& contentPath() const { return synPath_; }

 private:
  Journal(fs::Filesystem& fs, std::string rel);
  Status Renew(const RsyncReq& req, bool truncate);
  bool Reuse(const RsyncReq& req, MutableBytes buf);
  Status WriteRecord();
  // Makes the journal file with the header frame and the current offset record.
  Status Make();
  // Writes the header frame and the current offset record over the journal file's start.
  Status WriteFrame();
  static void PutRecord(uint8_t* rec, int64_t offset);
  // Keeps the running digest of the content while it is written in order from offset 0.
  void Absorb(Bytes data, int64_t at);

  static constexpr size_t kRecordSize = 16;

  fs::Filesystem& fs_;
  std::string opsPath_;
  std::string synPath_;
  RsyncHeader header_;
  fs::FilePtr ops_;  // none while a new journal is deferred
  fs::FilePtr syn_;
  int64_t opHeaderPos_ = 0;
  int64_t opOffset_ = 0;
  int64_t recorded_ = -1;  // the offset the record on disk holds, -1 when not known
  bool reused_ = false;
  bool closed_ = false;
  bool synClosed_ = false;
  bool discarded_ = false;
  // The digest of the content's first `hashed_` bytes while they were written in order.
  utils::Md5 md5_;
  int64_t hashed_ = 0;
  bool hashing_ = false;
};

}  // namespace larimo::quarnexrsync
