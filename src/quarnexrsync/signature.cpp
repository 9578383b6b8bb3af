#include "quarnexrsync/signature.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/select.h"
#include "base/task.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/rsync.h"
#include "utils/md5_lanes.h"

namespace larimo::quarnexrsync {
namespace {

// Blocks read from the file per read while making signatures.
constexpr size_t kSigReadBlocks = 64;
// Bytes of signature records taken from the stream per read: a multiple of the record.
constexpr size_t kSigFetchBuffer = 512 * kSigRecordSize;
// The receiver hashes a chunk in rounds of this many blocks, each cut into up to
// kSigHashTasks parts hashed side by side; rounds below kSigSplitMinBlocks stay whole.
constexpr int64_t kSigRoundBlocks = 4096;
constexpr int64_t kSigHashTasks = 4;
constexpr int64_t kSigSplitMinBlocks = 512;

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

uint32_t RollingHash(Bytes w) {
  // b = sum of (n - i) * x[i] is the sum of the running sums of a. Both are kept modulo
  // 2^32, which keeps their low 16 bits exact.
  const uint8_t* p = w.data();
  const size_t n = w.size();
  uint32_t a = 0, b = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes at a time: every byte already summed gains weight 16, and the new bytes
  // weigh 16 down to 1.
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weightsLo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weightsHi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i va = zero, vb = zero;
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      vb = _mm_add_epi32(vb, _mm_slli_epi32(va, 4));
      vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weightsLo));
      vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weightsHi));
      va = _mm_add_epi32(va, _mm_sad_epu8(x, zero));
    }
    alignas(16) uint32_t la[4], lb[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(la), va);
    _mm_store_si128(reinterpret_cast<__m128i*>(lb), vb);
    a = la[0] + la[1] + la[2] + la[3];
    b = lb[0] + lb[1] + lb[2] + lb[3];
  }
#endif
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
  return (b & 0xFFFF) << 16 | (a & 0xFFFF);
}

void PackSignature(const BlockSignature& s, uint8_t* out) {
  PutLE32(out, static_cast<uint32_t>(s.Index));
  PutLE32(out + 4, s.Weak);
  std::memcpy(out + 8, s.Strong.data(), 16);
}

BlockSignature UnpackSignature(const uint8_t* in) {
  BlockSignature s;
  s.Index = GetLE32(in);
  s.Weak = GetLE32(in + 4);
  std::memcpy(s.Strong.data(), in + 8, 16);
  return s;
}

namespace {

// Packs the signature records of the blocks of `file` in [off, end) into `out`, the first
// with block number `index`. `*made` counts them: fewer than the range holds when the file
// ended early.
Status HashBlocks(const ContextPtr& ctx, fs::File& file, int64_t off, int64_t end, uint64_t index,
                  utils::Md5& md5, uint8_t* out, size_t* made) {
  std::vector<uint8_t> in(kSigReadBlocks * kBlockSize);
  std::vector<utils::Md5Digest> strong(kSigReadBlocks);
  *made = 0;
  while (off < end) {
    if (ctx->Done().IsSet()) return ContextError(ctx->Err());
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - off, in.size()));
    auto n = file.ReadAt(MutableBytes(in.data(), want), off);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Ok();
      return Wrap(n.error(), "failed reading block");
    }
    const size_t whole = *n / kBlockSize;
    utils::Md5Blocks(in.data(), kBlockSize, whole, strong.data(), md5);
    for (size_t p = 0, b = 0; p < *n; p += kBlockSize, ++b, ++index) {
      const size_t len = std::min<size_t>(kBlockSize, *n - p);
      BlockSignature s;
      s.Index = index;
      s.Weak = RollingHash(Bytes(in.data() + p, len));
      s.Strong = b < whole ? strong[b] : md5.Sum(in.data() + p, len);
      PackSignature(s, out + *made * kSigRecordSize);
      ++*made;
    }
    off += static_cast<int64_t>(*n);
    if (*n < want) break;  // the file ended early
  }
  return Ok();
}

}  // namespace

Status WriteSigs(const ContextPtr& ctx, fs::File& file, int64_t start, int64_t end, utils::Md5& md5,
                 net::Conn& conn) {
  std::vector<uint8_t> records((kSigRoundBlocks + 1) * kSigRecordSize);
  auto write = [&](size_t count) -> Status {
    if (count == 0) return Ok();
    LARIMO_RETURN_IF_ERROR(conn.SetWriteDeadline(net::DeadlineIn(kIoTimeout)));
    return WriteFull(conn, Bytes(records.data(), count * kSigRecordSize));
  };
  // Rounds of blocks, each cut into parts hashed side by side; a round's records go out in
  // block order once all its parts are done.
  struct Part {
    int64_t from = 0;
    int64_t to = 0;
    size_t made = 0;
    Status st;
  };
  uint64_t index = static_cast<uint64_t>(start / kBlockSize);
  bool ended = false;
  for (int64_t off = start; off < end && !ended;) {
    const int64_t roundEnd = std::min<int64_t>(end, off + kSigRoundBlocks * kBlockSize);
    const int64_t blocks = (roundEnd - off + kBlockSize - 1) / kBlockSize;
    const int64_t parts = blocks >= kSigSplitMinBlocks ? kSigHashTasks : 1;
    const int64_t perPart = (blocks + parts - 1) / parts;
    std::array<Part, kSigHashTasks> part;
    WaitGroup wg;
    for (int64_t i = 0; i < parts; ++i) {
      Part& p = part[i];
      p.from = std::min(roundEnd, off + i * perPart * kBlockSize);
      p.to = std::min(roundEnd, p.from + perPart * kBlockSize);
      uint8_t* out = records.data() + i * perPart * kSigRecordSize;
      const uint64_t first = index + static_cast<uint64_t>(i * perPart);
      if (i == 0) continue;
      wg.Add();
      Go("rsync-sigs-hash", [&ctx, &file, &p, &wg, out, first] {
        utils::Md5 own;
        p.st = HashBlocks(ctx, file, p.from, p.to, first, own, out, &p.made);
        wg.Done();
      });
    }
    part[0].st =
        HashBlocks(ctx, file, part[0].from, part[0].to, index, md5, records.data(), &part[0].made);
    wg.Wait();
    // Records up to the first part that failed or met the end of the file.
    size_t count = 0;
    Status failed;
    for (int64_t i = 0; i < parts; ++i) {
      const Part& p = part[i];
      count += p.made;
      if (!p.st) {
        failed = p.st;
        break;
      }
      if (static_cast<int64_t>(p.made) * kBlockSize < p.to - p.from) {
        ended = true;
        break;
      }
    }
    LARIMO_RETURN_IF_ERROR(write(count));
    if (!failed) return failed;
    index += count;
    off = roundEnd;
  }
  BlockSignature endRecord;
  endRecord.Index = kEndIndex;
  PackSignature(endRecord, records.data());
  LARIMO_RETURN_IF_ERROR(write(1));
  LARIMO_ASSIGN_OR_RETURN(bool ok, ReadFinishMark(conn, kIoTimeout));
  if (!ok) return NewError("writeSigs failed");
  return Ok();
}

struct SigRequest::Chunk {
  int64_t offset = 0;  // byte offset of the first block asked for
  std::vector<BlockSignature> records;
  Signal done;
  std::mutex mu;
  net::ConnPtr conn;     // the stream in use, closed to stop the fetch; guarded by mu
  bool stopped = false;  // guarded by mu
};

SigRequest::SigRequest(const ContextPtr& ctx, StreamFactory& factory, std::string dest,
                       int64_t destFileSize, uint64_t startBlock)
    : factory_(factory), dest_(std::move(dest)), destFileSize_(destFileSize) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  current_ = StartFetch(static_cast<int64_t>(startBlock) * kBlockSize);
  nextOffset_ = current_->offset + kSigChunkBytes;
}

SigRequest::~SigRequest() {
  cancel_();
  DropAhead();
  dropped_.push_back(current_);
  for (const auto& c : dropped_) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->conn) (void)c->conn->Close();
    }
    c->done.Wait();
  }
}

std::shared_ptr<SigRequest::Chunk> SigRequest::StartFetch(int64_t offset) {
  auto c = std::make_shared<Chunk>();
  c->offset = offset;
  ++chunks_;
  Go("rsync-sigs-fetch", [ctx = ctx_, &factory = factory_, dest = dest_, c] {
    Fetch(ctx, factory, dest, *c);
    c->done.Set();
  });
  return c;
}

void SigRequest::TopUp() {
  while (ahead_.size() < kSigPrefetchChunks && nextOffset_ < destFileSize_) {
    ahead_.push_back(StartFetch(nextOffset_));
    nextOffset_ += kSigChunkBytes;
  }
}

void SigRequest::DropAhead() {
  for (auto& c : ahead_) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      c->stopped = true;
      if (c->conn) (void)c->conn->Close();
    }
    dropped_.push_back(std::move(c));
  }
  ahead_.clear();
}

void SigRequest::Fetch(const ContextPtr& ctx, StreamFactory& factory, const std::string& dest,
                       Chunk& c) {
  auto conn = factory.OpenStream(ctx);
  if (!conn) return;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    c.conn = *conn;
    stopped = c.stopped;
  }
  if (stopped || ctx->Done().IsSet()) {
    (void)(*conn)->Close();
    return;
  }
  net::Conn& s = **conn;
  std::vector<uint8_t> buf(4096);
  RsyncReq req;
  req.Version = std::string(kVersion);
  req.Command = std::string(kCommandSigs);
  req.Dest = dest;
  req.SigOffset = c.offset;
  req.AcceptSize = kSigChunkBytes;
  auto finish = [&] { (void)s.Close(); };
  if (!WriteMsg(s, req.Encode(), buf)) return finish();
  auto text = ReadMsgTimeout(s, buf, kIoTimeout);
  if (!text) return finish();
  auto resp = RsyncResp::Decode(*text);
  if (!resp || !resp->Err.empty()) return finish();
  const uint64_t first = static_cast<uint64_t>(c.offset / kBlockSize);
  // Records are read as they come, many per read; nothing follows the end record.
  std::vector<uint8_t> in(kSigFetchBuffer);
  size_t have = 0;
  for (bool ended = false; !ended;) {
    if (!s.SetReadDeadline(net::DeadlineIn(kIoTimeout))) return finish();
    auto n = s.Read(MutableBytes(in.data() + have, in.size() - have));
    if (!n || *n == 0) return finish();
    have += *n;
    size_t at = 0;
    for (; have - at >= kSigRecordSize; at += kSigRecordSize) {
      BlockSignature sig = UnpackSignature(in.data() + at);
      if (sig.Index == kEndIndex) {
        ended = true;
        break;
      }
      // Only the blocks asked for, in order, and never more than a chunk holds: a peer
      // cannot make the table grow or point copies anywhere else.
      const uint64_t want = first + c.records.size();
      if (sig.Index != (want & 0xFFFFFFFFu) ||
          c.records.size() >= static_cast<size_t>(kSigChunkRecords)) {
        return finish();
      }
      sig.Index = want;
      c.records.push_back(sig);
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
  (void)WriteFinishMark(s, kIoTimeout);
  finish();
}

bool SigRequest::Next(const ContextPtr& ctx, std::vector<BlockSignature>* out, size_t max) {
  size_t appended = 0;
  while (appended < max && !ended_) {
    bool cancelled = false;
    Select().On(current_->done, nullptr).On(ctx->Done(), [&] { cancelled = true; }).Run();
    if (cancelled && !current_->done.IsSet()) return appended > 0;
    if (pos_ == 0) {
      if (current_->records.empty()) {
        ended_ = true;
        break;
      }
      // A short chunk (its fetch failed midway) moves the following chunks: those already
      // started asked for the wrong blocks.
      const int64_t after =
          current_->offset + static_cast<int64_t>(current_->records.size()) * kBlockSize;
      if (after < std::min(current_->offset + kSigChunkBytes, destFileSize_)) {
        DropAhead();
        nextOffset_ = after;
      }
      TopUp();
    }
    const auto& recs = current_->records;
    const size_t n = std::min(max - appended, recs.size() - pos_);
    out->insert(out->end(), recs.begin() + static_cast<ptrdiff_t>(pos_),
                recs.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    appended += n;
    if (pos_ == recs.size()) {
      if (ahead_.empty()) {
        ended_ = true;
        break;
      }
      current_ = std::move(ahead_.front());
      ahead_.pop_front();
      pos_ = 0;
    }
  }
  return appended > 0;
}

}  // namespace larimo::quarnexrsync
