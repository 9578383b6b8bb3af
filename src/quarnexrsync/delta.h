// The sender's half of a block delta: a windowed reader over the source, the delta search
// that slides a 4096-byte window over it against the destination's signatures, and the
// operation writer that batches operation records into 12288-byte writes.
//
// Operation record: 4-byte little-endian index, 4-byte little-endian data length, then the
// data. Length 0 copies destination block `index`; a literal carries at most 4096 bytes; the
// end record is index 0xFFFFFFFE with length 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "lib/fs/filesystem.h"
#include "quarnexrsync/job.h"
#include "quarnexrsync/rsync.h"
#include "quarnexrsync/table.h"
#include "utils/md5.h"

namespace larimo::quarnexrsync {

// Windows of 4096 bytes over a file read by offset, for a search that only moves forward.
// The buffer is larger than one window needs so that reads stay large while the search
// moves on byte by byte; after a jump forward it first reads only a few windows, as the
// search mostly jumps over blocks that matched and then needs about two windows.
class RbufAt {
 public:
  static constexpr size_t kDefaultBuffer = 256 * 1024;  // bytes
  static constexpr size_t kJumpRead = 4 * 4096;         // bytes
  RbufAt(fs::File& file, int64_t start, size_t bufferBytes = kDefaultBuffer)
      : r_(file), s_(start), b_(std::max<size_t>(bufferBytes, 2 * kBlockSize)) {}

  // The window at `offset`: 4096 bytes, or fewer with `*eof` set where the file ends
  // (empty when nothing is left). A full window that ends exactly at the end of the file
  // comes without `*eof`. Offsets below the buffer's start are refused.
  Result<Bytes> Read(int64_t offset, bool* eof) {
    const int64_t rel = offset - s_;
    if (rel >= 0 && rel + kBlockSize < blen_) {
      *eof = false;
      return Bytes(b_.data() + rel, kBlockSize);
    }
    return ReadSlow(offset, eof);
  }

 private:
  Result<Bytes> ReadSlow(int64_t offset, bool* eof);
  // Keeps b_[keepFrom, blen_) at the front and reads behind it up to `upTo` bytes in all.
  Status Fill(size_t keepFrom, size_t upTo);

  fs::File& r_;
  int64_t s_;  // file offset of b_[0]
  std::vector<uint8_t> b_;
  int64_t blen_ = -1;   // valid bytes in b_; -1 before the first read
  bool ended_ = false;  // the file ends at s_ + blen_
};

// Batches operation records into writes of at most 12288 bytes, each under the write
// deadline, and reports progress to the job.
class OpWriter {
 public:
  OpWriter(net::Conn& conn, int64_t startOffset, FileJobState* job);
  Status Copy(uint64_t index);
  Status Literal(Bytes data);  // at most kMaxLiteral bytes
  // Writes what is buffered and the end record, then waits for the finish mark ("writeOps
  // failed" when something else comes); the job's progress becomes 100 on the mark.
  Status Finish();

  uint64_t literalBytes() const { return literalBytes_; }
  uint64_t copies() const { return copies_; }

 private:
  Status Add(uint32_t index, Bytes data);
  Status Flush();

  net::Conn& conn_;
  FileJobState* job_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  int64_t blocks_;
  uint64_t literalBytes_ = 0;
  uint64_t copies_ = 0;
};

// The delta of the source from `start` on against `table`: copies of destination blocks
// where a window's weak and strong hashes match, literal bytes elsewhere. A source read
// error is wrapped as "failed reading data block"; cancellation gives the context's error.
Status DeltaSearch(const ContextPtr& ctx, fs::File& source, utils::Md5& md5, int64_t start,
                   BlockTable& table, OpWriter& out);

}  // namespace larimo::quarnexrsync
