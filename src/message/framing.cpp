#include "message/framing.h"

#include <algorithm>
#include <vector>

#include "message/pool.h"

namespace larimo::message {

const Error& ErrMessageLength = *new Error(NewError("message length out of range"));

namespace {

constexpr size_t kPrefixSize = 4;
// Above this a body is read in growing steps, so that a peer that announces a large body
// and sends little makes us hold little.
constexpr size_t kLargeBodyStep = 64 * 1024;  // bytes

void PutLength(uint8_t* p, uint32_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
  p[2] = static_cast<uint8_t>(n >> 16);
  p[3] = static_cast<uint8_t>(n >> 24);
}

int32_t GetLength(const uint8_t* p) {
  uint32_t n = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(n);
}

// A body that ends early was cut off, whether or not any of it came.
Status ReadBody(Reader& r, MutableBytes buf) {
  Status st = ReadFull(r, buf);
  if (!st && Is(st.error(), ErrEOF)) return ErrUnexpectedEOF;
  return st;
}

}  // namespace

Status PackConnMessage(Writer& w, const MessageBody& body) {
  size_t n = body.Size();
  if (n > static_cast<size_t>(kMaxMessageSize)) return ErrMessageLength;
  std::vector<uint8_t> buf = Get(kPrefixSize + n);
  auto encoded = body.MarshalToSizedBuffer({buf.data() + kPrefixSize, n});
  if (!encoded) {
    Put(std::move(buf));
    return encoded.error();
  }
  PutLength(buf.data(), static_cast<uint32_t>(*encoded));
  Status st = w.Write(Bytes(buf.data(), kPrefixSize + *encoded));
  Put(std::move(buf));
  return st;
}

Status UnpackConnMessage(Reader& r, MessageBody& body) {
  uint8_t prefix[kPrefixSize];
  LARIMO_RETURN_IF_ERROR(ReadFull(r, prefix));
  int32_t length = GetLength(prefix);
  if (length < 0 || length > kMaxMessageSize) return ErrMessageLength;
  size_t n = static_cast<size_t>(length);
  if (n == 0) return body.Unmarshal({});

  if (n <= kPoolClassSizes.back()) {
    // Up to 1024 bytes this is the reading side's own 1024-byte buffer.
    std::vector<uint8_t> buf = Get(std::max(n, kPoolClassSizes[1]));
    Status st = ReadBody(r, {buf.data(), n});
    if (st) st = body.Unmarshal({buf.data(), n});
    Put(std::move(buf));
    return st;
  }

  std::vector<uint8_t> buf;
  size_t got = 0;
  while (got < n) {
    size_t step = std::min(n - got, std::max(kLargeBodyStep, got));
    buf.resize(got + step);
    LARIMO_RETURN_IF_ERROR(ReadBody(r, {buf.data() + got, step}));
    got += step;
  }
  return body.Unmarshal({buf.data(), n});
}

Result<size_t> PackMessage(MutableBytes buf, const MessageBody& body) {
  if (buf.size() < kPrefixSize) Fatal("message: PackMessage buffer shorter than 4 bytes");
  size_t n = body.Size();
  if (buf.size() - kPrefixSize < n) Fatal("message: PackMessage buffer shorter than 4 + Size()");
  LARIMO_ASSIGN_OR_RETURN(size_t encoded, body.MarshalToSizedBuffer(buf.subspan(kPrefixSize, n)));
  PutLength(buf.data(), static_cast<uint32_t>(encoded));
  return kPrefixSize + encoded;
}

}  // namespace larimo::message
