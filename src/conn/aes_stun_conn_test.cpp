#include "conn/aes_stun_conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "base/net/udp.h"

namespace larimo::conn {
namespace {

const std::string kKey = "0123456789abcdef";
const std::string kIV(16, '\x07');

// CFB-128 written out from its definition over single-block AES (ECB), to check the
// library's CFB independently.
std::vector<uint8_t> RefCfbEncrypt(const std::vector<uint8_t>& p) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(kKey.data()),
                     nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t feedback[16];
  std::memcpy(feedback, kIV.data(), 16);
  std::vector<uint8_t> c(p.size());
  for (size_t off = 0; off < p.size(); off += 16) {
    uint8_t ks[16];
    int len = 0;
    EVP_EncryptUpdate(ctx, ks, &len, feedback, 16);
    size_t n = std::min<size_t>(16, p.size() - off);
    for (size_t i = 0; i < n; i++) c[off + i] = p[off + i] ^ ks[i];
    if (n == 16) std::memcpy(feedback, c.data() + off, 16);
  }
  EVP_CIPHER_CTX_free(ctx);
  return c;
}

struct Rig {
  std::shared_ptr<net::UdpConn> raw_a, raw_b;
  net::PacketConnPtr a, b;
  Rig() {
    raw_a = *net::ListenUDP("127.0.0.1:0");
    raw_b = *net::ListenUDP("127.0.0.1:0");
    a = NewAESStunConnWithKey(raw_a, kKey, kIV);
    b = NewAESStunConnWithKey(raw_b, kKey, kIV);
    raw_b->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
    b->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
  }
};

TEST(AESStunConn, WireFormatAndIndependentCfbCheck) {
  Rig r;
  std::vector<uint8_t> payload(17);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 9 + 1);
  ASSERT_TRUE(r.a->WriteTo(payload, r.raw_b->LocalAddr()).ok());
  uint8_t wire[4096];
  auto got = r.raw_b->ReadFrom(wire);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->first, 8u + 17u);
  EXPECT_EQ(wire[0], 0x01);
  EXPECT_EQ(std::vector<uint8_t>(wire + 4, wire + 8),
            (std::vector<uint8_t>{0x21, 0x12, 0xA4, 0x42}));
  EXPECT_EQ(std::vector<uint8_t>(wire + 8, wire + 25), RefCfbEncrypt(payload));
}

TEST(AESStunConn, RoundTripAndSizeBoundary) {
  Rig r;
  std::vector<uint8_t> max(kStunPayloadMax, 0x5a);
  ASSERT_TRUE(r.a->WriteTo(max, r.raw_b->LocalAddr()).ok());
  std::vector<uint8_t> out(4096);
  auto got = r.b->ReadFrom(out);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, kStunPayloadMax);
  EXPECT_TRUE(std::equal(max.begin(), max.end(), out.begin()));
  std::vector<uint8_t> over(kStunPayloadMax + 1);
  Status st = r.a->WriteTo(over, r.raw_b->LocalAddr());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "buffer overflow");
}

TEST(AESStunConn, ShortDatagramsAndSmallBuffers) {
  Rig r;
  // 0 to 7 bytes read as an empty payload from the sender.
  for (size_t n : {0, 3, 7}) {
    std::vector<uint8_t> d(n, 1);
    ASSERT_TRUE(r.raw_a->WriteTo(d, r.raw_b->LocalAddr()).ok());
    uint8_t out[16];
    auto got = r.b->ReadFrom(out);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, 0u);
    EXPECT_EQ(got->second, r.raw_a->LocalAddr());
  }
  // A payload larger than the buffer is refused, not cut past the buffer.
  std::vector<uint8_t> big(2000, 2);
  ASSERT_TRUE(r.a->WriteTo(big, r.raw_b->LocalAddr()).ok());
  uint8_t small[1024];
  EXPECT_TRUE(Is(r.b->ReadFrom(small).error(), ErrShortBuffer));
}

TEST(AESStunConn, EqualPayloadsDifferOnlyInRandomBytes) {
  Rig r;
  std::vector<uint8_t> p(40, 9);
  uint8_t w1[4096], w2[4096];
  ASSERT_TRUE(r.a->WriteTo(p, r.raw_b->LocalAddr()).ok());
  ASSERT_TRUE(r.raw_b->ReadFrom(w1).ok());
  ASSERT_TRUE(r.a->WriteTo(p, r.raw_b->LocalAddr()).ok());
  ASSERT_TRUE(r.raw_b->ReadFrom(w2).ok());
  EXPECT_EQ(std::memcmp(w1 + 4, w2 + 4, 44), 0);
  EXPECT_EQ(w1[0], w2[0]);
}

}  // namespace
}  // namespace larimo::conn
