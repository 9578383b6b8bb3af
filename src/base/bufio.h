// A buffered reader: reads its source in large pieces and hands bytes out one at a time or
// in runs, so that parsers reading byte by byte (varints, delta search) make no call to the
// source per byte. Belongs to one task at a time, like the reader it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/io.h"

namespace larimo {

class BufferedReader final : public Reader {
 public:
  // Reads from `source`, which must outlive this reader, `size` bytes at a time (at least 16).
  explicit BufferedReader(Reader* source, size_t size = 4096);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Buffered bytes first; a read larger than the buffer with nothing buffered goes to the
  // source directly.
  Result<size_t> Read(MutableBytes buf) override;

  // The next byte; ErrEOF at the end of the source.
  Result<uint8_t> ReadByte() {
    if (pos_ < end_) return buf_[pos_++];
    return ReadByteSlow();
  }

  // Points the reader at another source and drops what was buffered.
  void Reset(Reader* source) {
    source_ = source;
    pos_ = end_ = 0;
  }

  size_t Size() const { return buf_.size(); }
  // Bytes read from the source and not yet handed out.
  size_t Buffered() const { return end_ - pos_; }

 private:
  Result<uint8_t> ReadByteSlow();
  Status Fill();

  Reader* source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace larimo
