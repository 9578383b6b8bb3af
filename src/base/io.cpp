/*
 * Builds whole-buffer reads, bounded copies and read-to-end on top of single Read and Write calls.
 * The loops rely on Read giving at least one byte or an error, and they take ErrEOF as the end of
 * input, passing other errors on.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace larimo {

Status ReadFull(Reader& r, MutableBytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      // EOF is clean only on a record boundary: with 3 of 5 bytes read it becomes
      // ErrUnexpectedEOF.
      if (Is(n.error(), ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Ok();
}

Result<uint64_t> CopyN(Writer& dst, Reader& src, uint64_t limit, size_t buf_size) {
  // The buffer is no larger than the limit and never empty, even when buf_size or limit is 0.
  std::vector<uint8_t> buf(std::max<size_t>(1, std::min<uint64_t>(buf_size, limit ? limit : 1)));
  uint64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    auto n = src.Read({buf.data(), want});
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      return n.error();
    }
    if (auto st = dst.Write({buf.data(), *n}); !st) return st.error();
    total += *n;
  }
  return total;
}

Result<uint64_t> Copy(Writer& dst, Reader& src, size_t buf_size) {
  return CopyN(dst, src, UINT64_MAX, buf_size);
}

Result<std::string> ReadAll(Reader& r, size_t max_bytes) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return n.error();
    }
    // Checked before appending, so exactly max_bytes is accepted; on refusal the text gathered so
    // far is dropped.
    if (out.size() + *n > max_bytes) return NewError("too large");
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

Result<size_t> BytesReader::Read(MutableBytes buf) {
  if (pos_ >= data_.size()) return ErrEOF;
  if (buf.empty()) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace larimo
