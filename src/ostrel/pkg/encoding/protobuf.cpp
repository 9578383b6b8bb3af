/*
 * Frames messages as a varint length followed by the body. The encoder collects frames in one
 * buffer until Flush hands them to the writer together; the decoder reads a length, checks it
 * against the limit, reads that many bytes and passes them to the callback. Both sides share the
 * varint functions, and both hold on to a buffer between messages.
 */
#include "ostrel/pkg/encoding/protobuf.h"

#include <algorithm>
#include <cstring>

namespace larimo::ostrel::encoding {

namespace {

// Each byte carries 7 bits: nine give 63, and the tenth supplies the last one.
constexpr size_t kMaxVarintBytes = 10;

// Bytes read per step while a message longer than the retained buffer arrives, so that
// memory grows with the bytes that came rather than with the length the peer claimed.
constexpr size_t kLargeMessageStep = kRetainedBufferBytes;

}  // namespace

void AppendUvarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits, and the set top bit says more follow: 300 gives 0xac, then
    // 300 >> 7 = 2 ends the varint as 0x02.
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

Result<uint64_t> ReadUvarint(BufferedReader& reader) {
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxVarintBytes; ++i) {
    Result<uint8_t> b = reader.ReadByte();
    if (!b) {
      // An end before the first byte is a stream that stopped between frames; after it, a length
      // was cut short.
      if (i > 0 && Is(b.error(), ErrEOF)) return ErrUnexpectedEOF;
      return b.error();
    }
    // The tenth byte is shifted by 63, so only 0 or 1 fits. The test also refuses a tenth byte
    // with its continuation bit set.
    if (i == kMaxVarintBytes - 1 && *b > 1) break;
    value |= uint64_t(*b & 0x7f) << (7 * i);
    if (*b < 0x80) return value;
  }
  return NewError("varint overflows a 64-bit integer");
}

ProtobufEncoder::ProtobufEncoder(Writer* writer, size_t capacity) : writer_(writer) {
  buffer_.reserve(capacity);
}

Status ProtobufEncoder::EncodeWithoutFlush(const MarshalFunc& marshal) {
  // The body goes after room for the longest length prefix; the prefix is written in
  // front once the body's length is known and the body moved up to meet it.
  const size_t start = buffer_.size();
  buffer_.append(kMaxVarintBytes, '\0');
  if (auto st = marshal(&buffer_); !st) {
    // Drops the reserved room and whatever the callback appended, while frames buffered earlier
    // stay.
    buffer_.resize(start);
    return Wrap(st.error(), "unable to encode message");
  }
  const size_t length = buffer_.size() - start - kMaxVarintBytes;
  std::string prefix;
  AppendUvarint(&prefix, length);
  char* frame = buffer_.data() + start;
  // Source and target can overlap, hence memmove. A 300-byte body has a 2-byte prefix, so it moves
  // from offset 10 to offset 2 and the frame ends up 302 bytes long.
  std::memmove(frame + prefix.size(), frame + kMaxVarintBytes, length);
  std::memcpy(frame, prefix.data(), prefix.size());
  buffer_.resize(start + prefix.size() + length);
  return Ok();
}

Status ProtobufEncoder::Flush() {
  if (!buffer_.empty()) {
    Status st = writer_->Write(buffer_);
    if (!st) return Wrap(st.error(), "unable to write message");
  }
  buffer_.clear();
  if (buffer_.capacity() > kRetainedBufferBytes) {
    // Clearing a string does not give back its capacity, so an oversized buffer is swapped for a
    // new one.
    std::string fresh;
    fresh.reserve(kRetainedBufferBytes);
    buffer_.swap(fresh);
  }
  return Ok();
}

ProtobufDecoder::ProtobufDecoder(Reader* reader, size_t size) : buffer_(size, '\0') {
  // A second buffer on top of the caller's could read ahead and take bytes that the next user of
  // that reader needs.
  auto* buffered = dynamic_cast<BufferedReader*>(reader);
  if (buffered != nullptr && buffered->Size() >= size) {
    reader_ = buffered;
  } else {
    owned_ = std::make_unique<BufferedReader>(reader, size);
    reader_ = owned_.get();
  }
}

Status ProtobufDecoder::Decode(const UnmarshalFunc& unmarshal) {
  Result<uint64_t> length = ReadUvarint(*reader_);
  if (!length) return Wrap(length.error(), "unable to read message length");
  if (*length > kMaxMessageSize) return NewError("message size too large");
  const size_t n = static_cast<size_t>(*length);

  std::string large;
  std::string* target = &buffer_;
  if (buffer_.size() < n) {
    if (n <= kRetainedBufferBytes) {
      buffer_.resize(n);
    } else {
      target = &large;
    }
  }
  if (target == &large) {
    while (large.size() < n) {
      size_t have = large.size();
      // The next step is added only after the previous one has been filled.
      large.resize(have + std::min(kLargeMessageStep, n - have));
      MutableBytes step(reinterpret_cast<uint8_t*>(large.data()) + have, large.size() - have);
      Status st = ReadFull(*reader_, step);
      if (!st) {
        // The length has been read by now, so even an end at the first body byte is a cut frame.
        return Wrap(Is(st.error(), ErrEOF) ? ErrUnexpectedEOF : st.error(),
                    "unable to read message");
      }
    }
  } else {
    MutableBytes body(reinterpret_cast<uint8_t*>(buffer_.data()), n);
    Status st = ReadFull(*reader_, body);
    if (!st) {
      return Wrap(Is(st.error(), ErrEOF) && n > 0 ? ErrUnexpectedEOF : st.error(),
                  "unable to read message");
    }
  }
  // The buffer may be longer than this message, so the view stops at n.
  std::string_view data(target->data(), n);
  if (auto st = unmarshal(data); !st) return Wrap(st.error(), "unable to unmarshal message");
  return Ok();
}

}  // namespace larimo::ostrel::encoding
