/*
 * Computes MD5 over many equal blocks by running the same steps on sixteen of them at once, each
 * 32-bit lane of a vector holding one block's state. Md5Blocks hands whole groups of sixteen to
 * SixteenBlocks, which gathers the message words across the blocks, feeds each 64-byte piece to
 * Rounds and writes the states out as digests. Remaining blocks, unsuitable lengths and CPUs
 * without AVX-512F go to the plain hasher, with the same results. Vector functions are compiled
 * for AVX-512F one by one, so they may run only after HasVectors has said yes.
 */
#include "utils/md5_lanes.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace larimo::utils {
namespace {

#if defined(__x86_64__)

// A 512-bit vector holds 512 / 32 = 16 words, one per lane. The limit below is 2^31 / 16 = 2^27
// bytes, so the last lane starts at 15 * 2^27, which still fits the signed 32-bit offsets of the
// gather.
constexpr size_t kLanes = 16;
// Lane offsets are 32-bit: blocks up to this length take the vectors.
constexpr size_t kMaxVectorLen = (size_t{1} << 31) / kLanes;

// The constant is a truth table: for each bit position, b, c and d form the index 4b + 2c + d, and
// that bit of the constant is the result. With b = 1, c = 1, d = 0 the index is 6, and bit 6 of
// 0xCA is 1, which is c. Swapping arguments therefore needs another constant.
#define LARIMO_MD5_F(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xCA)  // b ? c : d
#define LARIMO_MD5_G(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xE4)  // d ? b : c
#define LARIMO_MD5_H(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x96)  // b ^ c ^ d
#define LARIMO_MD5_I(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x39)  // c ^ (b | ~d)
// One MD5 step in all lanes: a = b + rotl(a + f(b, c, d) + x + k, s), with additions wrapping
// modulo 2^32. f is pasted into the macro name, so it must be F, G, H or I.
#define LARIMO_MD5_STEP(f, a, b, c, d, x, k, s)                                             \
  a = _mm512_add_epi32(                                                                     \
      b, _mm512_rol_epi32(                                                                  \
             _mm512_add_epi32(_mm512_add_epi32(a, LARIMO_MD5_##f(b, c, d)),                 \
                              _mm512_add_epi32(x, _mm512_set1_epi32(static_cast<int>(k)))), \
             s))

// One 64-byte piece of each lane's message, word w of every lane in m[w].
__attribute__((target("avx512f"))) inline void Rounds(__m512i& sa, __m512i& sb, __m512i& sc,
                                                      __m512i& sd, const __m512i* m) {
  // Work on copies, as the incoming state is added back at the end. The calls rotate the roles of
  // a, b, c and d instead of moving values, so every step depends on the one before it and the
  // order is fixed.
  __m512i a = sa, b = sb, c = sc, d = sd;
  LARIMO_MD5_STEP(F, a, b, c, d, m[0], 0xd76aa478u, 7);
  LARIMO_MD5_STEP(F, d, a, b, c, m[1], 0xe8c7b756u, 12);
  LARIMO_MD5_STEP(F, c, d, a, b, m[2], 0x242070dbu, 17);
  LARIMO_MD5_STEP(F, b, c, d, a, m[3], 0xc1bdceeeu, 22);
  LARIMO_MD5_STEP(F, a, b, c, d, m[4], 0xf57c0fafu, 7);
  LARIMO_MD5_STEP(F, d, a, b, c, m[5], 0x4787c62au, 12);
  LARIMO_MD5_STEP(F, c, d, a, b, m[6], 0xa8304613u, 17);
  LARIMO_MD5_STEP(F, b, c, d, a, m[7], 0xfd469501u, 22);
  LARIMO_MD5_STEP(F, a, b, c, d, m[8], 0x698098d8u, 7);
  LARIMO_MD5_STEP(F, d, a, b, c, m[9], 0x8b44f7afu, 12);
  LARIMO_MD5_STEP(F, c, d, a, b, m[10], 0xffff5bb1u, 17);
  LARIMO_MD5_STEP(F, b, c, d, a, m[11], 0x895cd7beu, 22);
  LARIMO_MD5_STEP(F, a, b, c, d, m[12], 0x6b901122u, 7);
  LARIMO_MD5_STEP(F, d, a, b, c, m[13], 0xfd987193u, 12);
  LARIMO_MD5_STEP(F, c, d, a, b, m[14], 0xa679438eu, 17);
  LARIMO_MD5_STEP(F, b, c, d, a, m[15], 0x49b40821u, 22);
  // The second round takes the words in steps of five from word 1, modulo 16: 1, 6, 11, 0, 5 and
  // so on.
  LARIMO_MD5_STEP(G, a, b, c, d, m[1], 0xf61e2562u, 5);
  LARIMO_MD5_STEP(G, d, a, b, c, m[6], 0xc040b340u, 9);
  LARIMO_MD5_STEP(G, c, d, a, b, m[11], 0x265e5a51u, 14);
  LARIMO_MD5_STEP(G, b, c, d, a, m[0], 0xe9b6c7aau, 20);
  LARIMO_MD5_STEP(G, a, b, c, d, m[5], 0xd62f105du, 5);
  LARIMO_MD5_STEP(G, d, a, b, c, m[10], 0x02441453u, 9);
  LARIMO_MD5_STEP(G, c, d, a, b, m[15], 0xd8a1e681u, 14);
  LARIMO_MD5_STEP(G, b, c, d, a, m[4], 0xe7d3fbc8u, 20);
  LARIMO_MD5_STEP(G, a, b, c, d, m[9], 0x21e1cde6u, 5);
  LARIMO_MD5_STEP(G, d, a, b, c, m[14], 0xc33707d6u, 9);
  LARIMO_MD5_STEP(G, c, d, a, b, m[3], 0xf4d50d87u, 14);
  LARIMO_MD5_STEP(G, b, c, d, a, m[8], 0x455a14edu, 20);
  LARIMO_MD5_STEP(G, a, b, c, d, m[13], 0xa9e3e905u, 5);
  LARIMO_MD5_STEP(G, d, a, b, c, m[2], 0xfcefa3f8u, 9);
  LARIMO_MD5_STEP(G, c, d, a, b, m[7], 0x676f02d9u, 14);
  LARIMO_MD5_STEP(G, b, c, d, a, m[12], 0x8d2a4c8au, 20);
  // The third round takes them in steps of three from word 5: 5, 8, 11, 14, 1.
  LARIMO_MD5_STEP(H, a, b, c, d, m[5], 0xfffa3942u, 4);
  LARIMO_MD5_STEP(H, d, a, b, c, m[8], 0x8771f681u, 11);
  LARIMO_MD5_STEP(H, c, d, a, b, m[11], 0x6d9d6122u, 16);
  LARIMO_MD5_STEP(H, b, c, d, a, m[14], 0xfde5380cu, 23);
  LARIMO_MD5_STEP(H, a, b, c, d, m[1], 0xa4beea44u, 4);
  LARIMO_MD5_STEP(H, d, a, b, c, m[4], 0x4bdecfa9u, 11);
  LARIMO_MD5_STEP(H, c, d, a, b, m[7], 0xf6bb4b60u, 16);
  LARIMO_MD5_STEP(H, b, c, d, a, m[10], 0xbebfbc70u, 23);
  LARIMO_MD5_STEP(H, a, b, c, d, m[13], 0x289b7ec6u, 4);
  LARIMO_MD5_STEP(H, d, a, b, c, m[0], 0xeaa127fau, 11);
  LARIMO_MD5_STEP(H, c, d, a, b, m[3], 0xd4ef3085u, 16);
  LARIMO_MD5_STEP(H, b, c, d, a, m[6], 0x04881d05u, 23);
  LARIMO_MD5_STEP(H, a, b, c, d, m[9], 0xd9d4d039u, 4);
  LARIMO_MD5_STEP(H, d, a, b, c, m[12], 0xe6db99e5u, 11);
  LARIMO_MD5_STEP(H, c, d, a, b, m[15], 0x1fa27cf8u, 16);
  LARIMO_MD5_STEP(H, b, c, d, a, m[2], 0xc4ac5665u, 23);
  // The fourth round takes them in steps of seven from word 0: 0, 7, 14, 5, 12.
  LARIMO_MD5_STEP(I, a, b, c, d, m[0], 0xf4292244u, 6);
  LARIMO_MD5_STEP(I, d, a, b, c, m[7], 0x432aff97u, 10);
  LARIMO_MD5_STEP(I, c, d, a, b, m[14], 0xab9423a7u, 15);
  LARIMO_MD5_STEP(I, b, c, d, a, m[5], 0xfc93a039u, 21);
  LARIMO_MD5_STEP(I, a, b, c, d, m[12], 0x655b59c3u, 6);
  LARIMO_MD5_STEP(I, d, a, b, c, m[3], 0x8f0ccc92u, 10);
  LARIMO_MD5_STEP(I, c, d, a, b, m[10], 0xffeff47du, 15);
  LARIMO_MD5_STEP(I, b, c, d, a, m[1], 0x85845dd1u, 21);
  LARIMO_MD5_STEP(I, a, b, c, d, m[8], 0x6fa87e4fu, 6);
  LARIMO_MD5_STEP(I, d, a, b, c, m[15], 0xfe2ce6e0u, 10);
  LARIMO_MD5_STEP(I, c, d, a, b, m[6], 0xa3014314u, 15);
  LARIMO_MD5_STEP(I, b, c, d, a, m[13], 0x4e0811a1u, 21);
  LARIMO_MD5_STEP(I, a, b, c, d, m[4], 0xf7537e82u, 6);
  LARIMO_MD5_STEP(I, d, a, b, c, m[11], 0xbd3af235u, 10);
  LARIMO_MD5_STEP(I, c, d, a, b, m[2], 0x2ad7d2bbu, 15);
  LARIMO_MD5_STEP(I, b, c, d, a, m[9], 0xeb86d391u, 21);
  // Adding the state from before this piece chains the pieces together; without it the digest
  // would differ from the plain hasher's.
  sa = _mm512_add_epi32(sa, a);
  sb = _mm512_add_epi32(sb, b);
  sc = _mm512_add_epi32(sc, c);
  sd = _mm512_add_epi32(sd, d);
}

// Sixteen blocks of `len` bytes (a multiple of 64) at `data`, `len` apart.
__attribute__((target("avx512f"))) void SixteenBlocks(const uint8_t* data, size_t len,
                                                      Md5Digest* out) {
  // Byte offset of each lane's block from the first: for len 4096 they are 0, 4096, 8192, up to
  // 61440.
  const __m512i lanes =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(static_cast<int>(len)));
  // The standard MD5 starting state, the same in every lane.
  __m512i a = _mm512_set1_epi32(0x67452301);
  __m512i b = _mm512_set1_epi32(static_cast<int>(0xefcdab89u));
  __m512i c = _mm512_set1_epi32(static_cast<int>(0x98badcfeu));
  __m512i d = _mm512_set1_epi32(0x10325476);
  __m512i m[16];
  for (size_t at = 0; at < len; at += 64) {
    for (int w = 0; w < 16; ++w) {
      // Scale 1 makes the offsets count bytes. For len 4096, at 64 and w 3, lane 2 reads the four
      // bytes at data + 8192 + 76. The words are little-endian, as MD5 wants them, so no byte swap
      // is needed.
      m[w] = _mm512_i32gather_epi32(lanes, data + at + 4 * w, 1);
    }
    Rounds(a, b, c, d, m);
  }
  // The padding piece, the same for every lane: 0x80, zeros, the length in bits.
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  // The array still holds the last message words and must be cleared. Since len is a multiple of
  // 64, the padding always fills a piece of its own and never shares one with data.
  for (int w = 0; w < 16; ++w) m[w] = _mm512_setzero_si512();
  // In a little-endian word 0x80 is the first byte, directly after the message.
  m[0] = _mm512_set1_epi32(0x80);
  // The low half of the bit count goes into word 14 and the high half into word 15: 4096 bytes
  // give 32768 and 0.
  m[14] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits)));
  m[15] = _mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits >> 32)));
  Rounds(a, b, c, d, m);
  // The aligned stores below require 64-byte alignment. Rows are the state words a to d and
  // columns are lanes, so the loop collects each digest down a column.
  alignas(64) uint32_t state[4][kLanes];
  _mm512_store_si512(state[0], a);
  _mm512_store_si512(state[1], b);
  _mm512_store_si512(state[2], c);
  _mm512_store_si512(state[3], d);
  for (size_t l = 0; l < kLanes; ++l) {
    for (int r = 0; r < 4; ++r) {
      // Little-endian words, as x86 stores them.
      std::memcpy(out[l].data() + 4 * r, &state[r][l], 4);
    }
  }
}

#undef LARIMO_MD5_STEP
#undef LARIMO_MD5_F
#undef LARIMO_MD5_G
#undef LARIMO_MD5_H
#undef LARIMO_MD5_I

// Asked of the CPU once and then kept.
bool HasVectors() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
}

#endif

}  // namespace

// True says only that the CPU qualifies: blocks of 100 bytes, for example, are still hashed one by
// one.
bool Md5BlocksVectored() {
#if defined(__x86_64__)
  return HasVectors();
#else
  return false;
#endif
}

// Any message begun in `plain` is lost once a block goes to it, because Sum resets the hasher
// first.
void Md5Blocks(const uint8_t* data, size_t len, size_t count, Md5Digest* out, Md5& plain) {
  size_t i = 0;
#if defined(__x86_64__)
  // Lengths must be whole 64-byte pieces, as SixteenBlocks has no code for a partial last one.
  // With 37 blocks, groups start at 0 and 16, and blocks 32 to 36 fall through to the plain loop.
  if (len % 64 == 0 && len > 0 && len <= kMaxVectorLen && HasVectors()) {
    for (; i + kLanes <= count; i += kLanes) SixteenBlocks(data + i * len, len, out + i);
  }
#endif
  for (; i < count; ++i) out[i] = plain.Sum(data + i * len, len);
}

}  // namespace larimo::utils
