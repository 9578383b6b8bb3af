/*
 * Checks the stream cipher against models built without it: the block formula written out, and
 * RefStream, which works a byte at a time on RefBlock's keystream and OpenSSL's PBKDF2. Material
 * holds a fixed key, nonce and seed, so every stream from Make starts at the same point and
 * streams can be compared with one another. The tests cover the first blocks, calls cut at various
 * places, seeds of full length, the effect of earlier ciphertext, work in place, and the arguments
 * that stop the process.
 */
#include "lib/salsa20stream/salsa20stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace larimo::salsa20stream {
namespace {

// Salsa20/20 written out from the published definition, to check the library's keystream
// independently.
uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
// Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. Bytes 1, 2, 3, 4 give 0x04030201.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the 64 keystream bytes for one block counter. The sixteen input words form a 4 by 4
// table: constants on the diagonal, the key in words 1 to 4 and 11 to 14, the nonce in 6 and 7,
// and the counter in 8 and 9, low word first.
void RefBlock(const uint8_t key[32], const uint8_t nonce[8], uint64_t counter, uint8_t out[64]) {
  static const char sigma[] = "expand 32-byte k";
  uint32_t x[16];
  x[0] = Le32(reinterpret_cast<const uint8_t*>(sigma));
  x[5] = Le32(reinterpret_cast<const uint8_t*>(sigma) + 4);
  x[10] = Le32(reinterpret_cast<const uint8_t*>(sigma) + 8);
  x[15] = Le32(reinterpret_cast<const uint8_t*>(sigma) + 12);
  for (int i = 0; i < 4; i++) x[1 + i] = Le32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[11 + i] = Le32(key + 16 + 4 * i);
  x[6] = Le32(nonce);
  x[7] = Le32(nonce + 4);
  x[8] = uint32_t(counter);
  x[9] = uint32_t(counter >> 32);
  uint32_t z[16];
  std::memcpy(z, x, sizeof z);
  // Each step uses the word changed by the step before it, so the four lines cannot be reordered.
  auto qr = [&](int a, int b, int c, int d) {
    z[b] ^= Rotl(z[a] + z[d], 7);
    z[c] ^= Rotl(z[b] + z[a], 9);
    z[d] ^= Rotl(z[c] + z[b], 13);
    z[a] ^= Rotl(z[d] + z[c], 18);
  };
  // Ten passes of one column round and one row round make the twenty rounds.
  for (int i = 0; i < 10; i++) {
    qr(0, 4, 8, 12), qr(5, 9, 13, 1), qr(10, 14, 2, 6), qr(15, 3, 7, 11);
    qr(0, 1, 2, 3), qr(5, 6, 7, 4), qr(10, 11, 8, 9), qr(15, 12, 13, 14);
  }
  for (int i = 0; i < 16; i++) {
    // Adding the input words back is part of the definition; without it the rounds could be undone
    // from the output. Words are written low byte first, matching Le32.
    uint32_t v = z[i] + x[i];
    for (int b = 0; b < 4; b++) out[4 * i + b] = uint8_t(v >> (8 * b));
  }
}

// The salt of the seed stretch: any 16 bytes; both ends use the same.
constexpr std::string_view kSalt = "larimo.cfb.salt!";

// Fixed bytes make failures repeatable. The seed has 16 bytes, fewer than a block, so Make takes
// the path that stretches it.
struct Material {
  uint8_t key[32];
  uint8_t nonce[8];
  uint8_t seed[16];
  Material() {
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 8; i++) nonce[i] = uint8_t(0xA0 + i);
    for (int i = 0; i < 16; i++) seed[i] = uint8_t(0x30 + i);
  }
  std::unique_ptr<Salsa20Stream> Make(bool enc) const {
    return NewSalsa20Stream(key, nonce, seed, kSalt, enc);
  }
};

std::vector<uint8_t> Plain(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 31 + 7);
  return p;
}

TEST(Salsa20Stream, FirstTwoBlocksMatchTheFormula) {
  Material m;
  uint8_t k[1024];
  // Sixteen blocks of 64 bytes give the 1024 bytes of K.
  for (int b = 0; b < 16; b++) RefBlock(m.key, m.nonce, b, k + 64 * b);
  uint8_t s[1024];
  const std::string_view salt = kSalt;
  // The three 16s after the seed pointer are the seed length, the salt length and the iteration
  // count, which must equal kPbkdf2Iterations.
  ASSERT_EQ(
      PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(m.seed), 16,
                             reinterpret_cast<const unsigned char*>(salt.data()), 16, 16, 1024, s),
      1);
  auto p = Plain(2048);
  std::vector<uint8_t> c(2048);
  m.Make(true)->XORKeyStream(c.data(), p.data(), c.size());
  for (size_t i = 0; i < 1024; i++) {
    ASSERT_EQ(c[i], uint8_t(p[i] ^ k[i] ^ s[i])) << i;
    // c[i] is the ciphertext of block 0, which the line above has just checked at this index.
    ASSERT_EQ(c[1024 + i], uint8_t(p[1024 + i] ^ k[i] ^ c[i])) << i;
  }
}

TEST(Salsa20Stream, CallSplitsDoNotChangeTheStream) {
  Material m;
  auto p = Plain(3000);
  std::vector<uint8_t> whole(3000);
  m.Make(true)->XORKeyStream(whole.data(), p.data(), p.size());
  // Each split adds up to 3000. With {7, 2048, 945} the second call ends block 0 with 1017 bytes,
  // runs one whole block and leaves 7 for the next, so one call takes all three paths.
  const std::vector<std::vector<size_t>> splits = {
      {1, 1023, 1500, 476}, {1024, 1024, 952}, {3000}, {7, 2048, 945}, {0, 3000}};
  for (const auto& split : splits) {
    auto enc = m.Make(true);
    std::vector<uint8_t> got(3000);
    size_t off = 0;
    for (size_t n : split) {
      enc->XORKeyStream(got.data() + off, p.data() + off, n);
      off += n;
    }
    EXPECT_EQ(got, whole);
    // Decrypt with another split, in place.
    auto dec = m.Make(false);
    std::vector<uint8_t> back = whole;
    size_t d = 0;
    // The second piece ends block 0 with 524 bytes and begins block 1 with 500.
    for (size_t n : {size_t(500), size_t(1024), size_t(1476)}) {
      dec->XORKeyStream(back.data() + d, back.data() + d, n);
      d += n;
    }
    EXPECT_EQ(back, p);
  }
}

// A seed of 1024 bytes skips the stretch, so passing the stretched bytes themselves must give the
// stream that the short seed gives.
TEST(Salsa20Stream, FullSeedEqualsItsStretch) {
  Material m;
  uint8_t s[1024];
  const std::string_view salt = kSalt;
  ASSERT_EQ(
      PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(m.seed), 16,
                             reinterpret_cast<const unsigned char*>(salt.data()), 16, 16, 1024, s),
      1);
  auto p = Plain(2500);
  std::vector<uint8_t> a(2500), b(2500);
  m.Make(true)->XORKeyStream(a.data(), p.data(), p.size());
  NewSalsa20Stream(m.key, m.nonce, s, kSalt, true)->XORKeyStream(b.data(), p.data(), p.size());
  EXPECT_EQ(a, b);
}

TEST(Salsa20Stream, FirstBlockIndependentOfHistoryLaterBlocksNot) {
  Material m;
  auto p = Plain(2048);
  auto q = p;
  q[10] ^= 1;  // change one byte of block 0
  std::vector<uint8_t> a(2048), b(2048);
  m.Make(true)->XORKeyStream(a.data(), p.data(), p.size());
  m.Make(true)->XORKeyStream(b.data(), q.data(), q.size());
  // Within block 0 the pad does not depend on the data, so the ciphertexts differ at byte 10 and
  // nowhere else.
  for (size_t i = 0; i < 1024; i++) EXPECT_EQ(a[i] != b[i], i == 10) << i;
  // The changed ciphertext byte 10 changes pad byte 10 of block 1, though the plaintext there is
  // the same.
  EXPECT_NE(a[1024 + 10], b[1024 + 10]);
  EXPECT_EQ(Salsa20Stream::BlockSize(), 1024u);
}

// The stream one byte at a time, built from the keystream and seed stretch computed above
// rather than from the code under test.
class RefStream {
 public:
  RefStream(const Material& m, bool enc) : enc_(enc) {
    for (int b = 0; b < 16; b++) RefBlock(m.key, m.nonce, b, k_ + 64 * b);
    uint8_t s[1024];
    const std::string_view salt = kSalt;
    // EXPECT, because ASSERT returns from the function in a way a constructor does not allow.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(m.seed), 16,
                                     reinterpret_cast<const unsigned char*>(salt.data()), 16, 16,
                                     1024, s),
              1);
    for (int i = 0; i < 1024; i++) pad_[i] = k_[i] ^ s[i];
  }
  // Takes the stream's bytes strictly in order. The ciphertext is the output when enciphering and
  // the input when deciphering, so both directions build the same next pad.
  uint8_t Byte(uint8_t in) {
    uint8_t out = in ^ pad_[pos_];
    ct_[pos_++] = enc_ ? out : in;
    if (pos_ == 1024) {
      for (int i = 0; i < 1024; i++) pad_[i] = k_[i] ^ ct_[i];
      pos_ = 0;
    }
    return out;
  }

 private:
  bool enc_;
  uint8_t k_[1024], pad_[1024], ct_[1024];
  size_t pos_ = 0;
};

// Pieces of `pattern` repeated (the last one cut short) until `total` bytes are covered.
std::vector<size_t> Pieces(const std::vector<size_t>& pattern, size_t total) {
  // The pattern needs a size above zero, or `off` would never reach the total. Zero sizes are kept
  // as empty calls: {0, 13} over 20 bytes gives 0, 13, 0, 7.
  std::vector<size_t> out;
  for (size_t off = 0, i = 0; off < total; i++) {
    size_t n = std::min(pattern[i % pattern.size()], total - off);
    out.push_back(n);
    off += n;
  }
  return out;
}

TEST(Salsa20Stream, PiecesMatchAByteLoopBothWaysInPlaceOrNot) {
  constexpr size_t kTotal = 9000;  // eight block turnovers and a part
  Material m;
  // A fixed seed gives the same data and random sizes on each run.
  std::mt19937 rng(20240611);
  std::vector<uint8_t> p(kTotal);
  for (auto& b : p) b = uint8_t(rng());
  std::vector<uint8_t> c(kTotal);
  RefStream ref(m, true);
  for (size_t i = 0; i < kTotal; i++) c[i] = ref.Byte(p[i]);
  {
    // The reference must undo its own output before it serves as the measure for the real stream.
    RefStream back(m, false);
    for (size_t i = 0; i < kTotal; i++) ASSERT_EQ(back.Byte(c[i]), p[i]) << i;
  }

  // Sizes lie on and around the 8-byte word and the 1024-byte block, where the word loop, its tail
  // and the block turnover meet.
  std::vector<std::pair<std::string, std::vector<size_t>>> patterns = {
      {"whole", {kTotal}},
      {"1", {1}},
      {"3", {3}},
      {"7", {7}},
      {"8", {8}},
      {"9", {9}},
      {"1023", {1023}},
      {"1024", {1024}},
      {"1025", {1025}},
      {"2047", {2047}},
      {"0 and 13", {0, 13}},
      {"5 then to the block end", {5, 1019}},
  };
  // Small pieces of 0 to 64 bytes stay mostly inside a block; large ones of up to 2599 can cross
  // several block ends.
  for (int r = 0; r < 4; r++) {
    std::vector<size_t> small, large;
    for (int i = 0; i < 200; i++) small.push_back(rng() % 65);
    for (int i = 0; i < 20; i++) large.push_back(rng() % 2600);
    patterns.push_back({"random small " + std::to_string(r), small});
    patterns.push_back({"random large " + std::to_string(r), large});
  }

  for (const auto& [name, pattern] : patterns) {
    SCOPED_TRACE(name);
    const std::vector<size_t> pieces = Pieces(pattern, kTotal);
    for (bool enc : {true, false}) {
      const std::vector<uint8_t>& in = enc ? p : c;
      const std::vector<uint8_t>& want = enc ? c : p;
      // Each piece in buffers of its own exact size, so a read or write past it shows.
      {
        SCOPED_TRACE(enc ? "enciphering apart" : "deciphering apart");
        auto s = m.Make(enc);
        std::vector<uint8_t> got;
        for (size_t n : pieces) {
          size_t off = got.size();
          std::vector<uint8_t> src(in.begin() + off, in.begin() + off + n), dst(n);
          if (enc && n > 0) {
            // The pad ahead within the block is the one the piece is about to use.
            std::vector<uint8_t> pad(std::min(n, kBlockSize - off % kBlockSize));
            // Peeking past the block would stop the process, hence the cut: at offset 1000 with n
            // = 100 the pad holds 24 bytes.
            s->PeekPad(pad);
            for (size_t i = 0; i < pad.size(); i++)
              ASSERT_EQ(pad[i], uint8_t(p[off + i] ^ c[off + i])) << off + i;
          }
          // Also shows that peeking did not move the stream, since the output must still match.
          s->XORKeyStream(dst.data(), src.data(), n);
          got.insert(got.end(), dst.begin(), dst.end());
        }
        ASSERT_EQ(got, want);
      }
      {
        SCOPED_TRACE(enc ? "enciphering in place" : "deciphering in place");
        auto s = m.Make(enc);
        // A copy, because `in` refers to p or c, which later rounds compare against.
        std::vector<uint8_t> buf = in;
        size_t off = 0;
        for (size_t n : pieces) {
          s->XORKeyStream(buf.data() + off, buf.data() + off, n);
          off += n;
        }
        ASSERT_EQ(buf, want);
      }
    }
  }
}

// Each statement runs in a child process that must die with the given text. The sizes miss the
// limits by one: 31 key bytes, then 1025 seed bytes.
TEST(Salsa20StreamDeathTest, ShortKeyIsAProgrammingError) {
  uint8_t key[31] = {}, nonce[8] = {}, seed[16] = {};
  EXPECT_DEATH(NewSalsa20Stream(key, nonce, seed, kSalt, true), "key shorter than 32 bytes");
  uint8_t key32[32] = {}, big[1025] = {};
  EXPECT_DEATH(NewSalsa20Stream(key32, nonce, big, kSalt, true), "seed longer than 1024 bytes");
}

}  // namespace
}  // namespace larimo::salsa20stream
