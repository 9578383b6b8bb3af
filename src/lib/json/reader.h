// A lenient JSON reader for request bodies and the service's replies. Only the first JSON
// value of the input is read. Members keep their document order (duplicates included), so
// record readers can apply the rules: a field is filled by the member whose key matches it
// exactly, or, when none does, by one that matches without regard to letter case; among
// several such members the later one wins. A null leaves a plain (non-nullable) field as it
// was and makes a nullable one absent. Unknown members are ignored; a missing member leaves
// a field as it was; a value of the wrong type, or a number that does not fit, is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace larimo::json {

// Nesting deeper than this is refused (bodies come from the network).
inline constexpr int kMaxDepth = 256;

struct Member;

struct Value {
  enum Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };
  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept

  bool is_null() const { return kind == kNull; }
};

// One member of an object; `first` is the key, `second` the value.
struct Member {
  std::string first;
  Value second;
};

// Parses the first JSON value of `text`; trailing bytes after it are ignored.
Result<Value> Parse(std::string_view text);

// Reads the members of one object value by key.
class ObjectReader {
 public:
  // `v` must be an object or null (null reads as an object without members).
  static Result<ObjectReader> From(const Value& v);

  // The value that fills a plain field `key`, nulls skipped; nullptr when there is none.
  const Value* Find(std::string_view key) const;
  // The value that fills a nullable field `key`; nullptr when it is missing or null, with
  // `*present` telling the two apart (a null makes the field absent).
  const Value* FindNullable(std::string_view key, bool* present) const;

  Status Text(std::string_view key, std::string* out) const;
  Status Int64(std::string_view key, int64_t* out) const;
  Status Int32(std::string_view key, int32_t* out) const;
  Status Uint64(std::string_view key, uint64_t* out) const;
  Status Bool(std::string_view key, bool* out) const;
  // Nullable members: left as they were when missing, made absent by a null.
  Status OptText(std::string_view key, std::optional<std::string>* out) const;
  Status OptBool(std::string_view key, std::optional<bool>* out) const;
  Status TextList(std::string_view key, std::optional<std::vector<std::string>>* out) const;
  // A map of text to text (objects of strings).
  Status TextMap(std::string_view key,
                 std::optional<std::vector<std::pair<std::string, std::string>>>* out) const;

 private:
  explicit ObjectReader(const Value* v) : v_(v) {}
  const Value* Pick(std::string_view key, bool skip_null) const;
  const Value* v_;
};

// Conversions shared by record readers; errors name the key.
Status ToText(const Value& v, std::string_view key, std::string* out);
Status ToInt64(const Value& v, std::string_view key, int64_t* out);
Status ToUint64(const Value& v, std::string_view key, uint64_t* out);
Status ToBool(const Value& v, std::string_view key, bool* out);

}  // namespace larimo::json
