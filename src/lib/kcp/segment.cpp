/*
 * Writes and reads the KCP header byte by byte, so neither the host's byte order nor alignment
 * matters. AppendSegment adds to what the vector already holds, which lets segments share a
 * datagram, and SegmentReader walks them with a position that moves only past a segment that
 * passed its checks.
 */
#include "lib/kcp/segment.h"

namespace larimo::kcp {

const Error& ErrMalformedSegment = *new Error(NewError("kcp: malformed segment"));

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  // Widened before shifting, since a top byte of 0x80 or more would not fit a signed int.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

void AppendSegment(std::vector<uint8_t>& out, SegmentHeader h, Bytes payload) {
  Put32(out, h.conv);
  out.push_back(h.cmd);
  out.push_back(h.frg);
  Put16(out, h.wnd);
  Put32(out, h.ts);
  Put32(out, h.sn);
  Put32(out, h.una);
  Put32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<bool> SegmentReader::Next(SegmentHeader& h, Bytes& payload) {
  const size_t left = data_.size() - pos_;
  if (left == 0) return false;
  if (left < kHeaderSize) return ErrMalformedSegment;
  const uint8_t* p = data_.data() + pos_;
  h.conv = Get32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = Get16(p + 6);
  h.ts = Get32(p + 8);
  h.sn = Get32(p + 12);
  h.una = Get32(p + 16);
  h.len = Get32(p + 20);
  // Subtracting from `left` instead of adding to len means that a huge len cannot wrap around.
  if (!IsCommand(h.cmd) || h.len > left - kHeaderSize) return ErrMalformedSegment;
  payload = data_.subspan(pos_ + kHeaderSize, h.len);
  pos_ += kHeaderSize + h.len;
  return true;
}

}  // namespace larimo::kcp
