#include "conn/header.h"

#include <cstring>
#include <vector>

#include "base/random.h"
#include "conn/frame_pool.h"
#include "conn/identify.h"
#include "message/key_block.h"

namespace larimo::conn {

const Error& ErrVersionNotMatch = *new Error(NewError("version not match"));
const Error& ErrHeaderLenIllegal = *new Error(NewError("header len illegal"));
const Error& ErrDataLenIllegal = *new Error(NewError("data len illegal"));
const Error& ErrDataTooLong = *new Error(NewError("data longer than announced"));
const Error& ErrDataOwed = *new Error(NewError("announced data not written"));

namespace {

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

MessageHeaderWriter::MessageHeaderWriter(std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce,
                                         std::span<const uint8_t> seed, std::string_view salt,
                                         net::ConnPtr conn)
    : conn_(std::move(conn)), enc_(salsa20stream::NewSalsa20Stream(key, nonce, seed, salt, true)) {
  // The first 32 bytes on the wire are R ^ pad, where pad is what a fresh stream puts over
  // zeros. Redraw R until those bytes sniff as neither HTTP nor TLS at the answering port.
  uint8_t pad[kSniffBytes];
  enc_->PeekPad(pad);
  for (;;) {
    SecureRandom(ranBytes_);
    uint8_t head[kSniffBytes];
    for (size_t i = 0; i < kSniffBytes; i++) head[i] = ranBytes_[i] ^ pad[i];
    ConnIdentify kind = SniffKind(head);
    if (kind != kConnHTTP && kind != kConnTLS) break;
  }
}

Status MessageHeaderWriter::WriteMessage(const message::Message& header, int32_t dataLen) {
  const size_t l = header.Size();
  if (l == 0 || l > 65535) return ErrHeaderLenIllegal;
  if (dataLen < 0) return ErrDataLenIllegal;
  const size_t total = kHeaderFixedSize + l;
  std::vector<uint8_t> plain(total);
  std::memcpy(plain.data(), ranBytes_.data(), 32);
  plain[32] = kHeaderVersion;
  plain[33] = 0;
  PutLE16(plain.data() + 34, static_cast<uint16_t>(l));
  PutLE32(plain.data() + 36, static_cast<uint32_t>(dataLen));
  auto n = header.MarshalTo({plain.data() + kHeaderFixedSize, l});
  if (!n) return n.error();
  writeDataLen_ = dataLen;
  FrameBuffer work(total);
  enc_->XORKeyStream(work.data(), plain.data(), total);
  return conn_->Write({work.data(), total});
}

Result<size_t> MessageHeaderWriter::Write(Bytes data) {
  if (writeDataLen_ < 0) Fatal("Message not write");
  if (data.empty()) return size_t{0};
  if (writeDataLen_ == 0) return ErrEOF;
  size_t n = std::min<size_t>(data.size(), static_cast<size_t>(writeDataLen_));
  FrameBuffer work(n);
  enc_->XORKeyStream(work.data(), data.data(), n);
  if (auto st = conn_->Write({work.data(), n}); !st) return st.error();
  writeDataLen_ -= static_cast<int64_t>(n);
  if (n < data.size()) {
    return Wrapf(ErrDataTooLong, "wrote {} of {} bytes", n, data.size());
  }
  return n;
}

Status MessageHeaderWriter::Close() {
  if (writeDataLen_ > 0) {
    return Wrapf(ErrDataOwed, "{} bytes owed", writeDataLen_);
  }
  return Ok();
}

Status MessageHeaderWriter::WriteMessageData(const message::Message& header,
                                             const message::MessageBody& body) {
  auto encoded = body.Marshal();
  if (!encoded) return encoded.error();
  if (encoded->size() > static_cast<size_t>(INT32_MAX)) return ErrDataLenIllegal;
  LARIMO_RETURN_IF_ERROR(WriteMessage(header, static_cast<int32_t>(encoded->size())));
  if (encoded->empty()) return Ok();
  auto n = Write(AsBytes(*encoded));
  if (!n) return n.error();
  return Ok();
}

std::unique_ptr<MessageHeaderWriter> NewMessageHeaderWriter(std::span<const uint8_t> key,
                                                            std::span<const uint8_t> nonce,
                                                            std::span<const uint8_t> seed,
                                                            std::string_view salt,
                                                            net::ConnPtr conn) {
  return std::make_unique<MessageHeaderWriter>(key, nonce, seed, salt, std::move(conn));
}

Result<std::unique_ptr<MessageHeaderWriter>> NewMessageHeaderWriterFromBlock(
    std::string_view keyBlock, std::string_view salt, net::ConnPtr conn) {
  LARIMO_ASSIGN_OR_RETURN(message::KeyBlock kb, message::ParseKeyBlock(keyBlock));
  return NewMessageHeaderWriter(kb.key, kb.nonce, kb.seed, salt, std::move(conn));
}

MessageHeaderReader::MessageHeaderReader(std::span<const uint8_t> key,
                                         std::span<const uint8_t> nonce,
                                         std::span<const uint8_t> seed, std::string_view salt,
                                         net::ConnPtr conn)
    : conn_(std::move(conn)),
      dec_(salsa20stream::NewSalsa20Stream(key, nonce, seed, salt, false)) {}

Result<MessageHeaderReader::Header> MessageHeaderReader::ReadMessage(Duration timeout) {
  conn_->SetReadDeadline(net::DeadlineIn(timeout)).IgnoreError();
  uint8_t head[kHeaderFixedSize];
  LARIMO_RETURN_IF_ERROR(ReadFull(*conn_, head));
  uint8_t plain[kHeaderFixedSize];
  dec_->XORKeyStream(plain, head, kHeaderFixedSize);
  std::memcpy(ranBytes_.data(), plain, 32);
  if (plain[32] != kHeaderVersion || plain[33] != 0) return ErrVersionNotMatch;
  const size_t l = size_t(plain[34]) | size_t(plain[35]) << 8;
  if (l == 0) return ErrHeaderLenIllegal;
  const int32_t dataLen = static_cast<int32_t>(GetLE32(plain + 36));
  if (dataLen < 0 || dataLen > kMaxHeaderDataLen) return ErrDataLenIllegal;
  conn_->SetReadDeadline(net::DeadlineIn(timeout)).IgnoreError();
  std::vector<uint8_t> enc(l), msg(l);
  LARIMO_RETURN_IF_ERROR(ReadFull(*conn_, enc));
  dec_->XORKeyStream(msg.data(), enc.data(), l);
  Header h;
  LARIMO_RETURN_IF_ERROR(h.message.Unmarshal(msg));
  h.dataLen = dataLen;
  readDataLen_ = dataLen;
  conn_->SetReadDeadline(MonoTime{}).IgnoreError();
  return h;
}

Result<size_t> MessageHeaderReader::Read(MutableBytes buf) {
  if (readDataLen_ < 0) Fatal("small readDataLen");
  if (readDataLen_ == 0) return ErrEOF;
  size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(readDataLen_));
  if (n == 0) return size_t{0};
  FrameBuffer work(n);
  auto got = conn_->Read({work.data(), n});
  if (!got) return got.error();
  dec_->XORKeyStream(buf.data(), work.data(), *got);
  readDataLen_ -= static_cast<int64_t>(*got);
  return *got;
}

Status MessageHeaderReader::ReadData(message::MessageBody& body) {
  if (readDataLen_ < 0) Fatal("small readDataLen");
  std::vector<uint8_t> data(static_cast<size_t>(readDataLen_));
  LARIMO_RETURN_IF_ERROR(ReadFull(*this, data));
  return body.Unmarshal(data);
}

Result<std::unique_ptr<MessageHeaderReader>> NewMessageReader(std::string_view keyBlock,
                                                              std::string_view salt,
                                                              net::ConnPtr conn) {
  LARIMO_ASSIGN_OR_RETURN(message::KeyBlock kb, message::ParseKeyBlock(keyBlock));
  return std::make_unique<MessageHeaderReader>(kb.key, kb.nonce, kb.seed, salt, std::move(conn));
}

}  // namespace larimo::conn
