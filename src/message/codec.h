// The shared encoder, decoder and text printer behind every record of this module. Internal:
// only the record sources include it.
//
// Each record describes its fields once, in a `Schema<Rec>` specialisation: a tuple of
// (number, member, record name, schema name) in ascending field number. The templates below
// expand that table at compile time, so the per-field code is inlined and nothing is
// dispatched per byte. The field's C++ type selects its wire form:
//   uint32_t, int32_t, enums, uint64_t, int64_t, bool   varint, left out when zero
//   std::string                                         length-delimited, left out when empty
//   std::optional<R>                                    embedded record, written when present
//   std::vector<R>                                      one embedded record per element
//   std::map<std::string, std::string>                  map entries, both entry fields always
//   std::map<std::string, std::optional<R>>             map entries, value when present
//
// Decoding follows the peers' 32-bit decoder bit for bit: lengths are the low 32 bits of their
// varint taken as signed, 32-bit fields keep the low 32 bits, and every error text is theirs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#ifndef LARIMO_MESSAGE_NO_JSON
#include "message/json_codec.h"
#endif

namespace larimo::message::internal {

inline constexpr uint32_t kWireVarint = 0;
inline constexpr uint32_t kWireFixed64 = 1;
inline constexpr uint32_t kWireBytes = 2;
inline constexpr uint32_t kWireStartGroup = 3;
inline constexpr uint32_t kWireEndGroup = 4;
inline constexpr uint32_t kWireFixed32 = 5;

// The pair of error values that each schema file has (same texts in every file).
// The decoders' sentinels are objects, not the references other sentinels are: a schema
// takes their addresses at compile time.
struct FileErrors {
  const Error* invalid_length;  // "proto: negative length found during unmarshaling"
  const Error* int_overflow;    // "proto: integer overflow"
};

// What the text form shows of a text that may carry a secret: `key` is the map key of the
// value (empty for a plain field). Returns the text to print in its place.
using TextRedactor = std::string (*)(std::string_view key, std::string_view value);

template <typename Rec, typename T>
struct FieldDef {
  int32_t number;
  T Rec::*member;
  std::string_view name;       // record field name, used in decoding errors
  std::string_view text_name;  // schema name, used in the text form
  bool secret;                 // a key or credential: never shown in the text form
  TextRedactor redact;         // texts (or map values) that may hold one: shown through it
};

template <typename Rec, typename T>
constexpr FieldDef<Rec, T> Field(int32_t number, T Rec::*member, std::string_view name,
                                 std::string_view text_name) {
  return {number, member, name, text_name, false, nullptr};
}
template <typename Rec, typename T>
constexpr FieldDef<Rec, T> SecretField(int32_t number, T Rec::*member, std::string_view name,
                                       std::string_view text_name) {
  return {number, member, name, text_name, true, nullptr};
}
template <typename Rec, typename T>
constexpr FieldDef<Rec, T> RedactedField(int32_t number, T Rec::*member, std::string_view name,
                                         std::string_view text_name, TextRedactor redact) {
  return {number, member, name, text_name, false, redact};
}

// Specialised per record: kName (its name in error texts), kErrors, kFields.
template <typename Rec>
struct Schema;

// ---- type classes -------------------------------------------------------------------------

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

template <typename T>
constexpr bool kIsScalar = std::is_integral_v<T> || std::is_enum_v<T>;

template <typename T>
constexpr uint32_t WireTypeOf() {
  return kIsScalar<T> ? kWireVarint : kWireBytes;
}

// The varint a scalar is written as: signed values are widened with their sign.
template <typename T>
constexpr uint64_t ToVarint(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

// The value a decoded varint gives: 32-bit fields keep the low 32 bits.
template <typename T>
constexpr T FromVarint(uint64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<uint32_t>(v) != 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  } else {
    return static_cast<T>(v);
  }
}

// ---- varints ------------------------------------------------------------------------------

constexpr size_t VarintSize(uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

constexpr uint32_t Key(int32_t number, uint32_t wire) {
  return (static_cast<uint32_t>(number) << 3) | wire;
}

enum class VarintStatus : uint8_t { kOk, kEOF, kOverflow };

// Reads a varint at d[i..l) the way the peers do: at most ten bytes, bits past 64 dropped,
// an eleventh byte an overflow, a cut-off varint an EOF (overflow is checked first).
inline VarintStatus ReadVarint(const uint8_t* d, size_t l, size_t& i, uint64_t& out) {
  if (i < l && d[i] < 0x80) {
    out = d[i++];
    return VarintStatus::kOk;
  }
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return VarintStatus::kOverflow;
    if (i >= l) return VarintStatus::kEOF;
    uint8_t b = d[i++];
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = x;
  return VarintStatus::kOk;
}

inline Error VarintError(VarintStatus s, const FileErrors& fe) {
  return s == VarintStatus::kEOF ? ErrUnexpectedEOF : *fe.int_overflow;
}

// Fills a buffer from its end towards its start, so that a record's length is known once its
// bytes are written.
class BackWriter {
 public:
  BackWriter(uint8_t* begin, uint8_t* end) : begin_(begin), p_(end) {}

  uint8_t* pos() const { return p_; }

  void PutBytes(const void* data, size_t n) {
    Need(n);
    p_ -= n;
    if (n) std::memcpy(p_, data, n);
  }
  void PutByte(uint8_t b) {
    Need(1);
    *--p_ = b;
  }
  void PutVarint(uint64_t v) {
    if (v < 0x80) return PutByte(static_cast<uint8_t>(v));
    size_t n = VarintSize(v);
    Need(n);
    p_ -= n;
    uint8_t* q = p_;
    while (v >= 0x80) {
      *q++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *q = static_cast<uint8_t>(v);
  }

 private:
  void Need(size_t n) {
    if (static_cast<size_t>(p_ - begin_) < n) Fatal("message: encoding buffer smaller than Size()");
  }
  uint8_t* begin_;
  uint8_t* p_;
};

// ---- skipping unknown fields ----------------------------------------------------------------

// Returns the length of the field that starts at d[0] (key included), which may run past `l`
// (the caller checks). Groups are walked with a depth counter, never by recursion, so nesting
// depth costs no stack.
inline Result<int64_t> SkipField(const uint8_t* d, size_t l, const FileErrors& fe) {
  size_t i = 0;
  int64_t depth = 0;
  for (;;) {
    uint64_t key;
    if (auto s = ReadVarint(d, l, i, key); s != VarintStatus::kOk) return VarintError(s, fe);
    uint32_t wire = static_cast<uint32_t>(key & 7);
    int64_t pos = static_cast<int64_t>(i);
    switch (wire) {
      case kWireVarint: {
        uint64_t ignored;
        if (auto s = ReadVarint(d, l, i, ignored); s != VarintStatus::kOk) {
          return VarintError(s, fe);
        }
        pos = static_cast<int64_t>(i);
        break;
      }
      case kWireFixed64:
        pos += 8;
        break;
      case kWireBytes: {
        uint64_t raw;
        if (auto s = ReadVarint(d, l, i, raw); s != VarintStatus::kOk) return VarintError(s, fe);
        int32_t length = static_cast<int32_t>(static_cast<uint32_t>(raw));
        if (length < 0) return *fe.invalid_length;
        pos = static_cast<int64_t>(i) + length;
        break;
      }
      case kWireStartGroup:
        ++depth;
        break;
      case kWireEndGroup:
        if (depth > 0) --depth;
        break;
      case kWireFixed32:
        pos += 4;
        break;
      default:
        return Errorf("proto: illegal wireType {}", wire);
    }
    if (depth == 0) return pos;
    // Inside a group: go on with the next field; one that ran past the end fails on its key.
    if (pos > static_cast<int64_t>(l)) return ErrUnexpectedEOF;
    i = static_cast<size_t>(pos);
  }
}

// ---- size ---------------------------------------------------------------------------------

template <typename Rec>
size_t SizeOf(const Rec& m);

template <typename T>
size_t ValueSize(const T& v, size_t key_size) {
  if constexpr (kIsScalar<T>) {
    return ToVarint(v) != 0 ? key_size + VarintSize(ToVarint(v)) : 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty() ? 0 : key_size + VarintSize(v.size()) + v.size();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return 0;
    size_t n = SizeOf(*v);
    return key_size + VarintSize(n) + n;
  } else if constexpr (IsVector<T>::value) {
    size_t total = 0;
    for (const auto& e : v) {
      size_t n = SizeOf(e);
      total += key_size + VarintSize(n) + n;
    }
    return total;
  } else {
    static_assert(IsMap<T>::value);
    size_t total = 0;
    for (const auto& [k, val] : v) {
      size_t n = 1 + VarintSize(k.size()) + k.size();
      if constexpr (std::is_same_v<typename T::mapped_type, std::string>) {
        n += 1 + VarintSize(val.size()) + val.size();
      } else if (val) {
        size_t vn = SizeOf(*val);
        n += 1 + VarintSize(vn) + vn;
      }
      total += key_size + VarintSize(n) + n;
    }
    return total;
  }
}

template <typename Rec>
size_t SizeOf(const Rec& m) {
  size_t n = m.XXX_unrecognized.size();
  std::apply(
      [&](const auto&... f) {
        ((n += ValueSize(m.*(f.member), VarintSize(Key(f.number, 0)))), ...);
      },
      Schema<Rec>::kFields);
  return n;
}

// ---- encoding -----------------------------------------------------------------------------

template <typename Rec>
void EncodeBack(const Rec& m, BackWriter& w);

template <typename T>
void EncodeValue(const T& v, uint32_t key, BackWriter& w) {
  if constexpr (kIsScalar<T>) {
    uint64_t x = ToVarint(v);
    if (x == 0) return;
    w.PutVarint(x);
    w.PutVarint(key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.empty()) return;
    w.PutBytes(v.data(), v.size());
    w.PutVarint(v.size());
    w.PutVarint(key);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return;
    uint8_t* end = w.pos();
    EncodeBack(*v, w);
    w.PutVarint(static_cast<uint64_t>(end - w.pos()));
    w.PutVarint(key);
  } else if constexpr (IsVector<T>::value) {
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      uint8_t* end = w.pos();
      EncodeBack(*it, w);
      w.PutVarint(static_cast<uint64_t>(end - w.pos()));
      w.PutVarint(key);
    }
  } else {
    static_assert(IsMap<T>::value);
    // Back to front, so that the entries stand in the map's order on the wire.
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      uint8_t* end = w.pos();
      const auto& val = it->second;
      if constexpr (std::is_same_v<typename T::mapped_type, std::string>) {
        w.PutBytes(val.data(), val.size());
        w.PutVarint(val.size());
        w.PutByte(0x12);
      } else if (val) {
        uint8_t* vend = w.pos();
        EncodeBack(*val, w);
        w.PutVarint(static_cast<uint64_t>(vend - w.pos()));
        w.PutByte(0x12);
      }
      w.PutBytes(it->first.data(), it->first.size());
      w.PutVarint(it->first.size());
      w.PutByte(0x0A);
      w.PutVarint(static_cast<uint64_t>(end - w.pos()));
      w.PutVarint(key);
    }
  }
}

template <typename Tuple, typename Fn, size_t... I>
void ForEachReversed(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  constexpr size_t kN = sizeof...(I);
  (fn(std::get<kN - 1 - I>(t)), ...);
}

template <typename Rec>
void EncodeBack(const Rec& m, BackWriter& w) {
  w.PutBytes(m.XXX_unrecognized.data(), m.XXX_unrecognized.size());
  constexpr auto& fields = Schema<Rec>::kFields;
  ForEachReversed(
      fields,
      [&](const auto& f) {
        using T = std::remove_cvref_t<decltype(m.*(f.member))>;
        EncodeValue(m.*(f.member), Key(f.number, WireTypeOf<T>()), w);
      },
      std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>>());
}

template <typename Rec>
Result<size_t> EncodeTo(const Rec& m, MutableBytes buf) {
  BackWriter w(buf.data(), buf.data() + buf.size());
  EncodeBack(m, w);
  return static_cast<size_t>(buf.data() + buf.size() - w.pos());
}

// ---- decoding -----------------------------------------------------------------------------

template <typename Rec>
Status Decode(Rec& m, const uint8_t* d, size_t l);

// Reads a length prefix at d[i] and checks it the way the peers do; on success `end` is the
// position after the delimited bytes.
inline Status ReadLength(const uint8_t* d, size_t l, size_t& i, size_t& end, const FileErrors& fe) {
  uint64_t raw;
  if (auto s = ReadVarint(d, l, i, raw); s != VarintStatus::kOk) return VarintError(s, fe);
  int32_t n = static_cast<int32_t>(static_cast<uint32_t>(raw));
  if (n < 0) return *fe.invalid_length;
  int64_t post = static_cast<int64_t>(i) + n;
  if (post > INT32_MAX) return *fe.invalid_length;
  if (static_cast<uint64_t>(post) > l) return ErrUnexpectedEOF;
  end = static_cast<size_t>(post);
  return Ok();
}

template <typename Map>
Status DecodeMapEntry(Map& map, const uint8_t* d, size_t l, size_t& i, const FileErrors& fe) {
  size_t post = 0;
  LARIMO_RETURN_IF_ERROR(ReadLength(d, l, i, post, fe));
  std::string key;
  typename Map::mapped_type value{};
  // Reads inside the entry are bounded by the whole input, as the peers do; decoding goes on
  // at the entry's own end whatever the entry's fields claimed.
  while (i < post) {
    size_t pre = i;
    uint64_t tag;
    if (auto s = ReadVarint(d, l, i, tag); s != VarintStatus::kOk) return VarintError(s, fe);
    int32_t field = static_cast<int32_t>(tag >> 3);
    if (field == 1 || field == 2) {
      size_t end = 0;
      LARIMO_RETURN_IF_ERROR(ReadLength(d, l, i, end, fe));
      if (field == 1) {
        key.assign(reinterpret_cast<const char*>(d + i), end - i);
      } else if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
        value.assign(reinterpret_cast<const char*>(d + i), end - i);
      } else {
        value.emplace();
        LARIMO_RETURN_IF_ERROR(Decode(*value, d + i, end - i));
      }
      i = end;
    } else {
      i = pre;
      LARIMO_ASSIGN_OR_RETURN(int64_t skipped, SkipField(d + i, l - i, fe));
      int64_t next = static_cast<int64_t>(i) + skipped;
      if (next > INT32_MAX) return *fe.invalid_length;
      if (next > static_cast<int64_t>(post)) return ErrUnexpectedEOF;
      i = static_cast<size_t>(next);
    }
  }
  // Entries usually come in key order (ours and libprotobuf's deterministic output), so the
  // end is the right place to look first.
  map.insert_or_assign(map.end(), std::move(key), std::move(value));
  i = post;
  return Ok();
}

template <typename Rec, typename T>
Status DecodeValue(const FieldDef<Rec, T>& f, T& v, uint32_t wire, const uint8_t* d, size_t l,
                   size_t& i, const FileErrors& fe) {
  if (wire != WireTypeOf<T>()) {
    return Errorf("proto: wrong wireType = {} for field {}", wire, f.name);
  }
  if constexpr (kIsScalar<T>) {
    uint64_t x;
    if (auto s = ReadVarint(d, l, i, x); s != VarintStatus::kOk) return VarintError(s, fe);
    v = FromVarint<T>(x);
    return Ok();
  } else if constexpr (IsMap<T>::value) {
    return DecodeMapEntry(v, d, l, i, fe);
  } else {
    size_t end = 0;
    LARIMO_RETURN_IF_ERROR(ReadLength(d, l, i, end, fe));
    if constexpr (std::is_same_v<T, std::string>) {
      v.assign(reinterpret_cast<const char*>(d + i), end - i);
    } else if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
      LARIMO_RETURN_IF_ERROR(Decode(*v, d + i, end - i));
    } else {
      static_assert(IsVector<T>::value);
      LARIMO_RETURN_IF_ERROR(Decode(v.emplace_back(), d + i, end - i));
    }
    i = end;
    return Ok();
  }
}

template <typename Rec>
Status Decode(Rec& m, const uint8_t* d, size_t l) {
  using S = Schema<Rec>;
  const FileErrors& fe = S::kErrors;
  size_t i = 0;
  while (i < l) {
    size_t pre = i;
    uint64_t tag;
    if (auto s = ReadVarint(d, l, i, tag); s != VarintStatus::kOk) return VarintError(s, fe);
    int32_t field = static_cast<int32_t>(tag >> 3);
    uint32_t wire = static_cast<uint32_t>(tag & 7);
    if (wire == kWireEndGroup) {
      return Errorf("proto: {}: wiretype end group for non-group", S::kName);
    }
    if (field <= 0) {
      return Errorf("proto: {}: illegal tag {} (wire type {})", S::kName, field, tag);
    }
    bool known = false;
    Status st;
    std::apply(
        [&](const auto&... f) {
          (void)((field == f.number
                      ? (known = true, st = DecodeValue(f, m.*(f.member), wire, d, l, i, fe), true)
                      : false) ||
                 ...);
        },
        S::kFields);
    if (known) {
      if (!st) return st;
      continue;
    }
    i = pre;
    LARIMO_ASSIGN_OR_RETURN(int64_t skipped, SkipField(d + i, l - i, fe));
    int64_t next = static_cast<int64_t>(i) + skipped;
    if (next > INT32_MAX) return *fe.invalid_length;
    if (next > static_cast<int64_t>(l)) return ErrUnexpectedEOF;
    m.XXX_unrecognized.append(reinterpret_cast<const char*>(d + i), static_cast<size_t>(skipped));
    i = static_cast<size_t>(next);
  }
  return Ok();
}

// ---- equality -----------------------------------------------------------------------------

template <typename Rec>
bool Equal(const Rec& a, const Rec& b) {
  if (a.XXX_unrecognized != b.XXX_unrecognized) return false;
  return std::apply([&](const auto&... f) { return ((a.*(f.member) == b.*(f.member)) && ...); },
                    Schema<Rec>::kFields);
}

// ---- text form ----------------------------------------------------------------------------

// Appends `s` in double quotes with C-style escapes; bytes outside printable ASCII as octal.
void AppendQuoted(std::string& out, std::string_view s);
// Appends the compact text form of kept unknown bytes ("9:1 ", "9:\"x\" ").
void AppendUnknown(std::string& out, std::string_view unknown);

inline constexpr std::string_view kRedactedText = "[redacted]";
inline constexpr std::string_view kRedacted = "\"[redacted]\"";

// Redactors of the text form. The values of `extra` are shown only for the route
// parameters known to hold no secret.
std::string RedactRouteParam(std::string_view key, std::string_view value);
// A session key "token:deviceId" shows as "[redacted]:deviceId".
std::string RedactTokenPrefix(std::string_view key, std::string_view value);

template <typename Rec>
void AppendText(std::string& out, const Rec& m);

template <typename T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    out += String(v);  // the enum's own names, found by argument-dependent lookup
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, v);
  } else {
    out += '<';
    AppendText(out, v);
    out += '>';
  }
}

template <typename Rec, typename T>
void AppendField(std::string& out, const FieldDef<Rec, T>& f, const T& v) {
  auto name = [&] {
    out += f.text_name;
    out += ':';
  };
  if constexpr (kIsScalar<T> || std::is_same_v<T, std::string>) {
    if constexpr (kIsScalar<T>) {
      if (ToVarint(v) == 0) return;
    } else {
      if (v.empty()) return;
    }
    name();
    if (f.secret) {
      out += kRedacted;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (f.redact) {
        AppendQuoted(out, f.redact({}, v));
      } else {
        AppendValue(out, v);
      }
    } else {
      AppendValue(out, v);
    }
    out += ' ';
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return;
    name();
    AppendValue(out, *v);
    out += ' ';
  } else if constexpr (IsVector<T>::value) {
    for (const auto& e : v) {
      name();
      AppendValue(out, e);
      out += ' ';
    }
  } else {
    for (const auto& [k, val] : v) {
      name();
      out += "<key:";
      AppendQuoted(out, k);
      out += ' ';
      if constexpr (std::is_same_v<typename T::mapped_type, std::string>) {
        out += "value:";
        if (f.redact) {
          AppendQuoted(out, f.redact(k, val));
        } else {
          AppendValue(out, val);
        }
        out += ' ';
      } else if (val) {
        out += "value:";
        AppendValue(out, *val);
        out += ' ';
      }
      out += "> ";
    }
  }
}

template <typename Rec>
void AppendText(std::string& out, const Rec& m) {
  std::apply([&](const auto&... f) { (AppendField(out, f, m.*(f.member)), ...); },
             Schema<Rec>::kFields);
  if (!m.XXX_unrecognized.empty()) AppendUnknown(out, m.XXX_unrecognized);
}

template <typename Rec>
std::string TextOf(const Rec& m) {
  std::string out;
  AppendText(out, m);
  return out;
}

}  // namespace larimo::message::internal

#ifdef LARIMO_MESSAGE_NO_JSON
#define LARIMO_MESSAGE_JSON_OPERATIONS(R)
#else
#define LARIMO_MESSAGE_JSON_OPERATIONS(R)                                           \
  void R::WriteJSON(json::Writer& w) const { internal::WriteJSONRecord(w, *this); } \
  Status R::ReadJSON(const json::Value& v) { return internal::ReadJSONRecord(v, *this); }
#endif

// Defines the MessageBody operations of record `R` from its Schema<R>. A build that defines
// LARIMO_MESSAGE_NO_JSON (the fuzz target) leaves the JSON form out.
#define LARIMO_MESSAGE_OPERATIONS(R)                                                            \
  size_t R::Size() const { return internal::SizeOf(*this); }                                    \
  Result<size_t> R::MarshalToSizedBuffer(MutableBytes buf) const {                              \
    return internal::EncodeTo(*this, buf);                                                      \
  }                                                                                             \
  Status R::Unmarshal(Bytes data) { return internal::Decode(*this, data.data(), data.size()); } \
  void R::Reset() { *this = R(); }                                                              \
  std::string R::String() const { return internal::TextOf(*this); }                             \
  bool R::operator==(const R& other) const { return internal::Equal(*this, other); }            \
  LARIMO_MESSAGE_JSON_OPERATIONS(R)
