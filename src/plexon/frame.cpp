#include "plexon/frame.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace larimo::plexon {

const Error& ErrBrokenPipe = *new Error(NewError("broken pipe"));
const Error& ErrInvalidProtocol = *new Error(NewError("invalid protocol version"));
const Error& ErrGoAway = *new Error(NewError("stream id overflows, should start a new connection"));

rawHeader::rawHeader(const uint8_t* p) { std::memcpy(b_, p, kHeaderSize); }

rawHeader rawHeader::Make(uint8_t cmd, uint16_t length, uint32_t sid) {
  rawHeader h;
  h.b_[0] = kVersion;
  h.b_[1] = cmd;
  h.b_[2] = static_cast<uint8_t>(length);
  h.b_[3] = static_cast<uint8_t>(length >> 8);
  h.b_[4] = static_cast<uint8_t>(sid);
  h.b_[5] = static_cast<uint8_t>(sid >> 8);
  h.b_[6] = static_cast<uint8_t>(sid >> 16);
  h.b_[7] = static_cast<uint8_t>(sid >> 24);
  return h;
}

uint32_t rawHeader::StreamID() const {
  return static_cast<uint32_t>(b_[4]) | static_cast<uint32_t>(b_[5]) << 8 |
         static_cast<uint32_t>(b_[6]) << 16 | static_cast<uint32_t>(b_[7]) << 24;
}

std::string rawHeader::String() const {
  return fmt::format("Version:{} Cmd:{} StreamID:{} Length:{}", Version(), Cmd(), StreamID(),
                     Length());
}

size_t EncodeFrame(uint8_t cmd, uint32_t sid, Bytes payload, uint8_t* out) {
  if (payload.size() > kMaxPayload) Fatal("plexon: frame payload over 65535 bytes");
  rawHeader h = rawHeader::Make(cmd, static_cast<uint16_t>(payload.size()), sid);
  std::memcpy(out, h.data(), kHeaderSize);
  if (!payload.empty()) std::memcpy(out + kHeaderSize, payload.data(), payload.size());
  return kHeaderSize + payload.size();
}

// Buffers given up by every holder come back here, so a busy session does not map and
// unmap a buffer for every few frames.
struct FrameReader::SlabPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slab>> free;
};

namespace {
// With many streams, each holding frames its reader has not copied yet, a dozen buffers
// or more are out at once; fewer spares sent most of them back to the allocator, which
// gave their pages back and faulted fresh ones in for the next (a quarter of the session's
// CPU time at 16 streams). At most 3 MiB, kept while the session lives.
constexpr size_t kSpareSlabs = 16;
}  // namespace

FrameReader::FrameReader(Reader& r) : r_(r), pool_(std::make_shared<SlabPool>()) {
  slab_ = NewSlab();
}

std::shared_ptr<Slab> FrameReader::NewSlab() {
  std::unique_ptr<Slab> s;
  {
    std::lock_guard<std::mutex> lock(pool_->mu);
    if (!pool_->free.empty()) {
      s = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (!s) s = std::make_unique<Slab>(kReadBufferBytes);
  s->holders.store(0, std::memory_order_relaxed);
  std::weak_ptr<SlabPool> pool = pool_;
  return std::shared_ptr<Slab>(s.release(), [pool](Slab* p) {
    std::unique_ptr<Slab> owned(p);
    if (auto sp = pool.lock()) {
      std::lock_guard<std::mutex> lock(sp->mu);
      if (sp->free.size() < kSpareSlabs) sp->free.push_back(std::move(owned));
    }
  });
}

bool FrameReader::Unheld() const {
  return slab_.use_count() == 1 && slab_->holders.load(std::memory_order_acquire) == 0;
}

namespace {
// Beyond this mark reads take only the bytes of the frame that started before it.
constexpr size_t kFreeFillEnd = kReadBufferBytes - kMaxFrameBytes;
// A frame boundary closer to the mark than this starts a fresh buffer instead: the few
// bytes left would cost a read of their own.
constexpr size_t kMinFreeFill = 16 * 1024;
}  // namespace

Status FrameReader::Fill(size_t n) {
  if (end_ - start_ >= n) return Ok();
  const bool at_boundary = end_ == start_;
  const size_t limit = FillLimit(n);
  while (end_ - start_ < n) {
    auto got = r_.Read(MutableBytes(slab_->bytes.data() + end_, limit - end_));
    if (!got.ok()) {
      Error err = got.error();
      if (Is(err, ErrEOF) && !(at_boundary && end_ == start_)) err = ErrUnexpectedEOF;
      return Wrap(err, "readFrame");
    }
    end_ += *got;
  }
  return Ok();
}

size_t FrameReader::FillLimit(size_t n) const {
  // A frame starts before the mark (AtBoundary sees to that), so it ends inside the buffer.
  return std::max(kFreeFillEnd, start_ + n);
}

void FrameReader::AtBoundary() {
  if (start_ == end_ && (start_ + kMinFreeFill > kFreeFillEnd || Unheld())) {
    // Bytes before start_ may still be held by a stream: never written over.
    if (!Unheld()) slab_ = NewSlab();
    start_ = end_ = 0;
  }
}

bool FrameReader::ReadAhead() {
  if (Buffered()) return true;
  AtBoundary();
  size_t need = kHeaderSize;
  if (end_ - start_ >= kHeaderSize) need += rawHeader(slab_->bytes.data() + start_).Length();
  const size_t limit = FillLimit(need);
  auto got = r_.ReadReady(MutableBytes(slab_->bytes.data() + end_, limit - end_));
  if (!got.ok()) return false;
  end_ += *got;
  return Buffered();
}

bool FrameReader::Buffered() const {
  if (end_ - start_ < kHeaderSize) return false;
  return end_ - start_ >= kHeaderSize + rawHeader(slab_->bytes.data() + start_).Length();
}

Result<FrameView> FrameReader::Next() {
  AtBoundary();
  LARIMO_RETURN_IF_ERROR(Fill(kHeaderSize));
  FrameView f;
  f.header = rawHeader(slab_->bytes.data() + start_);
  if (f.header.Version() != kVersion) return ErrInvalidProtocol;
  const size_t len = f.header.Length();
  LARIMO_RETURN_IF_ERROR(Fill(kHeaderSize + len));
  f.payload = Bytes(slab_->bytes.data() + start_ + kHeaderSize, len);
  f.slab = slab_;
  start_ += kHeaderSize + len;
  return f;
}

}  // namespace larimo::plexon
