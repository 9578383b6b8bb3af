#include "quarnexrsync/signature.h"

#include <cstring>

#include "base/select.h"
#include "base/task.h"
#include "quarnexrsync/messages.h"
#include "quarnexrsync/rsync.h"

namespace larimo::quarnexrsync {
namespace {

// Blocks read from the file per read while making signatures.
constexpr size_t kSigReadBlocks = 16;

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
  // Sums fit 32 bits for any window of a block: 4096 * 4096 * 255 / 2 < 2^32.
  uint32_t a = 0, b = 0;
  const size_t n = w.size();
  for (size_t i = 0; i < n; ++i) {
    a += w[i];
    b += static_cast<uint32_t>(n - i) * w[i];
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

Status WriteSigs(const ContextPtr& ctx, fs::File& file, int64_t start, int64_t end, utils::Md5& md5,
                 net::Conn& conn) {
  PooledBuffer out;
  std::vector<uint8_t> in(kSigReadBlocks * kBlockSize);
  size_t used = 0;
  auto flush = [&]() -> Status {
    if (used == 0) return Ok();
    LARIMO_RETURN_IF_ERROR(conn.SetWriteDeadline(net::DeadlineIn(kIoTimeout)));
    LARIMO_RETURN_IF_ERROR(WriteFull(conn, Bytes(out.data(), used)));
    used = 0;
    return Ok();
  };
  uint64_t index = static_cast<uint64_t>(start / kBlockSize);
  int64_t off = start;
  while (off < end) {
    if (ctx->Done().IsSet()) return ContextError(ctx->Err());
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - off, in.size()));
    auto n = file.ReadAt(MutableBytes(in.data(), want), off);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return Wrap(n.error(), "failed reading block");
    }
    for (size_t p = 0; p < *n; p += kBlockSize, ++index) {
      const size_t len = std::min<size_t>(kBlockSize, *n - p);
      BlockSignature s;
      s.Index = index;
      s.Weak = RollingHash(Bytes(in.data() + p, len));
      s.Strong = md5.Sum(in.data() + p, len);
      if (out.size() - used < kSigRecordSize) LARIMO_RETURN_IF_ERROR(flush());
      PackSignature(s, out.data() + used);
      used += kSigRecordSize;
    }
    off += static_cast<int64_t>(*n);
    if (*n < want) break;  // the file ended early
  }
  BlockSignature endRecord;
  endRecord.Index = kEndIndex;
  if (out.size() - used < kSigRecordSize) LARIMO_RETURN_IF_ERROR(flush());
  PackSignature(endRecord, out.data() + used);
  used += kSigRecordSize;
  LARIMO_RETURN_IF_ERROR(flush());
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
  uint8_t rec[kSigRecordSize];
  for (;;) {
    if (!s.SetReadDeadline(net::DeadlineIn(kIoTimeout))) return finish();
    if (!ReadFull(s, MutableBytes(rec, sizeof rec))) return finish();
    BlockSignature sig = UnpackSignature(rec);
    if (sig.Index == kEndIndex) break;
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
