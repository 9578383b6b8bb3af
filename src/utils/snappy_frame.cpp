/*
 * Writes and reads the snappy framing format: a stream identifier, then chunks with a one-byte
 * type, a three-byte little-endian length and a body led by a masked CRC-32C of the uncompressed
 * data. The writer collects bytes in pending_ and Frame turns them into a chunk, on its own when a
 * full block is there or when Flush, WritePieces or Close asks. The reader decodes and checks one
 * chunk at a time into raw_, and Read hands that out from pos_. Writer and reader each belong to
 * one stream, whose identifier state they remember.
 */
#include "utils/snappy_frame.h"

#include <snappy.h>

#include <array>
#include <cstring>

namespace larimo::utils {
namespace {

// The length is given explicitly because the text holds zero bytes, at which a plain string
// constructor would stop.
constexpr std::string_view kStreamId("\xff\x06\x00\x00sNaPpY", 10);
// Bytes of one chunk body, at most: a compressed chunk of a full block plus its checksum.
const size_t kMaxChunkBody = snappy::MaxCompressedLength(kSnappyChunk) + 4;

// Entry i is the effect of shifting byte i through the register bit by bit, lowest bit first, with
// the reflected CRC-32C polynomial.
std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

// The format stores checksums rotated right by 15 bits plus a constant, wrapping at 32 bits: a CRC
// of 1 becomes 0x00020000 + 0xa282ead8 = 0xa284ead8.
uint32_t Masked(std::string_view data) {
  uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void PutLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// n is at most 4, the bytes a uint32_t holds; the bytes 06 00 00 give 6.
uint32_t GetLE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// `c` (not inverted) carried over `n` bytes at `p`, a byte at a time.
uint32_t Crc32cTable(uint32_t c, const unsigned char* p, size_t n) {
  static const std::array<uint32_t, 256> kTable = MakeTable();
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The same with the processor's CRC32C instruction, eight bytes per step: the table runs
// below 1 GB/s, which every compressed transfer pays twice over.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t c, const unsigned char* p,
                                                          size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    // memcpy because p need not be aligned for a 64-bit load.
    std::memcpy(&word, p, 8);
    c64 = __builtin_ia32_crc32di(c64, word);
  }
  c = static_cast<uint32_t>(c64);
  // The up to seven bytes left over go one at a time.
  for (; n > 0; --n, ++p) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}
#endif

}  // namespace

// Starts from all ones and inverts at the end, here rather than in the helpers, so both give the
// same value. Empty data gives 0.
uint32_t Crc32c(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
#if defined(__x86_64__)
  static const bool kHardware = __builtin_cpu_supports("sse4.2");
  if (kHardware) return Crc32cHardware(0xffffffffu, p, data.size()) ^ 0xffffffffu;
#endif
  return Crc32cTable(0xffffffffu, p, data.size()) ^ 0xffffffffu;
}

// pending_ is below a full block whenever the loop begins, so each turn takes at least one byte. A
// remainder stays buffered until Flush, Close or more data.
Status SnappyFrameWriter::Write(Bytes data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kSnappyChunk - pending_.size());
    pending_.append(reinterpret_cast<const char*>(data.data()), n);
    data = data.subspan(n);
    if (pending_.size() == kSnappyChunk) LARIMO_RETURN_IF_ERROR(Flush());
  }
  return Ok();
}

Status SnappyFrameWriter::Flush() {
  std::string out;
  Frame(out);
  if (out.empty()) return Ok();
  return out_.Write(AsBytes(out));
}

// Puts each piece into a chunk of its own and sends them all in one write: 250 bytes with a piece
// of 100 make chunks of 100, 100 and 50.
Status SnappyFrameWriter::WritePieces(Bytes data, size_t piece) {
  if (piece == 0 || piece > kSnappyChunk) return NewError("snappy: bad piece size");
  std::string out;
  // Bytes left from earlier writes go out first, which keeps the order and empties pending_ before
  // assign overwrites it.
  Frame(out);
  while (!data.empty()) {
    const size_t n = std::min(data.size(), piece);
    pending_.assign(reinterpret_cast<const char*>(data.data()), n);
    Frame(out);
    data = data.subspan(n);
  }
  if (out.empty()) return Ok();
  return out_.Write(AsBytes(out));
}

void SnappyFrameWriter::Frame(std::string& out) {
  if (!started_) {
    out.append(kStreamId);
    started_ = true;
  }
  if (!pending_.empty()) {
    std::string compressed;
    snappy::Compress(pending_.data(), pending_.size(), &compressed);
    // Data that does not shrink is stored raw as type 0x01, so a body never exceeds its input.
    bool useRaw = compressed.size() >= pending_.size();
    const std::string& body = useRaw ? pending_ : compressed;
    uint32_t len = static_cast<uint32_t>(body.size() + 4);
    out.push_back(useRaw ? '\x01' : '\x00');
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>((len >> 8) & 0xff));
    out.push_back(static_cast<char>((len >> 16) & 0xff));
    // The checksum covers the uncompressed bytes in both chunk types, which is what the reader
    // compares after decoding.
    PutLE32(&out, Masked(pending_));
    out.append(body);
    // Only now, since body may refer to pending_ itself.
    pending_.clear();
  }
}

// A writer that got no data still sends the identifier here, leaving a valid empty stream.
Status SnappyFrameWriter::Close() { return Flush(); }

Status SnappyFrameReader::NextChunk() {
  for (;;) {
    uint8_t head[4];
    // The first byte is read alone to tell an end between chunks, which is a normal end of stream,
    // from one inside a chunk, which ReadFull reports.
    auto n = in_.Read(MutableBytes(head, 1));
    if (!n.ok()) {
      if (Is(n.error(), ErrEOF)) {
        eof_ = true;
        return Ok();
      }
      return n.error();
    }
    if (*n == 0) continue;
    LARIMO_RETURN_IF_ERROR(ReadFull(in_, MutableBytes(head + 1, 3)));
    uint32_t len = GetLE(head + 1, 3);
    uint8_t type = head[0];
    if (type == 0xff) {
      if (len != 6) return NewError("snappy: bad stream identifier");
      chunk_.resize(6);
      LARIMO_RETURN_IF_ERROR(
          ReadFull(in_, MutableBytes(reinterpret_cast<uint8_t*>(chunk_.data()), 6)));
      if (chunk_ != "sNaPpY") return NewError("snappy: bad stream identifier");
      seen_id_ = true;
      // An identifier may come again later, so streams joined end to end read as one.
      continue;
    }
    if (!seen_id_) return NewError("snappy: missing stream identifier");
    if (type >= 0x80 && type <= 0xfe) {  // skippable
      uint8_t skip[4096];
      // Discarded through a small buffer, as a three-byte length can claim almost 16 MiB.
      while (len > 0) {
        uint32_t k = std::min<uint32_t>(len, sizeof skip);
        LARIMO_RETURN_IF_ERROR(ReadFull(in_, MutableBytes(skip, k)));
        len -= k;
      }
      continue;
    }
    if (type > 0x01) return NewError("snappy: unsupported chunk type");
    // Below 4 there is no room for the checksum, and len - 4 would wrap around. The upper bound
    // holds before chunk_ is resized.
    if (len < 4 || len > kMaxChunkBody) return NewError("snappy: bad chunk length");
    chunk_.resize(len);
    LARIMO_RETURN_IF_ERROR(
        ReadFull(in_, MutableBytes(reinterpret_cast<uint8_t*>(chunk_.data()), len)));
    uint32_t want = GetLE(reinterpret_cast<const uint8_t*>(chunk_.data()), 4);
    std::string_view body(chunk_.data() + 4, len - 4);
    if (type == 0x01) {
      if (body.size() > kSnappyChunk) return NewError("snappy: chunk too large");
      raw_.assign(body);
    } else {
      size_t ulen = 0;
      // The size the data claims is checked before Uncompress makes room for it.
      if (!snappy::GetUncompressedLength(body.data(), body.size(), &ulen) || ulen > kSnappyChunk)
        return NewError("snappy: corrupt input");
      raw_.clear();
      if (!snappy::Uncompress(body.data(), body.size(), &raw_))
        return NewError("snappy: corrupt input");
    }
    if (Masked(raw_) != want) return NewError("snappy: corrupt input: checksum mismatch");
    pos_ = 0;
    return Ok();
  }
}

Result<size_t> SnappyFrameReader::Read(MutableBytes buf) {
  if (buf.empty()) return size_t{0};
  // A loop, because a chunk may decode to nothing. At the end of input NextChunk returns Ok with
  // eof_ set, and the next turn reports ErrEOF.
  while (pos_ >= raw_.size()) {
    if (eof_) return ErrEOF;
    LARIMO_RETURN_IF_ERROR(NextChunk());
  }
  // Gives at most the rest of the current chunk, so a short count does not mean the end.
  size_t n = std::min(buf.size(), raw_.size() - pos_);
  std::memcpy(buf.data(), raw_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace larimo::utils
