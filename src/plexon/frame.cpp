#include "plexon/frame.h"

#include <fmt/core.h>

#include <cstring>

namespace larimo::plexon {

const Error& ErrBrokenPipe = *new Error(NewError("broken pipe"));
const Error& ErrInvalidProtocol = *new Error(NewError("invalid protocol version"));
const Error& ErrGoAway = *new Error(NewError("stream id overflows, should start a new connection"));

namespace {

// Two frames' worth: a partial frame left at the end of the buffer is moved to the front
// only when the next one would not fit behind it.
constexpr size_t kReadBufferBytes = 2 * (kHeaderSize + kMaxPayload + 1);

}  // namespace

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

FrameReader::FrameReader(Reader& r) : r_(r), buf_(kReadBufferBytes) {}

Status FrameReader::Fill(size_t n) {
  if (end_ - start_ >= n) return Ok();
  if (buf_.size() - start_ < n) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const bool at_boundary = end_ == start_;
  while (end_ - start_ < n) {
    auto got = r_.Read(MutableBytes(buf_.data() + end_, buf_.size() - end_));
    if (!got.ok()) {
      Error err = got.error();
      if (Is(err, ErrEOF) && !(at_boundary && end_ == start_)) err = ErrUnexpectedEOF;
      return Wrap(err, "readFrame");
    }
    end_ += *got;
  }
  return Ok();
}

Result<FrameView> FrameReader::Next() {
  LARIMO_RETURN_IF_ERROR(Fill(kHeaderSize));
  FrameView f;
  f.header = rawHeader(buf_.data() + start_);
  if (f.header.Version() != kVersion) return ErrInvalidProtocol;
  const size_t len = f.header.Length();
  LARIMO_RETURN_IF_ERROR(Fill(kHeaderSize + len));
  f.payload = Bytes(buf_.data() + start_ + kHeaderSize, len);
  start_ += kHeaderSize + len;
  if (start_ == end_) start_ = end_ = 0;
  return f;
}

}  // namespace larimo::plexon
