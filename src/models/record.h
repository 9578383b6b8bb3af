// Shared machinery of the HTTP API records: member writers that apply the left-out and
// null rules, member readers on the lenient JSON reader, and the generic MarshalBinary /
// UnmarshalBinary / ReadRecord entry points. A record type T provides
//   void WriteJson(json::Writer&) const;
//   Status ReadJson(const json::ObjectReader&);
//   ValidationResult Validate(const FormatRegistry*) const;
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lib/json/reader.h"
#include "lib/json/writer.h"
#include "models/validation.h"

namespace larimo::models {

template <typename T>
using Ref = std::shared_ptr<T>;
template <typename T>
using RefList = std::optional<std::vector<std::shared_ptr<T>>>;
using TextList = std::optional<std::vector<std::string>>;

// `omit`: the member is left out when empty; otherwise it is always written.
inline void PutText(json::Writer& w, std::string_view key, const std::string& v, bool omit) {
  if (omit && v.empty()) return;
  w.Member(key, v);
}
inline void PutInt(json::Writer& w, std::string_view key, int64_t v, bool omit) {
  if (omit && v == 0) return;
  w.MemberInt(key, v);
}
inline void PutUint(json::Writer& w, std::string_view key, uint64_t v, bool omit) {
  if (omit && v == 0) return;
  w.Key(key);
  w.Uint(v);
}
inline void PutBool(json::Writer& w, std::string_view key, bool v, bool omit) {
  if (omit && !v) return;
  w.MemberBool(key, v);
}
// Nullable members: null when absent (or left out, when `omit`).
inline void PutOptText(json::Writer& w, std::string_view key, const std::optional<std::string>& v,
                       bool omit = false) {
  if (!v) {
    if (omit) return;
    w.Key(key);
    w.Null();
    return;
  }
  if (omit && v->empty()) return;
  w.Member(key, *v);
}
inline void PutOptBool(json::Writer& w, std::string_view key, const std::optional<bool>& v,
                       bool omit = false) {
  if (!v) {
    if (omit) return;
    w.Key(key);
    w.Null();
    return;
  }
  if (omit && !*v) return;
  w.MemberBool(key, *v);
}
void PutTextList(json::Writer& w, std::string_view key, const TextList& v, bool omit);

template <typename T>
void PutRecord(json::Writer& w, std::string_view key, const Ref<T>& v, bool omit) {
  if (!v) {
    if (omit) return;
    w.Key(key);
    w.Null();
    return;
  }
  w.Key(key);
  v->WriteJson(w);
}

template <typename T>
void PutRecordList(json::Writer& w, std::string_view key, const RefList<T>& v, bool omit) {
  if (omit && (!v || v->empty())) return;
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *v) {
    if (e) {
      e->WriteJson(w);
    } else {
      w.Null();
    }
  }
  w.EndArray();
}

template <typename T>
Status GetRecord(const json::ObjectReader& r, std::string_view key, Ref<T>* out) {
  bool present = false;
  const json::Value* v = r.FindNullable(key, &present);
  if (!v) {
    if (present) out->reset();
    return Ok();
  }
  auto sub = json::ObjectReader::From(*v);
  if (!sub) return Errorf("json: cannot read \"{}\": want an object", key);
  auto rec = std::make_shared<T>();
  LARIMO_RETURN_IF_ERROR(rec->ReadJson(*sub));
  *out = std::move(rec);
  return Ok();
}

template <typename T>
Status GetRecordList(const json::ObjectReader& r, std::string_view key, RefList<T>* out) {
  bool present = false;
  const json::Value* v = r.FindNullable(key, &present);
  if (!v) {
    if (present) out->reset();
    return Ok();
  }
  if (v->kind != json::Value::kArray) return Errorf("json: cannot read \"{}\": want an array", key);
  std::vector<Ref<T>> list;
  list.reserve(v->items.size());
  for (const json::Value& item : v->items) {
    if (item.is_null()) {
      list.push_back(nullptr);
      continue;
    }
    auto sub = json::ObjectReader::From(item);
    if (!sub) return Errorf("json: cannot read \"{}\": want objects", key);
    auto rec = std::make_shared<T>();
    LARIMO_RETURN_IF_ERROR(rec->ReadJson(*sub));
    list.push_back(std::move(rec));
  }
  *out = std::move(list);
  return Ok();
}

// The record's JSON form; empty for a null record.
template <typename T>
std::string MarshalBinary(const T* rec) {
  std::string out;
  if (rec == nullptr) return out;
  json::Writer w(&out);
  rec->WriteJson(w);
  return out;
}

// Reads the first JSON value of `body` into a fresh record (keys matched without regard
// to case, unknown keys ignored). The errors are the reader's.
template <typename T>
Result<T> ReadRecord(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return v.error();
  auto r = json::ObjectReader::From(*v);
  if (!r) return r.error();
  T rec;
  LARIMO_RETURN_IF_ERROR(rec.ReadJson(*r));
  return rec;
}

// Zero bytes at both ends are ignored; on failure `rec` keeps its content.
template <typename T>
Status UnmarshalBinary(std::string_view data, T* rec) {
  while (!data.empty() && data.front() == '\0') data.remove_prefix(1);
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  auto fresh = ReadRecord<T>(data);
  if (!fresh) return fresh.error();
  *rec = std::move(*fresh);
  return Ok();
}

}  // namespace larimo::models
