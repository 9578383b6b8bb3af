// Byte streams. Reader::Read returns at least one byte or an error (ErrEOF at a clean end);
// Writer::Write writes every byte or returns an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(MutableBytes buf) = 0;
  // Read without waiting: 0 bytes when nothing has arrived, and always from a reader that
  // cannot tell without waiting (this default). Errors and the end come as from Read.
  virtual Result<size_t> ReadReady(MutableBytes) { return size_t{0}; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(Bytes data) = 0;
  Status Write(std::string_view s) { return Write(AsBytes(s)); }
};

// Seek origins, numbered as lseek's SEEK_SET, SEEK_CUR and SEEK_END.
inline constexpr int kSeekStart = 0;
inline constexpr int kSeekCurrent = 1;
inline constexpr int kSeekEnd = 2;

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position to `offset` from `whence`; returns the new position from the start.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// An open file as readers of its content see it: reads from a movable position.
class ReadSeeker : public Reader, public Seeker {};

// Reads exactly buf.size() bytes. ErrEOF when nothing was read, ErrUnexpectedEOF when the
// stream ended part-way.
Status ReadFull(Reader& r, MutableBytes buf);

// Copies until EOF; returns the bytes copied. `buf_size` bytes are used as the buffer.
Result<uint64_t> Copy(Writer& dst, Reader& src, size_t buf_size = 64 * 1024);
// Copies at most `limit` bytes; stops early only at EOF.
Result<uint64_t> CopyN(Writer& dst, Reader& src, uint64_t limit, size_t buf_size = 64 * 1024);

// Reads until EOF, refusing more than `max_bytes` ("too large" error).
Result<std::string> ReadAll(Reader& r, size_t max_bytes);

// A Reader over a borrowed byte range.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(Bytes data) : data_(data) {}
  explicit BytesReader(std::string_view s) : data_(AsBytes(s)) {}
  Result<size_t> Read(MutableBytes buf) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

// A Writer appending to a string it owns.
class StringWriter final : public Writer {
 public:
  using Writer::Write;
  Status Write(Bytes data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  std::string out;
};

}  // namespace larimo
