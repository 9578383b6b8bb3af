// The framed JSON records of an exchange and the helpers that move them.
//
// Frame: a 4-byte little-endian unsigned length, then that many bytes of JSON, written with
// one write from a buffer that must hold both. Record keys are the field names; a key is left
// out when its value is empty, a missing key reads as empty and unknown keys are ignored.
// The resume journal begins with the same frame around an `RsyncHeader`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "base/time.h"
#include "message/job_records.h"

namespace larimo::quarnexrsync {

// The request, sender to receiver.
struct RsyncReq {
  std::string Version;
  std::string Command;  // "Rsync" or empty, "Sigs", "FastHash"
  std::string Dest;     // absolute destination path on the receiver
  std::string FastSourceHash;
  std::string SourceHash;
  int64_t AcceptSize = 0;  // "Sigs": the length of the chunk asked for
  int64_t AcceptMinSize = 0;
  int64_t SourceFileSize = 0;
  bool IsFile = false;
  uint32_t FileMode = 0;  // permission bits low, bit 31 folder, bit 27 link
  int64_t Mtime = 0;      // Unix milliseconds
  bool Compress = false;
  std::string CopySubAction;
  int64_t SigOffset = 0;
  std::optional<message::JobInfo> JobInfo;

  std::string Encode() const;
  static Result<RsyncReq> Decode(std::string_view json);
};

// The response, receiver to sender.
struct RsyncResp {
  std::string Version;
  std::string Command;
  int64_t DestFileSize = 0;
  int64_t OpOffset = 0;  // where the receiver's content file continues
  std::string Err;       // error text, or the finish mark when already complete
  std::string DestHash;
  std::string FastDestHash;

  std::string Encode() const;
  static Result<RsyncResp> Decode(std::string_view json);
};

// The resume journal's header. Every key is always written, in this order.
struct RsyncHeader {
  std::string Magic;
  std::string Dest;
  std::string FastDestHash;
  std::string FastSourceHash;

  std::string Encode() const;
  static Result<RsyncHeader> Decode(std::string_view json);
  bool operator==(const RsyncHeader&) const = default;
};

// A working buffer of kBufferSize bytes from the engine's pool, returned when it goes.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  MutableBytes bytes() { return {buf_.data(), buf_.size()}; }
  uint8_t* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// Lays the frame of `json` out in `buf` and writes it with one write. "buffer too small"
// when 4 + the JSON's length exceeds the buffer.
Status WriteMsg(Writer& w, std::string_view json, MutableBytes buf);

// Reads one frame into `buf` and gives its JSON (a view into `buf`). "too big" when the
// announced length exceeds the buffer, so nothing is allocated for a peer's length.
Result<std::string_view> ReadMsg(Reader& r, MutableBytes buf);
// ReadMsg under a read deadline `timeout` from now.
Result<std::string_view> ReadMsgTimeout(net::Conn& c, MutableBytes buf, Duration timeout);

// One write of all of `data` (the Conn contract makes a short write an error).
Status WriteFull(Writer& w, Bytes data);

// The finish mark under a write deadline.
Status WriteFinishMark(net::Conn& c, Duration timeout);
// Reads exactly the finish mark's length under a read deadline: true when it is the mark.
Result<bool> ReadFinishMark(net::Conn& c, Duration timeout);

// The receiver's form of a path for file calls: normalised (backslashes become slashes, a
// leading slash before a drive is dropped). Folders are separated by "/" on this platform.
std::string ToOsPath(std::string_view path);

// True when `path` has a ".." element, with "/" or "\" as separators.
bool HasDotDot(std::string_view path);

}  // namespace larimo::quarnexrsync
