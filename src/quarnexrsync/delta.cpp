#include "quarnexrsync/delta.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/task.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/signature.h"
#include "utils/md5_lanes.h"

namespace larimo::quarnexrsync {
namespace {

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Steps of the search between two looks at the context.
constexpr uint32_t kCancelCheckSteps = 4096;

// The weak and strong hashes of the source's whole blocks on the grid start + k * 4096,
// made ahead of the search by helper tasks. While the source matches the destination block
// for block (also after a changed block, where the search returns to the grid), the search
// finds each block's hashes made and does not read the block at all; off the grid it reads
// and hashes for itself.
class AheadDigests {
 public:
  static constexpr int kHelpers = 4;
  static constexpr int64_t kStripeBlocks = 256;  // blocks one helper hashes at a time
  static constexpr int64_t kRingStripes = 16;    // stripes that may be ready ahead
  // Below this many bytes the helpers would cost more than they save.
  static constexpr int64_t kMinBytes = 4 * 1024 * 1024;

  AheadDigests(fs::File& file, int64_t start, int64_t size)
      : file_(file),
        start_(start),
        blocks_((size - start) / kBlockSize),
        slots_(std::make_unique<Slot[]>(kRingStripes)) {
    for (int w = 0; w < kHelpers; ++w) {
      wg_.Add();
      Go("rsync-delta-hash", [this, w] {
        Help(w);
        wg_.Done();
      });
    }
  }
  ~AheadDigests() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    wg_.Wait();
  }
  AheadDigests(const AheadDigests&) = delete;
  AheadDigests& operator=(const AheadDigests&) = delete;

  struct Hashes {
    utils::Md5Digest strong;
    uint32_t weak;
  };

  // The hashes of the whole block at `pos` when a helper has made them.
  bool Get(int64_t pos, Hashes* out) {
    const int64_t rel = pos - start_;
    if (rel % kBlockSize != 0) return false;
    const int64_t k = rel / kBlockSize;
    if (k >= blocks_) return false;
    const int64_t stripe = k / kStripeBlocks;
    if (stripe > consumer_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        consumer_ = stripe;
        shared_ = stripe;
      }
      cv_.notify_all();
    }
    const Slot& slot = slots_[stripe % kRingStripes];
    if (slot.ready.load(std::memory_order_acquire) != stripe) return false;
    *out = slot.hashes[k % kStripeBlocks];
    return true;
  }

 private:
  struct Slot {
    std::atomic<int64_t> ready{-1};  // the stripe whose digests the slot holds
    std::array<Hashes, kStripeBlocks> hashes;
  };

  void Help(int w) {
    utils::Md5 md5;
    std::vector<uint8_t> buf(kStripeBlocks * kBlockSize);
    std::vector<utils::Md5Digest> strong(kStripeBlocks);
    for (int64_t s = w; s * kStripeBlocks < blocks_; s += kHelpers) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        // A slot is rewritten only once the search has left the stripe it held.
        cv_.wait(lock, [&] { return stop_ || s < shared_ + kRingStripes; });
        if (stop_) return;
        if (s < shared_) continue;  // the search has passed it
      }
      const int64_t first = s * kStripeBlocks;
      const int64_t count = std::min(kStripeBlocks, blocks_ - first);
      auto n = file_.ReadAt(MutableBytes(buf.data(), static_cast<size_t>(count * kBlockSize)),
                            start_ + first * kBlockSize);
      if (!n || *n != static_cast<size_t>(count * kBlockSize)) return;  // the search reads too
      Slot& slot = slots_[s % kRingStripes];
      utils::Md5Blocks(buf.data(), kBlockSize, static_cast<size_t>(count), strong.data(), md5);
      for (int64_t i = 0; i < count; ++i) {
        slot.hashes[i] = {strong[i], RollingHash(Bytes(buf.data() + i * kBlockSize, kBlockSize))};
      }
      slot.ready.store(s, std::memory_order_release);
    }
  }

  fs::File& file_;  // read with ReadAt, safe beside the search's reads
  const int64_t start_;
  const int64_t blocks_;  // whole blocks from start_
  std::unique_ptr<Slot[]> slots_;
  int64_t consumer_ = 0;  // the search's stripe, its own copy
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t shared_ = 0;  // the search's stripe; guarded by mu_
  bool stop_ = false;   // guarded by mu_
  WaitGroup wg_;
};

}  // namespace

Status RbufAt::Fill(size_t keepFrom, size_t upTo) {
  size_t kept = 0;
  if (blen_ > 0 && keepFrom < static_cast<size_t>(blen_)) {
    kept = static_cast<size_t>(blen_) - keepFrom;
    std::memmove(b_.data(), b_.data() + keepFrom, kept);
  }
  s_ += static_cast<int64_t>(keepFrom);
  upTo = std::min(upTo, b_.size());
  auto n = r_.ReadAt(MutableBytes(b_.data() + kept, upTo - kept), s_ + static_cast<int64_t>(kept));
  if (!n && !Is(n.error(), ErrEOF)) {
    blen_ = static_cast<int64_t>(kept);
    return n.error();
  }
  const size_t got = n ? *n : 0;
  ended_ = got < upTo - kept;
  blen_ = static_cast<int64_t>(kept + got);
  return Ok();
}

Result<Bytes> RbufAt::ReadSlow(int64_t offset, bool* eof) {
  if (offset < s_) return NewError("rbufAt prefix offset not support");
  if (blen_ < 0 || offset - s_ >= blen_) {
    // The first read, or a jump beyond the data: start from the block that holds the
    // offset, never before the start.
    s_ = std::max(s_, offset - offset % kBlockSize);
    blen_ = 0;
    LARIMO_RETURN_IF_ERROR(Fill(0, static_cast<size_t>(offset - s_) + kJumpRead));
  }
  for (;;) {
    const int64_t rel = offset - s_;
    if (rel + kBlockSize < blen_) {
      *eof = false;
      return Bytes(b_.data() + rel, kBlockSize);
    }
    if (ended_) {
      // A full window that ends exactly at the end of the file comes without end of file.
      const int64_t left = std::max<int64_t>(0, blen_ - rel);
      *eof = left < kBlockSize;
      if (left == 0) return Bytes();
      return Bytes(b_.data() + rel, static_cast<size_t>(std::min<int64_t>(left, kBlockSize)));
    }
    LARIMO_RETURN_IF_ERROR(Fill(static_cast<size_t>(rel), b_.size()));
  }
}

OpWriter::OpWriter(net::Conn& conn, int64_t startOffset, FileJobState* job)
    : conn_(conn), job_(job), buf_(kBufferSize), blocks_(startOffset / kBlockSize) {}

Status OpWriter::Flush() {
  if (used_ == 0) return Ok();
  LARIMO_RETURN_IF_ERROR(conn_.SetWriteDeadline(net::DeadlineIn(kIoTimeout)));
  LARIMO_RETURN_IF_ERROR(WriteFull(conn_, Bytes(buf_.data(), used_)));
  used_ = 0;
  return Ok();
}

Status OpWriter::Add(uint32_t index, Bytes data) {
  if (job_ != nullptr) {
    const int64_t total = job_->totalBlock.load(std::memory_order_relaxed);
    if (total > 0) job_->progress.store(static_cast<int>((blocks_ * 99 + 99) / total));
  }
  if (buf_.size() - used_ < kOpHeaderSize + data.size()) LARIMO_RETURN_IF_ERROR(Flush());
  uint8_t* p = buf_.data() + used_;
  PutLE32(p, index);
  PutLE32(p + 4, static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + kOpHeaderSize, data.data(), data.size());
  used_ += kOpHeaderSize + data.size();
  ++blocks_;
  return Ok();
}

Status OpWriter::Copy(uint64_t index) {
  ++copies_;
  return Add(static_cast<uint32_t>(index), {});
}

Status OpWriter::Literal(Bytes data) {
  literalBytes_ += data.size();
  return Add(0, data);
}

Status OpWriter::Finish() {
  uint8_t end[kOpHeaderSize];
  PutLE32(end, kEndIndex);
  PutLE32(end + 4, 0);
  if (buf_.size() - used_ < sizeof end) LARIMO_RETURN_IF_ERROR(Flush());
  std::memcpy(buf_.data() + used_, end, sizeof end);
  used_ += sizeof end;
  LARIMO_RETURN_IF_ERROR(Flush());
  LARIMO_ASSIGN_OR_RETURN(bool ok, ReadFinishMark(conn_, kIoTimeout));
  if (!ok) return NewError("writeOps failed");
  if (job_ != nullptr) job_->progress.store(100);
  return Ok();
}

Status DeltaSearch(const ContextPtr& ctx, fs::File& source, utils::Md5& md5, int64_t start,
                   BlockTable& table, OpWriter& out) {
  RbufAt reader(source, start);
  std::unique_ptr<AheadDigests> ahead;
  if (auto info = source.Stat(); info && (*info)->Size() - start >= AheadDigests::kMinBytes) {
    ahead = std::make_unique<AheadDigests>(source, start, (*info)->Size());
  }
  std::vector<uint8_t> lit;
  lit.reserve(kMaxLiteral);
  int64_t pos = start;
  bool rolled = false;
  uint8_t leaving = 0;
  uint32_t weak = 0;
  uint32_t steps = 0;
  for (;;) {
    if (++steps == kCancelCheckSteps) {
      steps = 0;
      if (ctx->Done().IsSet()) return ContextError(ctx->Err());
    }
    AheadDigests::Hashes made;
    const bool known = !rolled && ahead != nullptr && ahead->Get(pos, &made);
    const BlockSignature* hit = nullptr;
    if (known && table.Len() != 0) {
      hit = table.Find(pos, made.weak,
                       [&](const BlockSignature& s) { return s.Strong == made.strong; });
      if (hit != nullptr) {
        if (!lit.empty()) LARIMO_RETURN_IF_ERROR(out.Literal(lit));
        lit.clear();
        LARIMO_RETURN_IF_ERROR(out.Copy(hit->Index));
        pos += kBlockSize;
        continue;
      }
    }
    bool eof = false;
    auto w = reader.Read(pos, &eof);
    if (!w) return Wrap(w.error(), "failed reading data block");
    const Bytes win = *w;
    if (win.empty()) {
      if (!lit.empty()) LARIMO_RETURN_IF_ERROR(out.Literal(lit));
      break;
    }
    if (table.Len() == 0) {
      LARIMO_RETURN_IF_ERROR(out.Literal(win));
      pos += static_cast<int64_t>(win.size());
      if (eof) break;
      continue;
    }
    if (known) {
      // The helpers' block found nothing above: slide on from it.
      weak = made.weak;
    } else {
      weak = rolled ? RollHash(weak, leaving, win.back(), win.size()) : RollingHash(win);
      bool hashed = false;
      utils::Md5Digest strong;
      hit = table.Find(pos, weak, [&](const BlockSignature& s) {
        if (!hashed) {
          strong = md5.Sum(win.data(), win.size());
          hashed = true;
        }
        return s.Strong == strong;
      });
    }
    if (hit != nullptr) {
      if (!lit.empty()) LARIMO_RETURN_IF_ERROR(out.Literal(lit));
      lit.clear();
      LARIMO_RETURN_IF_ERROR(out.Copy(hit->Index));
      if (eof) break;
      pos += static_cast<int64_t>(win.size());
      rolled = false;
      continue;
    }
    if (eof) {
      if (lit.size() + win.size() <= kMaxLiteral) {
        lit.insert(lit.end(), win.begin(), win.end());
        LARIMO_RETURN_IF_ERROR(out.Literal(lit));
      } else {
        const size_t take = kMaxLiteral - lit.size();
        lit.insert(lit.end(), win.begin(), win.begin() + static_cast<ptrdiff_t>(take));
        LARIMO_RETURN_IF_ERROR(out.Literal(lit));
        LARIMO_RETURN_IF_ERROR(out.Literal(win.subspan(take)));
      }
      break;
    }
    lit.push_back(win[0]);
    if (lit.size() == kMaxLiteral) {
      LARIMO_RETURN_IF_ERROR(out.Literal(lit));
      lit.clear();
    }
    leaving = win[0];
    pos += 1;
    rolled = true;
  }
  if (ctx->Done().IsSet()) return ContextError(ctx->Err());
  return Ok();
}

}  // namespace larimo::quarnexrsync
