// The JSON form of the records, from the same field tables as the binary codec. Internal: only
// the record sources include it (through codec.h).
//
// Writing: members in field-number order keyed by schema name; zero numbers, false, empty
// texts, absent records, empty lists and empty maps left out; enums as numbers; maps as
// objects in key order, a missing map value as null; kept unknown bytes never written.
// Reading: members matched by schema name (exactly, else without regard to letter case; the
// later of two wins), unknown members ignored, null or missing leaves a field as it is, a value
// of the wrong JSON type fails.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace larimo::message::internal {

template <typename Rec>
struct Schema;

template <typename Rec>
void WriteJSONRecord(json::Writer& w, const Rec& m);
template <typename Rec>
Status ReadJSONRecord(const json::Value& v, Rec& m);

template <typename T>
void WriteJSONValue(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.Int(static_cast<int32_t>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else {
    WriteJSONRecord(w, v);
  }
}

template <typename T>
bool JSONEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T> || std::is_integral_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return v.empty();  // lists and maps
  }
}

template <typename T>
void WriteJSONMember(json::Writer& w, std::string_view key, const T& v) {
  if (JSONEmpty(v)) return;
  w.Key(key);
  if constexpr (requires { v.has_value(); }) {
    WriteJSONValue(w, *v);
  } else if constexpr (requires { typename T::mapped_type; }) {
    using V = typename T::mapped_type;
    w.BeginObject();
    for (const auto& entry : v) {
      w.Key(entry.first);
      if constexpr (requires(const V& x) { x.has_value(); }) {
        if (entry.second) {
          WriteJSONValue(w, *entry.second);
        } else {
          w.Null();
        }
      } else {
        WriteJSONValue(w, entry.second);
      }
    }
    w.EndObject();
  } else if constexpr (requires { v.begin(); } && !std::is_same_v<T, std::string>) {
    w.BeginArray();
    for (const auto& e : v) WriteJSONValue(w, e);
    w.EndArray();
  } else {
    WriteJSONValue(w, v);
  }
}

template <typename Rec>
void WriteJSONRecord(json::Writer& w, const Rec& m) {
  w.BeginObject();
  std::apply([&](const auto&... f) { (WriteJSONMember(w, f.text_name, m.*(f.member)), ...); },
             Schema<Rec>::kFields);
  w.EndObject();
}

inline Error JSONTypeError(std::string_view key, std::string_view want) {
  return Errorf("json: cannot read \"{}\": want {}", key, want);
}

// Reads a single value (not a list or map) of type T from a non-null JSON value.
template <typename T>
Status ReadJSONValue(const json::Value& v, std::string_view key, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return json::ToBool(v, key, &out);
  } else if constexpr (std::is_enum_v<T> || (std::is_integral_v<T> && std::is_signed_v<T>)) {
    using Int = std::conditional_t<std::is_enum_v<T>, int32_t, T>;
    int64_t x = 0;
    LARIMO_RETURN_IF_ERROR(json::ToInt64(v, key, &x));
    if (x < std::numeric_limits<Int>::min() || x > std::numeric_limits<Int>::max()) {
      return Errorf("json: number for \"{}\" out of range", key);
    }
    out = static_cast<T>(static_cast<Int>(x));
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t x = 0;
    LARIMO_RETURN_IF_ERROR(json::ToUint64(v, key, &x));
    if (x > std::numeric_limits<T>::max()) {
      return Errorf("json: number for \"{}\" out of range", key);
    }
    out = static_cast<T>(x);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::ToText(v, key, &out);
  } else {
    if (v.kind != json::Value::kObject) return JSONTypeError(key, "an object");
    return ReadJSONRecord(v, out);
  }
}

template <typename T>
Status ReadJSONMember(const json::Value& v, std::string_view key, T& out) {
  if (v.is_null()) return Ok();
  if constexpr (requires { out.has_value(); }) {
    if (!out) out.emplace();
    return ReadJSONValue(v, key, *out);
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (v.kind != json::Value::kObject) return JSONTypeError(key, "an object");
    for (const auto& [k, item] : v.members) {
      typename T::mapped_type value{};
      if constexpr (requires { value.has_value(); }) {
        if (!item.is_null()) {
          value.emplace();
          LARIMO_RETURN_IF_ERROR(ReadJSONValue(item, key, *value));
        }
      } else if (!item.is_null()) {
        LARIMO_RETURN_IF_ERROR(ReadJSONValue(item, key, value));
      }
      out.insert_or_assign(k, std::move(value));
    }
    return Ok();
  } else if constexpr (requires { out.emplace_back(); }) {
    if (v.kind != json::Value::kArray) return JSONTypeError(key, "an array");
    out.clear();
    for (const auto& item : v.items) {
      auto& e = out.emplace_back();
      if (!item.is_null()) LARIMO_RETURN_IF_ERROR(ReadJSONValue(item, key, e));
    }
    return Ok();
  } else {
    return ReadJSONValue(v, key, out);
  }
}

template <typename Rec>
Status ReadJSONRecord(const json::Value& v, Rec& m) {
  LARIMO_ASSIGN_OR_RETURN(json::ObjectReader r, json::ObjectReader::From(v));
  Status st;
  std::apply(
      [&](const auto&... f) {
        (void)((
                   st =
                       [&] {
                         const json::Value* member = r.Find(f.text_name);
                         return member ? ReadJSONMember(*member, f.text_name, m.*(f.member))
                                       : Status();
                       }(),
                   st.ok()) &&
               ...);
      },
      Schema<Rec>::kFields);
  return st;
}

}  // namespace larimo::message::internal
