/*
 * Mints and checks device tokens. HashSession joins the parts in clear with an HMAC and encodes
 * the result; DeviceVerify decodes a token, finds key and value through its id part, mints the
 * token again and compares the two texts. Minting and checking thus share one path, and a change
 * to the layout or the encoding invalidates tokens already issued.
 */
#include "utils/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/error.h"
#include "base/random.h"

namespace larimo::utils {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The position of a character is its 6-bit value, the reverse of StdValue. The web-safe characters
// are swapped in afterwards.
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, so the decoder must deal with padding before it calls this.
int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// HMAC-SHA256 on a digest fetched once: the library's one-shot HMAC looks the algorithms
// up again on every call, which costs several times the hashing itself, and device tokens
// are checked on every request.
const EVP_MD* Sha256() {
  // A function-local static is initialised once even when threads arrive together. The digest is
  // kept for the life of the process.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) Fatal("sha256 unavailable");
    return m;
  }();
  return md;
}

constexpr size_t kSha256Block = 64;  // bytes
constexpr size_t kSha256Size = 32;   // bytes

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Computes H((k ^ opad) + H((k ^ ipad) + msg)), with k being the key brought to one 64-byte block.
// A failing digest call ends in Fatal, so callers have no error to handle.
std::array<unsigned char, kSha256Size> HmacSha256(std::string_view key, std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) Fatal("hmac-sha256 failed");
  // Each call initialises the shared context anew, so one allocation serves up to three digests.
  // `out` must have room for 32 bytes.
  auto digest = [&](std::initializer_list<std::string_view> parts, unsigned char* out) {
    unsigned int n = 0;
    if (EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1) Fatal("hmac-sha256 failed");
    for (std::string_view p : parts) {
      if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) Fatal("hmac-sha256 failed");
    }
    if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != kSha256Size) {
      Fatal("hmac-sha256 failed");
    }
  };
  // The zeros are the padding HMAC requires: a short key, or the 32-byte hash of a long one,
  // overwrites just the front. A key of exactly 64 bytes is used as it is.
  unsigned char k[kSha256Block] = {};
  if (key.size() > kSha256Block) {
    digest({key}, k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char ipad[kSha256Block], opad[kSha256Block];
  for (size_t i = 0; i < kSha256Block; i++) {
    ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  }
  auto view = [](const unsigned char* p, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  unsigned char inner[kSha256Size];
  digest({view(ipad, kSha256Block), msg}, inner);
  std::array<unsigned char, kSha256Size> mac;
  digest({view(opad, kSha256Block), view(inner, kSha256Size)}, mac.data());
  // A plain memset on arrays about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(k, sizeof(k));
  OPENSSL_cleanse(ipad, sizeof(ipad));
  OPENSSL_cleanse(opad, sizeof(opad));
  return mac;
}

Error CorruptInput(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

// Standard base64 with "=" padding required, as the peers' decoder reads it: trailing
// bits of the last quantum are not checked.
Result<std::string> DecodeStd64(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    uint32_t acc = 0;
    int chars = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Two characters are the least that yield a byte, so "Y===" fails at byte 1. The next two
        // checks refuse "YQ=a" at byte 3 and "YQ==YQ==" at byte 4.
        if (j < 2) return CorruptInput(i + j);
        if (j == 2 && s[i + 3] != '=') return CorruptInput(i + 3);
        if (i + 4 != s.size()) return CorruptInput(i + 4);
        break;
      }
      int v = StdValue(c);
      if (v < 0) return CorruptInput(i + j);
      // The four characters fill bits 18, 12, 6 and 0 upwards. For "YQ==", 24 << 18 | 16 << 12 has
      // 97 in its top byte, which is "a".
      acc |= static_cast<uint32_t>(v) << (18 - 6 * j);
      ++chars;
    }
    // Two characters carry one byte, three carry two and four carry three.
    out.push_back(static_cast<char>(acc >> 16));
    if (chars >= 3) out.push_back(static_cast<char>(acc >> 8));
    if (chars == 4) out.push_back(static_cast<char>(acc));
  }
  // One to three characters are left over. The error names the start of that incomplete group:
  // byte 4 for "YWJjZ".
  if (i != s.size()) return CorruptInput(i);
  return out;
}

}  // namespace

std::string RandStringRunes(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.push_back(kLetters[static_cast<size_t>(RandIntn(static_cast<int>(kLetters.size())))]);
  }
  return out;
}

std::string EncodeWebSafe64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int j = 0; j < 4; ++j) out.push_back(kStdAlphabet[(v >> (18 - 6 * j)) & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte left gives two characters and two give three, with the missing bits zero. For "a"
  // (97) these are 97 >> 2 = 24, "Y", and (97 & 3) << 4 = 16, "Q".
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    for (size_t j = 0; j < rest + 1; ++j) out.push_back(kStdAlphabet[(v >> (18 - 6 * j)) & 63]);
  }
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> DecodeWebSafe64(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores the padding DecodeStd64 insists on. Padded input already has a length divisible by 4
  // and is left alone. A remainder of 1 gets no padding, so that the decoder reports it.
  if (s.size() % 4 == 2) s += "==";
  if (s.size() % 4 == 3) s += "=";
  return DecodeStd64(s);
}

std::string HashSession(std::string_view randomPart, std::string_view timePart,
                        std::string_view macKey, std::string_view value, std::string_view idPart) {
  std::string message;
  message.reserve(randomPart.size() + timePart.size() + value.size());
  // The MAC input has no separators, unlike the token's own text below. Peers compute the same
  // bytes, so the order and the plain joining must stay.
  message.append(randomPart).append(timePart).append(value);
  const auto mac = HmacSha256(macKey, message);
  std::string raw;
  raw.reserve(randomPart.size() + timePart.size() + idPart.size() + 3 + mac.size());
  raw.append(randomPart).append("|").append(timePart).append("|").append(idPart).append("|");
  raw.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return EncodeWebSafe64(raw);
}

std::string DeviceVerify(std::string_view token, const DeviceTokenLookup& lookup) {
  auto raw = DecodeWebSafe64(token);
  if (!raw) return "";
  std::string_view rest(*raw);
  std::string_view fields[3];
  // Splits at the first three bars only, because the raw MAC bytes after them may contain a bar
  // too. The MAC is not extracted: the comparison of whole tokens covers it.
  for (auto& field : fields) {
    size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return "";
    field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
  }
  std::string_view idText = fields[2];
  // A leading "+" is a valid decimal sign for the peers' parser; from_chars does not take it.
  std::string_view digits = idText;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this test "+-5" would lose its plus and be parsed as -5.
    if (!digits.empty() && digits.front() == '-') return "";
  }
  int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Besides overflow and an empty id this refuses trailing characters: for "4x" from_chars
  // succeeds but stops at the "x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return "";

  DeviceTokenKey key = lookup(id);
  if (key.macKey.empty() || key.value.empty()) return "";
  // Built from the id's text and not from the number, so that "+5" gives back the same bytes. Only
  // the exact text HashSession writes can match: a token with "=" added decodes but has another
  // length. The lengths are compared first because CRYPTO_memcmp reads token.size() bytes from
  // both.
  std::string expected = HashSession(fields[0], fields[1], key.macKey, key.value, idText);
  // The recomputed text is compared in constant time so that a caller cannot learn the
  // MAC byte by byte from response times.
  if (expected.size() != token.size() ||
      CRYPTO_memcmp(expected.data(), token.data(), token.size()) != 0) {
    return "";
  }
  return key.value;
}

}  // namespace larimo::utils
