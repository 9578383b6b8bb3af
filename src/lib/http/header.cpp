/*
 * Keeps header fields in a map under one spelling per key, and turns cookies, queries, URL text
 * and dates into their wire form and back. Header's public methods reach the map through find
 * (reads, deletion) or slot (writes that may create the key), so both must agree on the canonical
 * spelling. The URL functions share one decoder, with a flag for '+', and one set of bytes that
 * need no escape. ParseCookieHeader and ParseQuery cut pieces off the front of a view and skip bad
 * ones instead of failing as a whole. The free functions hold no mutable shared state.
 */
#include "lib/http/header.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace larimo::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the terminating NUL of its string, so without the test for 0 a NUL byte
  // would count as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Lets Header::Values return a reference for an absent key; the static vector outlives every
// caller's use of it.
const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so the output of an escape is never decoded again: "%2541" gives "%41", not
// "A".
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41"
      // has size 3 and passes.
      if (i + 2 >= s.size()) {
        return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      }
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      // For "%41" this is 4 * 16 + 1 = 65, the letter 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Indexed by tm_wday and tm_mon, which both count from 0, with Sunday first. Fixed tables keep the
// names English whatever the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before any letter changes, so a key with a non-token byte is never
  // half converted.
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is a capital only right after a hyphen: "SESSIONID" becomes "Sessionid" and
    // "x-pad" becomes "X-Pad".
    upper = c == '-';
  }
  return out;
}

namespace {

// True when CanonicalHeaderKey would give the key back unchanged.
bool IsCanonicalKey(std::string_view key) {
  bool upper = true;
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return true;  // kept as it is
    // This can answer false before a later non-token byte is seen, as for "a b". That costs only a
    // copy, since CanonicalHeaderKey then returns the key unchanged.
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

// Looking a key up copies it only when its case must change: callers mostly name keys in
// their canonical form.
Header::Map::const_iterator Header::find(std::string_view key) const {
  // The map's std::less<> compares string views directly, so a canonical key needs no temporary
  // string.
  return IsCanonicalKey(key) ? fields_.find(key) : fields_.find(CanonicalHeaderKey(key));
}

std::string Header::Get(std::string_view key) const {
  auto it = find(key);
  // SetValues can leave a key present with an empty list, on which front() would be undefined.
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  auto it = find(key);
  return it == fields_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view key) const { return find(key) != fields_.end(); }

// The returned reference points into the map and stays valid until that key is erased.
std::vector<std::string>& Header::slot(std::string_view key) {
  if (!IsCanonicalKey(key)) return fields_[CanonicalHeaderKey(key)];
  auto it = fields_.find(key);
  if (it == fields_.end()) it = fields_.emplace(std::string(key), std::vector<std::string>()).first;
  return it->second;
}

void Header::Set(std::string_view key, std::string value) {
  auto& values = slot(key);
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) { slot(key).push_back(std::move(value)); }

void Header::Del(std::string_view key) {
  if (auto it = find(key); it != fields_.end()) fields_.erase(it);
}

void Header::SetValues(std::string_view key, std::vector<std::string> values) {
  slot(key) = std::move(values);
}

std::string Cookie::String() const {
  if (name.empty()) return "";
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return "";
  }
  std::string out = name + "=";
  // Values with blanks or commas travel quoted, as browsers expect.
  bool quote = value.find_first_of(" ,") != std::string::npos;
  if (quote) out += '"';
  // A value of "a;b" goes out as "ab". Blanks and commas pass this filter, which is why they call
  // for the quotes.
  for (unsigned char c : value) {
    // Bytes a cookie value may not hold are dropped rather than sent.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') continue;
    out += static_cast<char>(c);
  }
  if (quote) out += '"';
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + FormatHTTPDate(*expires);
  if (maxAge > 0) out += fmt::format("; Max-Age={}", maxAge);
  if (maxAge < 0) out += "; Max-Age=0";
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!sameSite.empty()) out += "; SameSite=" + sameSite;
  return out;
}

std::vector<Cookie> ParseCookieHeader(std::string_view value) {
  std::vector<Cookie> out;
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view part = value.substr(0, semi);
    // Without the npos case, npos + 1 would wrap to 0 and the loop would take the same text again
    // for ever.
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    // A part without '=' becomes a cookie with an empty value. Blanks beside the '=' are not
    // trimmed, so "a =1" has the name "a " and is skipped.
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty()) continue;
    bool ok = true;
    for (unsigned char c : name) ok = ok && IsTokenChar(c);
    if (!ok) continue;
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
      val = val.substr(1, val.size() - 2);
    }
    out.push_back(Cookie{.name = std::string(name), .value = std::string(val)});
  }
  return out;
}

Values ParseQuery(std::string_view raw, Error* first_error) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Checked before decoding, so an escaped "%3B" is still accepted as data.
    if (pair.find(';') != std::string_view::npos) {
      if (first_error && !*first_error)
        *first_error = NewError("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto val =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !val) {
      // Only the first failure is kept, and an error already in *first_error on entry is not
      // overwritten.
      if (first_error && !*first_error) *first_error = !key ? key.error() : val.error();
      continue;
    }
    out[*key].push_back(*val);
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, vals] : values) {
    // A key with no values adds nothing to the text. Parsing "a=1&b=2&a=3" and encoding it again
    // gives "a=1&a=3&b=2".
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal '+' is escaped as "%2B" below, so QueryUnescape can tell it from a blank.
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // '?', '#' and '%' are not in the list and get escaped, so they cannot end the path or start
    // an escape. The test for 0 is needed as in IsTokenChar.
    if (Unreserved(c) || (c != 0 && std::strchr("$&+,/:;=@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With j at the end of the text, i becomes size + 1 and the loop stops. "/a/./b/../c/" leaves
  // the parts "a" and "c" and gives "/a/c/".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the root:
      // "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // Returning here keeps the trailing-slash step from turning "/" into "//".
  if (out.empty()) return "/";
  // A trailing slash (or a final "." / "..", which name a folder) is kept.
  bool dir = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..") || p == "." || p == "..";
  if (dir) out += '/';
  return out;
}

std::string FormatHTTPDate(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<WallTime> ParseHTTPDate(std::string_view s) {
  // strptime needs NUL-terminated text, which a string_view does not promise.
  std::string text(s);
  static const char* const kFormats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // RFC 1123
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : kFormats) {
    // Cleared for each format, since a failed attempt may have filled some of the fields.
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // The format must use up the whole text; anything left over rejects it.
    if (end == nullptr || *end != '\0') continue;
    std::time_t secs = timegm(&tm);
    // timegm returns -1 on failure, but also for 23:59:59 on 31 December 1969. Year 69, counted
    // from 1900, marks that valid case.
    if (secs == -1 && !(tm.tm_year == 69)) continue;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

}  // namespace larimo::http
