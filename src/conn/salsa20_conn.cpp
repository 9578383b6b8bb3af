#include "conn/salsa20_conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/random.h"
#include "conn/frame_pool.h"
#include "lib/salsa20stream/salsa20stream.h"
#include "message/key_block.h"

namespace larimo::conn {

namespace {

using salsa20stream::Salsa20Stream;

class Salsa20Conn final : public net::WrappedConn {
 public:
  using WrappedConn::Write;
  Salsa20Conn(net::ConnPtr conn, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
              std::span<const uint8_t> seed, std::string_view salt, std::span<const uint8_t> random)
      : WrappedConn(std::move(conn)),
        enc_(salsa20stream::NewSalsa20Stream(key, nonce, seed, salt, true)),
        dec_(salsa20stream::NewSalsa20Stream(key, nonce, seed, salt, false)) {
    if (random.empty()) {
      first_write_ = first_read_ = true;
      return;
    }
    // Step both streams over the header's random bytes: the peer's encrypting stream, made
    // from the same material, turned them into the same ciphertext that ours produces.
    uint8_t r[kRandomPrefixSize] = {};
    uint8_t c[kRandomPrefixSize];
    uint8_t discard[kRandomPrefixSize];
    std::memcpy(r, random.data(), std::min(random.size(), kRandomPrefixSize));
    enc_->XORKeyStream(c, r, kRandomPrefixSize);
    dec_->XORKeyStream(discard, c, kRandomPrefixSize);
  }

  Result<size_t> Read(MutableBytes buf) override {
    if (buf.empty()) Fatal("Read empty bytes");
    {
      std::unique_lock<std::mutex> lock(read_mu_);
      if (first_read_) {
        first_read_ = false;
        return ReadFirst(buf);
      }
    }
    // Deciphered where it lands: the stream takes its next pad from the ciphertext before
    // overwriting it, and a separate buffer would only cost one more pass over the bytes.
    auto n = inner_->Read(buf);
    if (!n) return n.error();
    dec_->XORKeyStream(buf.data(), buf.data(), *n);
    return *n;
  }

  Status Write(Bytes data) override {
    if (data.empty()) Fatal("Write empty bytes");
    // Enciphering and writing are one step under the write lock: the keystream position a
    // call takes must reach the wire in the same order, or two writers garble each other.
    std::lock_guard<std::mutex> lock(write_mu_);
    if (first_write_) {
      first_write_ = false;
      FrameBuffer work(kRandomPrefixSize + data.size());
      uint8_t r[kRandomPrefixSize];
      SecureRandom(r);
      enc_->XORKeyStream(work.data(), r, kRandomPrefixSize);
      enc_->XORKeyStream(work.data() + kRandomPrefixSize, data.data(), data.size());
      return inner_->Write({work.data(), kRandomPrefixSize + data.size()});
    }
    FrameBuffer work(data.size());
    enc_->XORKeyStream(work.data(), data.data(), data.size());
    return inner_->Write({work.data(), data.size()});
  }

 private:
  // Reads until more than the 32-byte prefix has come, taking at most what the caller's
  // buffer can hold after it, so the count returned never exceeds the buffer.
  Result<size_t> ReadFirst(MutableBytes buf) {
    const size_t cap = buf.size() + kRandomPrefixSize;
    FrameBuffer work(cap);
    size_t got = 0;
    while (got <= kRandomPrefixSize) {
      auto n = inner_->Read({work.data() + got, cap - got});
      if (!n) {
        if (Is(n.error(), ErrEOF) && got > 0) return ErrUnexpectedEOF;
        return n.error();
      }
      got += *n;
    }
    uint8_t discard[kRandomPrefixSize];
    dec_->XORKeyStream(discard, work.data(), kRandomPrefixSize);
    size_t n = got - kRandomPrefixSize;
    dec_->XORKeyStream(buf.data(), work.data() + kRandomPrefixSize, n);
    return n;
  }

  std::unique_ptr<Salsa20Stream> enc_;
  std::unique_ptr<Salsa20Stream> dec_;
  std::mutex read_mu_;
  std::mutex write_mu_;  // held across a write: Close of the inner connection wakes it
  bool first_read_ = false;
  bool first_write_ = false;
};

}  // namespace

net::ConnPtr NewSalsa20Conn(net::ConnPtr conn, std::span<const uint8_t> key,
                            std::span<const uint8_t> nonce, std::span<const uint8_t> seed,
                            std::string_view salt, std::span<const uint8_t> random) {
  return std::make_shared<Salsa20Conn>(std::move(conn), key, nonce, seed, salt, random);
}

Result<net::ConnPtr> NewSalsa20ConnFromBlock(net::ConnPtr conn, std::string_view block,
                                             std::string_view salt,
                                             std::span<const uint8_t> random) {
  LARIMO_ASSIGN_OR_RETURN(message::KeyBlock kb, message::ParseKeyBlock(block));
  return NewSalsa20Conn(std::move(conn), kb.key, kb.nonce, kb.seed, salt, random);
}

}  // namespace larimo::conn
