// The multiplexer's frame: an 8-byte little-endian header (version, command, payload
// length, stream id) followed by the payload. Only PSH carries a payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "plexon/errors.h"

namespace larimo::plexon {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;      // bytes
inline constexpr size_t kMaxPayload = 65535;  // bytes, the 16-bit length field's limit
inline constexpr size_t kMaxFrameBytes = kHeaderSize + kMaxPayload;
// FrameReader's buffer. Reads fill it freely only up to kReadBufferBytes - kMaxFrameBytes;
// a frame that starts before that mark is completed behind it with a read of exactly its
// missing bytes, so a frame never has to be moved to another buffer to be whole.
inline constexpr size_t kReadBufferBytes = 3 * (kMaxFrameBytes + 1);

// Command numbers as they travel on the wire.
enum Cmd : uint8_t {
  cmdSYN = 0,  // opens a stream
  cmdFIN = 1,  // ends the sender's writing on a stream
  cmdPSH = 2,  // data
  cmdNOP = 3,  // keep-alive probe; the stream id field is the probe number
  cmdACK = 4,  // answer to a NOP, same number
  cmdFUL = 5,  // the reader asks the stream's writer to pause
  cmdEMP = 6,  // the reader lets the stream's writer resume
};

// A header as laid out on the wire.
class rawHeader {
 public:
  rawHeader() = default;
  explicit rawHeader(const uint8_t* p);
  // Lays out a header; `length` must not exceed kMaxPayload.
  static rawHeader Make(uint8_t cmd, uint16_t length, uint32_t sid);

  uint8_t Version() const { return b_[0]; }
  uint8_t Cmd() const { return b_[1]; }
  uint16_t Length() const { return static_cast<uint16_t>(b_[2] | (b_[3] << 8)); }
  uint32_t StreamID() const;
  const uint8_t* data() const { return b_; }
  // "Version:%d Cmd:%d StreamID:%d Length:%d".
  std::string String() const;

 private:
  uint8_t b_[kHeaderSize] = {};
};

// A frame in memory. `data` is the payload (PSH only).
struct Frame {
  uint8_t ver = kVersion;
  uint8_t cmd = cmdNOP;
  uint32_t sid = 0;
  std::vector<uint8_t> data;
};

// Lays out header and payload in `out` (at least kHeaderSize + payload.size() bytes);
// returns the frame's size. The payload must not exceed kMaxPayload.
size_t EncodeFrame(uint8_t cmd, uint32_t sid, Bytes payload, uint8_t* out);

// The buffer FrameReader reads into. Holding a reference keeps a payload's bytes valid
// after the reader has moved on: the reader never writes over bytes of a buffer someone
// else still holds, it takes a fresh one instead.
struct Slab {
  // Left uninitialised: only bytes read into it are ever looked at.
  explicit Slab(size_t n) : buf(new uint8_t[n]), bytes(buf.get(), n) {}
  std::unique_ptr<uint8_t[]> buf;
  std::span<uint8_t> bytes;
  // Holders on other tasks count themselves here and leave with a release, so the reader
  // that sees zero (with an acquire) knows their reads are over before it writes.
  mutable std::atomic<int32_t> holders{0};
};
using SlabRef = std::shared_ptr<const Slab>;

// One frame read by FrameReader. `payload` points into `slab` and stays valid while `slab`
// is held (without holding it, until the next call to Next).
struct FrameView {
  rawHeader header;
  Bytes payload;
  SlabRef slab;
};

// Reads frames from a byte stream into buffers of kReadBufferBytes; reads pull as many
// bytes as fit, so a run of small frames costs one read of the stream. Nothing read from
// the stream changes how much is allocated: the length field is 16 bits and the buffer
// holds the largest frame behind its free-fill mark.
class FrameReader {
 public:
  // Borrows `r` for the reader's life.
  explicit FrameReader(Reader& r);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame. Read errors come wrapped with "readFrame" (a stream that ends between
  // frames gives ErrEOF inside, one that ends inside a frame ErrUnexpectedEOF); a version
  // other than 1 gives ErrInvalidProtocol.
  Result<FrameView> Next();
  // Whether Next has a whole frame at hand, so it will not read the stream.
  bool Buffered() const;
  // Buffered, after taking what the stream has without waiting (ReadReady). A read error
  // is left for Next to meet. No FrameView of this reader may be held by the caller.
  bool ReadAhead();

 private:
  // Makes at least `n` unread bytes available.
  Status Fill(size_t n);
  // At a frame boundary, moves to the start of this buffer or a fresh one when the rest
  // of this one is too short or may be written over.
  void AtBoundary();
  // The end of what the next read may fill, with `n` unread bytes needed.
  size_t FillLimit(size_t n) const;

  struct SlabPool;
  std::shared_ptr<Slab> NewSlab();
  // No one but this reader holds the buffer: its consumed bytes may be written over.
  bool Unheld() const;

  Reader& r_;
  std::shared_ptr<SlabPool> pool_;
  std::shared_ptr<Slab> slab_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
};

}  // namespace larimo::plexon
