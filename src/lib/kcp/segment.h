// KCP segments as they travel in UDP datagrams. A datagram holds one or more segments back
// to back; each is a 24-byte little-endian header followed by `len` payload bytes:
//
//   offset  size  field
//        0     4  conv   conversation id, the same for every segment of a session
//        4     1  cmd    81 push, 82 ack, 83 window probe (ask), 84 window size (tell)
//        5     1  frg    fragments still to come of one message (0 in stream mode)
//        6     2  wnd    free slots in the sender's receive queue
//        8     4  ts     the sender's clock in milliseconds (acks echo the pushed ts)
//       12     4  sn     sequence number (push: its number; ack: the number acknowledged)
//       16     4  una    first sequence number the sender has not received yet
//       20     4  len    payload bytes that follow
//
// No I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace larimo::kcp {

inline constexpr size_t kHeaderSize = 24;  // bytes
inline constexpr uint8_t kCmdPush = 81;
inline constexpr uint8_t kCmdAck = 82;
inline constexpr uint8_t kCmdWindowAsk = 83;
inline constexpr uint8_t kCmdWindowTell = 84;

extern const Error& ErrMalformedSegment;  // "kcp: malformed segment"

// One segment's header; the payload stays in the datagram it came from (or is appended by
// the encoder).
struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

// True for the command values above: the test that tells KCP datagrams from others on a
// shared socket.
inline bool IsCommand(uint8_t cmd) { return cmd >= kCmdPush && cmd <= kCmdWindowTell; }

// Appends the header (with `len` = payload.size()) and the payload to `out`.
void AppendSegment(std::vector<uint8_t>& out, SegmentHeader h, Bytes payload);

// Reads the segments of a datagram in order. Next() gives false at the clean end of the
// datagram and ErrMalformedSegment for a truncated header, a payload longer than the bytes
// left, or an unknown command; the payload span borrows from the datagram.
class SegmentReader {
 public:
  explicit SegmentReader(Bytes datagram) : data_(datagram) {}
  Result<bool> Next(SegmentHeader& h, Bytes& payload);

 private:
  Bytes data_;
  size_t pos_ = 0;
};

}  // namespace larimo::kcp
