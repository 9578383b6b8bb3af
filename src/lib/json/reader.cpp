/*
 * Turns JSON text into a tree of Value nodes, then copies chosen members of an object into typed
 * fields. Parse passes the events of nlohmann's SAX parser to Builder, which hangs each value into
 * the innermost open container. ObjectReader scans one object's members, picks the one that fills
 * a field and hands it to the matching conversion, which checks type and range. The reader keeps a
 * pointer to the object and copies nothing, so the tree must outlive it.
 */
#include "lib/json/reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace larimo::json {
namespace {

// Folds only the ASCII letters, independent of locale: "Name" equals "NAME", but bytes of
// non-ASCII letters have to be identical. The length check comes first and keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

// Builds a Value tree from SAX events without recursion.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // In these handlers true lets the parser go on, and false stops it and makes sax_parse return
  // false. A default Value already has the kind kNull.
  bool null() override { return Put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::kBool;
    x.b = v;
    return Put(std::move(x));
  }
  // The parser reports negative integers here and the others through number_unsigned, so -5
  // becomes kInt and 5 becomes kUint. The integer conversions must therefore accept both kinds.
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::kInt;
    x.i = v;
    return Put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::kUint;
    x.u = v;
    return Put(std::move(x));
  }
  // Also receives whole numbers written with a fraction or exponent, such as 5.0 or 1e3, and
  // integers too large for 64 bits. The integer conversions refuse them all.
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::kDouble;
    x.d = v;
    return Put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::kString;
    x.s = std::move(v);
    return Put(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::kObject); }
  // The key waits here until its value arrives. Place moves it into the parent before a nested
  // object can report keys of its own.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // The text is copied because the exception object belongs to the parser and need not outlive
    // this call.
    error_ = e.what();
    error_pos_ = pos;
    return false;
  }

  Value root;
  // Tells a parsed null from no value at all, since root looks the same in both cases.
  bool have_root = false;
  std::string error_;
  size_t error_pos_ = 0;
  bool too_deep = false;

 private:
  // Places the still empty container in its parent first and then stacks its address, so children
  // are built in their final place. With a limit of 256, the 257th nested container is refused
  // before anything is stored.
  bool Open(Value::Kind k) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    Value v;
    v.kind = k;
    Value* slot = Place(std::move(v));
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool Put(Value v) {
    Place(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }
  // Stores the value and returns its new address: the root when nothing is open, else the last
  // item or member of the innermost open container. Open needs that address; Put ignores it.
  Value* Place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      have_root = true;
      return &root;
    }
    Value* top = stack_.back();
    if (top->kind == Value::kArray) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.push_back(Member{std::move(pending_key_), std::move(v)});
    return &top->members.back().second;
  }
  // Pointers stay valid: a container only grows while it is the innermost open one.
  std::vector<Value*> stack_;
  std::string pending_key_;
  bool done_ = false;
};

Error TypeError(std::string_view key, const char* want) {
  return Errorf("json: cannot read \"{}\": want {}", key, want);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  Builder b;
  // strict=false: only the first value is read.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, false);
  // Tested first because a refused Open stops the parser without a parse_error event, so the
  // branch below would report an unexpected end of input instead.
  if (b.too_deep) return Errorf("json: nesting deeper than {}", kMaxDepth);
  if (!ok || !b.have_root) {
    if (!b.error_.empty()) {
      // nlohmann's texts begin with "[json.exception.parse_error.101] "; keep what follows.
      std::string_view e = b.error_;
      if (auto p = e.find("] "); p != std::string_view::npos) e = e.substr(p + 2);
      return Errorf("json: {}", e);
    }
    return NewError("json: unexpected end of input");
  }
  // root is a member of b, not a local variable, so without the explicit move the whole tree would
  // be copied.
  return std::move(b.root);
}

Result<ObjectReader> ObjectReader::From(const Value& v) {
  if (v.kind != Value::kObject && v.kind != Value::kNull) {
    return NewError("json: cannot read a non-object value into a record");
  }
  return ObjectReader(&v);
}

// The member that fills the field `key`: the last one whose key matches exactly, or, when
// none does, the last one that matches without regard to letter case. With `skip_null` a
// null member counts as absent, so it leaves an earlier value in place.
const Value* ObjectReader::Pick(std::string_view key, bool skip_null) const {
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  // The scan never stops early, because a later duplicate has to win. For {"NAME":"b","name":"a"}
  // folded is set first, then exact, and "a" is returned. For {"name":"a","name":null} the result
  // is "a" with skip_null and the null without it.
  for (const auto& [k, v] : v_->members) {
    if (skip_null && v.is_null()) continue;
    if (k == key) {
      exact = &v;
    } else if (exact == nullptr && EqualFold(k, key)) {
      folded = &v;
    }
  }
  return exact != nullptr ? exact : folded;
}

const Value* ObjectReader::Find(std::string_view key) const { return Pick(key, true); }

// Nulls take part in the choice here, so a null that wins gives nullptr with *present true, and
// callers clear the field. A missing key gives nullptr with false, and they leave it alone.
const Value* ObjectReader::FindNullable(std::string_view key, bool* present) const {
  const Value* v = Pick(key, false);
  *present = v != nullptr;
  return v != nullptr && v->is_null() ? nullptr : v;
}

Status ToText(const Value& v, std::string_view key, std::string* out) {
  if (v.kind != Value::kString) return TypeError(key, "a string");
  *out = v.s;
  return Ok();
}

Status ToInt64(const Value& v, std::string_view key, int64_t* out) {
  switch (v.kind) {
    case Value::kInt:
      *out = v.i;
      return Ok();
    case Value::kUint:
      // Compared as unsigned before the cast: 9223372036854775808 would otherwise turn into a
      // negative number.
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Errorf("json: number for \"{}\" out of range", key);
      }
      *out = static_cast<int64_t>(v.u);
      return Ok();
    case Value::kDouble:
      return Errorf("json: number for \"{}\" is not an integer", key);
    default:
      return TypeError(key, "a number");
  }
}

Status ToUint64(const Value& v, std::string_view key, uint64_t* out) {
  switch (v.kind) {
    case Value::kUint:
      *out = v.u;
      return Ok();
    case Value::kInt:
      // Without this check -1 would be stored as 18446744073709551615.
      if (v.i < 0) return Errorf("json: number for \"{}\" out of range", key);
      *out = static_cast<uint64_t>(v.i);
      return Ok();
    case Value::kDouble:
      return Errorf("json: number for \"{}\" is not an integer", key);
    default:
      return TypeError(key, "a number");
  }
}

Status ToBool(const Value& v, std::string_view key, bool* out) {
  if (v.kind != Value::kBool) return TypeError(key, "true or false");
  *out = v.b;
  return Ok();
}

// Returns Ok without touching *out when no non-null member matches, so the caller's preset value
// serves as the default. The other plain readers do the same.
Status ObjectReader::Text(std::string_view key, std::string* out) const {
  const Value* v = Find(key);
  return v ? ToText(*v, key, out) : Ok();
}

Status ObjectReader::Int64(std::string_view key, int64_t* out) const {
  const Value* v = Find(key);
  return v ? ToInt64(*v, key, out) : Ok();
}

Status ObjectReader::Int32(std::string_view key, int32_t* out) const {
  const Value* v = Find(key);
  if (!v) return Ok();
  // Converted at full width first, so that the range check sees the real number; 2147483648 cut to
  // 32 bits would look like a valid negative value.
  int64_t x = 0;
  LARIMO_RETURN_IF_ERROR(ToInt64(*v, key, &x));
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
    return Errorf("json: number for \"{}\" out of range", key);
  }
  *out = static_cast<int32_t>(x);
  return Ok();
}

Status ObjectReader::Uint64(std::string_view key, uint64_t* out) const {
  const Value* v = Find(key);
  return v ? ToUint64(*v, key, out) : Ok();
}

Status ObjectReader::Bool(std::string_view key, bool* out) const {
  const Value* v = Find(key);
  return v ? ToBool(*v, key, out) : Ok();
}

Status ObjectReader::OptText(std::string_view key, std::optional<std::string>* out) const {
  bool present = false;
  const Value* v = FindNullable(key, &present);
  if (!v) {
    if (present) out->reset();
    return Ok();
  }
  // Converted into a local and stored only on success, so a value of the wrong type leaves *out as
  // it was.
  std::string s;
  LARIMO_RETURN_IF_ERROR(ToText(*v, key, &s));
  *out = std::move(s);
  return Ok();
}

Status ObjectReader::OptBool(std::string_view key, std::optional<bool>* out) const {
  bool present = false;
  const Value* v = FindNullable(key, &present);
  if (!v) {
    if (present) out->reset();
    return Ok();
  }
  bool b = false;
  LARIMO_RETURN_IF_ERROR(ToBool(*v, key, &b));
  *out = b;
  return Ok();
}

Status ObjectReader::TextList(std::string_view key,
                              std::optional<std::vector<std::string>>* out) const {
  bool present = false;
  const Value* v = FindNullable(key, &present);
  if (!v) {
    if (present) out->reset();
    return Ok();
  }
  if (v->kind != Value::kArray) return TypeError(key, "an array");
  // Built aside, so a bad item halfway through returns an error without leaving a partial list in
  // *out.
  std::vector<std::string> list;
  list.reserve(v->items.size());
  for (const Value& item : v->items) {
    std::string s;
    if (!item.is_null()) LARIMO_RETURN_IF_ERROR(ToText(item, key, &s));
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return Ok();
}

Status ObjectReader::TextMap(
    std::string_view key,
    std::optional<std::vector<std::pair<std::string, std::string>>>* out) const {
  bool present = false;
  const Value* v = FindNullable(key, &present);
  if (!v) {
    if (present) out->reset();
    return Ok();
  }
  if (v->kind != Value::kObject) return TypeError(key, "an object");
  // Pairs keep document order and duplicates are not merged: {"k":"a","k":"b"} gives two entries.
  // A null value becomes an empty string, and errors name the field, not the inner key.
  std::vector<std::pair<std::string, std::string>> m;
  for (const auto& [k, item] : v->members) {
    std::string s;
    if (!item.is_null()) LARIMO_RETURN_IF_ERROR(ToText(item, key, &s));
    m.emplace_back(k, std::move(s));
  }
  *out = std::move(m);
  return Ok();
}

}  // namespace larimo::json
