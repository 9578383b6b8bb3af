// The snappy framing format (stream identifier, compressed and uncompressed chunks with
// masked CRC-32C of the uncompressed bytes), as a writer and a reader over byte streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace larimo::utils {

// Uncompressed bytes per chunk, at most (the format's limit).
inline constexpr size_t kSnappyChunk = 65536;

uint32_t Crc32c(std::string_view data);

// Compresses into `out`. Write buffers up to one chunk; Close flushes the last one.
class SnappyFrameWriter final : public Writer {
 public:
  explicit SnappyFrameWriter(Writer& out) : out_(out) {}
  using Writer::Write;
  Status Write(Bytes data) override;
  Status Close();
  // Flushes what is pending, then frames `data` as one chunk per `piece` bytes (the last
  // one shorter), as Write and Close per piece would, and writes all of it at once.
  Status WritePieces(Bytes data, size_t piece);

 private:
  Status Flush();
  // Appends the stream identifier (the first time) and the pending chunk to `out`.
  void Frame(std::string& out);
  Writer& out_;
  std::string pending_;
  bool started_ = false;
};

// Decompresses from `in`; Read gives ErrEOF at the clean end of the stream. Chunk lengths
// are bounded before anything is allocated; a bad checksum or chunk is an error.
class SnappyFrameReader final : public Reader {
 public:
  explicit SnappyFrameReader(Reader& in) : in_(in) {}
  Result<size_t> Read(MutableBytes buf) override;

 private:
  Status NextChunk();
  Reader& in_;
  std::string chunk_;
  std::string raw_;
  size_t pos_ = 0;
  bool seen_id_ = false;
  bool eof_ = false;
};

}  // namespace larimo::utils
