/*
 * Checks the base64 functions against fixed tables and random bytes, and the tokens against the
 * library's own HMAC. The token tests mint with HashSession and check with DeviceVerify, mostly
 * through the fixed Lookup table. Rejected tokens are made by editing decoded bytes or by minting
 * with other keys, values or ids, so that they get past the decoder to the later checks.
 */
#include "utils/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/random.h"

namespace larimo::utils {
namespace {

// The inputs cover all three remainders modulo 3. The zero bytes need an explicit length, since a
// C string would end at the first; four of them give six characters.
TEST(WebSafe64, EncodeTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"\xfb\xff", "-_8"},       // standard form "+/8="
      {"\xfb\xef\xff", "--__"},  // standard form "++//"
      {std::string("\0\0\0\0", 4), "AAAAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeWebSafe64(c.in), c.out) << c.out;
}

// The refused rows each break one rule: length, alphabet, or the place of the padding. In "YW+j"
// the values 24, 22, 62 and 35 pack into the bytes 0x61, 0x6f and 0xa3.
TEST(WebSafe64, DecodeTable) {
  struct {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"YQ", true, "a"},
      {"YQ==", true, "a"},
      {"YWI", true, "ab"},
      {"YWI=", true, "ab"},
      {"-_8", true, "\xfb\xff"},
      {"--__", true, "\xfb\xef\xff"},
      {"YWJjZ", false, ""},  // length 1 modulo 4
      {"Y", false, ""},
      {"YW$j", false, ""},
      {"YW+j", true, "a\x6f\xa3"},  // standard "+" and "/" are taken as they are
      {"YQ=a", false, ""},
      {"Y===", false, ""},
      {"YQ==YQ==", false, ""},
      {"YWJj\n", false, ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeWebSafe64(c.in);
    EXPECT_EQ(got.ok(), c.ok) << "'" << c.in << "'";
    // The value exists only on success, so a wrong `ok` is reported above without reading it.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  EXPECT_EQ(DecodeWebSafe64("YWJjZ").error().message(), "illegal base64 data at input byte 4");
}

TEST(WebSafe64, RoundTripsEveryLength) {
  // Lengths 0 to 69 pass through each remainder modulo 3 many times. The bytes differ from run to
  // run, so the failure messages print the text or the error.
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes = SecureRandomBytes(n);
    std::string text = EncodeWebSafe64(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    auto back = DecodeWebSafe64(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(RandStringRunes, LettersOnly) {
  EXPECT_EQ(RandStringRunes(0), "");
  std::string s = RandStringRunes(2000);
  ASSERT_EQ(s.size(), 2000u);
  bool lower = false, upper = false;
  for (char c : s) {
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  // Among 2000 uniform letters a missing case is practically impossible, so this shows that both
  // halves of the alphabet are drawn.
  EXPECT_TRUE(lower && upper);
  // Two equal draws of 16 letters have a chance of 1 in 52^16.
  EXPECT_NE(RandStringRunes(16), RandStringRunes(16));
}

constexpr char kKey[] = "device-hash-of-user-42";
constexpr char kValue[] = "6f1c1f8e-0000-4000-8000-user-uuid";

// User 42 is complete, 7 lacks the key and 8 lacks the value; any other id is unknown.
// DeviceVerify must refuse all but 42.
DeviceTokenKey Lookup(int64_t id) {
  if (id == 42) return {kKey, kValue};
  if (id == 7) return {"", kValue};
  if (id == 8) return {kKey, ""};
  return {};
}

TEST(DeviceToken, LayoutBeforeEncoding) {
  std::string token = HashSession("abcdefgh", "123456", kKey, kValue, "42");
  auto raw = DecodeWebSafe64(token);
  ASSERT_TRUE(raw.ok());
  unsigned char mac[32];
  unsigned int len = 0;
  std::string msg = std::string("abcdefgh") + "123456" + kValue;
  // sizeof counts the terminating zero of the array, which is not part of the key.
  HMAC(EVP_sha256(), kKey, sizeof(kKey) - 1, reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(*raw, "abcdefgh|123456|42|" + std::string(reinterpret_cast<char*>(mac), 32));
}

// The MAC is computed by our own HMAC over the digest: keys around the block size (64
// bytes), where the key is used as it is, padded or hashed first, must match the library's.
TEST(DeviceToken, MacMatchesLibraryHmacForEveryKeyLength) {
  for (size_t len : {0, 1, 32, 63, 64, 65, 200}) {
    SCOPED_TRACE(len);
    std::string key(len, '\0');
    // The step of 7 gives up to 200 distinct byte values, so a key byte that is lost or moved
    // changes the MAC. Some of them are above 127, which also exercises the conversion from signed
    // char.
    for (size_t i = 0; i < len; i++) key[i] = static_cast<char>(i * 7 + 1);
    auto raw = DecodeWebSafe64(HashSession("r", "t", key, kValue, "1"));
    ASSERT_TRUE(raw.ok());
    unsigned char mac[32];
    unsigned int n = 0;
    std::string msg = std::string("rt") + kValue;
    static const char kNone[1] = {0};
    HMAC(EVP_sha256(), len ? key.data() : kNone, static_cast<int>(len),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &n);
    EXPECT_EQ(*raw, "r|t|1|" + std::string(reinterpret_cast<char*>(mac), n));
  }
}

TEST(DeviceToken, RoundTrip) {
  for (int i = 0; i < 20; ++i) {
    // The random part varies in length from 8 to 15, which moves the separators and the base64
    // remainder.
    std::string random = RandStringRunes(8 + RandIntn(8));
    std::string token = HashSession(random, std::to_string(250000000 + i), kKey, kValue, "42");
    EXPECT_EQ(DeviceVerify(token, Lookup), kValue) << token;
  }
}

// Re-encodes a token after editing its decoded bytes.
std::string Edit(const std::string& token, const std::function<void(std::string&)>& edit) {
  // Editing beneath the encoding keeps the text valid base64, so the change meets the field, id or
  // MAC checks. The token passed in must decode, since value() is taken unchecked.
  std::string raw = DecodeWebSafe64(token).value();
  edit(raw);
  return EncodeWebSafe64(raw);
}

// The offsets follow from the parts: the random part fills bytes 0 to 9, the time part 11 to 19,
// the id 21 and 22, and the MAC starts at 24. Changing the length of a part in `good` means
// changing the indexes in the rows. The 56 bytes encode to 75 characters, so the extra "A" makes
// 76, which still decodes; the comparison of the texts then refuses it.
TEST(DeviceToken, TamperTable) {
  const std::string good = HashSession("qwertyUIOP", "250000123", kKey, kValue, "42");
  ASSERT_EQ(DeviceVerify(good, Lookup), kValue);
  struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"time part changed", Edit(good, [](std::string& r) { r[11] = '9'; })},
      {"random part changed", Edit(good, [](std::string& r) { r[0] = 'Q'; })},
      {"mac changed", Edit(good, [](std::string& r) { r.back() ^= 1; })},
      {"mac cut", Edit(good, [](std::string& r) { r.pop_back(); })},
      {"id moved to another user", Edit(good, [](std::string& r) { r.replace(21, 2, "43"); })},
      {"id not a number", Edit(good, [](std::string& r) { r.replace(21, 2, "4x"); })},
      {"id empty", Edit(good, [](std::string& r) { r.erase(21, 2); })},
      {"two separators", EncodeWebSafe64("qwertyUIOP|250000123|42")},
      {"no separator", EncodeWebSafe64("qwertyUIOP")},
      {"not base64", good.substr(0, 10) + "*" + good.substr(11)},
      {"extra character", good + "A"},
      {"key unknown", HashSession("qwertyUIOP", "250000123", kKey, kValue, "99")},
      {"key empty", HashSession("qwertyUIOP", "250000123", kKey, kValue, "7")},
      {"value empty", HashSession("qwertyUIOP", "250000123", kKey, kValue, "8")},
      {"wrong key", HashSession("qwertyUIOP", "250000123", "other", kValue, "42")},
      {"wrong value", HashSession("qwertyUIOP", "250000123", kKey, "other", "42")},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceVerify(c.token, Lookup), "") << c.name;
}

TEST(DeviceToken, LookupGetsTheParsedId) {
  // Records what the callback received. This lookup accepts any id, so a refusal below comes from
  // parsing or from the comparison.
  int64_t asked = -1;
  auto lookup = [&](int64_t id) {
    asked = id;
    return DeviceTokenKey{kKey, kValue};
  };
  EXPECT_EQ(DeviceVerify(HashSession("abcdefgh", "1", kKey, kValue, "-17"), lookup), kValue);
  EXPECT_EQ(asked, -17);
  EXPECT_EQ(DeviceVerify(HashSession("abcdefgh", "1", kKey, kValue, "+5"), lookup), kValue);
  EXPECT_EQ(asked, 5);
  // Here and in the next case the id fails to parse, so the lookup is not reached: a sign after
  // the plus, then a number beyond 64 bits.
  EXPECT_EQ(DeviceVerify(HashSession("abcdefgh", "1", kKey, kValue, "+-5"), lookup), "");
  EXPECT_EQ(
      DeviceVerify(HashSession("abcdefgh", "1", kKey, kValue, "99999999999999999999"), lookup), "");
  // The MAC may itself hold "|" bytes: only the first three split.
  std::string withBar = HashSession("a|b", "1", kKey, kValue, "3");
  // The bytes "a|b|1|3|" split into "a", "b" and id 1. The lookup succeeds, but the token minted
  // again from those fields is shorter and does not match.
  EXPECT_EQ(DeviceVerify(withBar, lookup), "") << "a '|' in the random part shifts the fields";
}

}  // namespace
}  // namespace larimo::utils
