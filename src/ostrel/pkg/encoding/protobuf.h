// The message framing of the remote-endpoint protocol: each record travels as its length
// in bytes, an unsigned LEB128 varint, followed by its encoding.
//
// An encoder and a decoder each belong to one task. Both keep one buffer across messages
// and give back whatever a large message made them grow beyond kRetainedBufferBytes, so a
// single large record does not pin memory for the life of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bufio.h"
#include "base/io.h"
#include "base/result.h"
#include "ostrel/pkg/encoding/message.h"

namespace larimo::ostrel::encoding {

// Largest message length a decoder accepts, in bytes; it bounds what a peer can make the
// decoder allocate.
inline constexpr uint64_t kMaxMessageSize = 100 * 1024 * 1024;
// Buffer capacity, in bytes, kept across messages.
inline constexpr size_t kRetainedBufferBytes = 1024 * 1024;
// The buffer size the remote endpoint starts its encoders and decoders with, in bytes.
inline constexpr size_t kDefaultBufferBytes = 32 * 1024;

// Appends `value` as an unsigned LEB128 varint.
void AppendUvarint(std::string* out, uint64_t value);
// Reads an unsigned LEB128 varint. ErrEOF when the stream ends before its first byte,
// ErrUnexpectedEOF inside it, "varint overflows a 64-bit integer" past 64 bits.
Result<uint64_t> ReadUvarint(BufferedReader& reader);

class ProtobufEncoder {
 public:
  // Writes to `writer`, which must outlive the encoder. `capacity` is the buffer's initial
  // capacity in bytes.
  explicit ProtobufEncoder(Writer* writer, size_t capacity = kDefaultBufferBytes);
  ProtobufEncoder(const ProtobufEncoder&) = delete;
  ProtobufEncoder& operator=(const ProtobufEncoder&) = delete;

  // Appends one frame to the buffer without writing ("unable to encode message").
  Status EncodeWithoutFlush(const MarshalFunc& marshal);
  template <Marshaler M>
  Status EncodeWithoutFlush(const M& message) {
    return EncodeWithoutFlush(MarshalerOf(message));
  }
  // Writes the buffered frames in one write, when there are any ("unable to write
  // message"), and empties the buffer.
  Status Flush();
  // One message, one write.
  template <Marshaler M>
  Status Encode(const M& message) {
    if (auto st = EncodeWithoutFlush(message); !st) return st;
    return Flush();
  }
  Status Encode(const MarshalFunc& marshal) {
    if (auto st = EncodeWithoutFlush(marshal); !st) return st;
    return Flush();
  }

  size_t BufferCapacity() const { return buffer_.capacity(); }

 private:
  Writer* writer_;
  std::string buffer_;
};

class ProtobufDecoder {
 public:
  // Reads from `reader`, which must outlive the decoder, through a buffered reader of
  // `size` bytes; a BufferedReader of at least that size is used as it is.
  explicit ProtobufDecoder(Reader* reader, size_t size = kDefaultBufferBytes);
  ProtobufDecoder(const ProtobufDecoder&) = delete;
  ProtobufDecoder& operator=(const ProtobufDecoder&) = delete;

  // Reads one frame and hands its bytes to `unmarshal`. Errors: "unable to read message
  // length", "message size too large" (before anything more is read), "unable to read
  // message", "unable to unmarshal message", each wrapping the cause.
  Status Decode(const UnmarshalFunc& unmarshal);
  template <Unmarshaler M>
  Status Decode(M* message) {
    return Decode(UnmarshalerOf(message));
  }

  size_t BufferCapacity() const { return buffer_.size(); }

 private:
  std::unique_ptr<BufferedReader> owned_;
  BufferedReader* reader_;
  std::string buffer_;
};

}  // namespace larimo::ostrel::encoding
