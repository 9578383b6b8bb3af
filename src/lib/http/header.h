// HTTP header fields and URL pieces: multi-valued headers under canonical keys, cookies,
// query values, percent-encoding and HTTP dates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace larimo::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper
// case, the rest lower case. Keys holding a byte that is not a token character are kept
// as they are.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields. Keys are matched without regard to case (stored canonical); a key may
// hold several values, kept in the order they were added. Iteration is by key order.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value, or "" when the key is absent.
  std::string Get(std::string_view key) const;
  // Every value of the key (empty when absent).
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // Replaces every value of the key (an empty list keeps the key present with no value).
  void SetValues(std::string_view key, std::vector<std::string> values);

  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  Map::const_iterator find(std::string_view key) const;
  // The values of the key, made empty when the key is new.
  std::vector<std::string>& slot(std::string_view key);

  Map fields_;
};

// A cookie as sent in Set-Cookie. Zero/empty members are left out of the text.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<WallTime> expires;
  int maxAge = 0;  // seconds; 0: no Max-Age; negative: "Max-Age=0" (delete now)
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Lax", "Strict", "None" or empty

  // The Set-Cookie value; "" when the name is not a valid token.
  std::string String() const;
};

// Cookies of a Cookie request header value ("a=1; b=2"); malformed pairs are skipped.
std::vector<Cookie> ParseCookieHeader(std::string_view value);

// Query values: each key with its values in the order they came.
using Values = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=2&a=3" ('+' is a blank). Pairs that do not decode are skipped; the first
// such failure is returned beside the values that did decode.
Values ParseQuery(std::string_view raw, Error* first_error = nullptr);
// Keys sorted, keys and values query-escaped.
std::string EncodeQuery(const Values& values);

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a text for use as a URL path ('/' is kept).
std::string PathEscape(std::string_view s);
// Decodes %XX escapes ('+' stays '+'); a bad escape is an error.
Result<std::string> PathUnescape(std::string_view s);

// Lexical clean of a URL path: always rooted, "." and ".." resolved, repeated slashes
// collapsed, a trailing slash kept.
std::string CleanPath(std::string_view p);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(WallTime t);
// Reads the RFC 1123 form (also RFC 850 and asctime forms); empty when unreadable.
std::optional<WallTime> ParseHTTPDate(std::string_view s);

}  // namespace larimo::http
