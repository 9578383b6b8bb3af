/*
 * Serves small reads from a block taken from the source, whose unread bytes lie between pos_ and
 * end_.
 */
#include "base/bufio.h"

#include <algorithm>
#include <cstring>

namespace larimo {

// The floor of 16 keeps Fill from asking the source for zero bytes.
BufferedReader::BufferedReader(Reader* source, size_t size)
    : source_(source), buf_(std::max<size_t>(size, 16)) {}

// Refills the empty buffer with at least one byte, or answers the source's error.
Status BufferedReader::Fill() {
  pos_ = 0;
  end_ = 0;
  while (end_ == 0) {
    auto n = source_->Read(buf_);
    if (!n) return n.error();
    end_ = *n;
  }
  return Ok();
}

Result<uint8_t> BufferedReader::ReadByteSlow() {
  if (auto st = Fill(); !st) return st.error();
  return buf_[pos_++];
}

Result<size_t> BufferedReader::Read(MutableBytes buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= end_) {
    // Large reads skip the buffer, but only once it is drained, so bytes stay in order.
    if (buf.size() >= buf_.size()) return source_->Read(buf);
    if (auto st = Fill(); !st) return st.error();
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace larimo
