// Member writers and readers shared by the JSON records of module message: a member left
// out when empty, a nested record that may be absent, a list of records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace larimo::message::jsonm {

inline void Text(json::Writer& w, std::string_view k, const std::string& v) {
  if (!v.empty()) w.Member(k, v);
}
inline void Int(json::Writer& w, std::string_view k, int64_t v) {
  if (v != 0) w.MemberInt(k, v);
}
inline void Uint(json::Writer& w, std::string_view k, uint64_t v) {
  if (v == 0) return;
  w.Key(k);
  w.Uint(v);
}
inline void Flag(json::Writer& w, std::string_view k, bool v) {
  if (v) w.MemberBool(k, v);
}

// A nested record written always: null when absent.
template <typename R>
void Nullable(json::Writer& w, std::string_view key, const std::optional<R>& v) {
  w.Key(key);
  if (v) {
    v->WriteJSON(w);
  } else {
    w.Null();
  }
}

// A list of records written always, [] when empty.
template <typename R>
void List(json::Writer& w, std::string_view key, const std::vector<R>& v) {
  w.Key(key);
  w.BeginArray();
  for (const R& r : v) r.WriteJSON(w);
  w.EndArray();
}

template <typename R>
Status ReadNested(const json::ObjectReader& o, std::string_view key, std::optional<R>* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr) return Ok();
  R r;
  LARIMO_RETURN_IF_ERROR(r.ReadJSON(*v));
  *out = std::move(r);
  return Ok();
}

// A list of records; null elements read as empty records.
template <typename R>
Status ReadList(const json::ObjectReader& o, std::string_view key, std::vector<R>* out) {
  const json::Value* v = o.Find(key);
  if (v == nullptr) return Ok();
  if (v->kind != json::Value::kArray) return Errorf("json: cannot read \"{}\": want an array", key);
  out->clear();
  for (const json::Value& item : v->items) {
    R r;
    if (!item.is_null()) LARIMO_RETURN_IF_ERROR(r.ReadJSON(item));
    out->push_back(std::move(r));
  }
  return Ok();
}

}  // namespace larimo::message::jsonm
