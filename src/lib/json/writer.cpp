/*
 * Appends keys, integers and escaped texts to the caller's string. Keys and integers first go
 * through Value(), which places any comma; Key then sets a flag so that the value after it gets
 * none. AppendQuoted does the escaping for keys and texts, copying unchanged bytes in runs.
 */
#include "lib/json/writer.h"

#include <array>
#include <charconv>
#include <cstring>

namespace larimo::json {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so they match
  // no branch and end at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    return (i + 1 < n && (p[i + 1] & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = p[i + 1], c2 = p[i + 2];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = p[i + 1], c2 = p[i + 2], c3 = p[i + 3];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    // F0 followed by less than 90 is overlong, and F4 followed by 90 or more lies beyond U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The bytes written as they are: printable ASCII but for the quote, the backslash and the
// characters that HTML gives a meaning.
constexpr std::array<bool, 256> kPlain = [] {
  // Control characters and bytes from 0x80 up stay false, so they reach the slower checks in
  // AppendQuoted.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void Writer::Key(std::string_view k) {
  Value();
  AppendQuoted(out_, k);
  out_->push_back(':');
  after_key_ = true;
}

void Writer::Int(int64_t v) {
  Value();
  // The longest results, such as -9223372036854775808, take 20 characters. to_chars writes no
  // terminator, so r.ptr marks the end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::AppendQuoted(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && kPlain[p[i]]) i++;
  if (i == n) {
    // Nothing to escape, as for nearly every key and value: the text between its quotes in
    // one copy.
    const size_t at = out->size();
    out->resize(at + n + 2);
    char* d = out->data() + at;
    d[0] = '"';
    std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    return;
  }
  out->push_back('"');
  // Bytes from start up to i are accepted but not yet copied. Each replacement must first append
  // them and then move start past the replaced input.
  size_t start = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (kPlain[c]) {
      i++;
      continue;
    }
    if (c < 0x80) {
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    size_t len = Utf8Len(s, i);
    if (len == 0) {
      out->append(s.data() + start, i - start);
      out->append("\xEF\xBF\xBD");
      // Skips one byte only, so valid text right after a broken lead byte is kept.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      out->append(s.data() + start, i - start);
      out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // A valid sequence just joins the pending run.
    i += len;
  }
  out->append(s.data() + start, n - start);
  out->push_back('"');
}

}  // namespace larimo::json
