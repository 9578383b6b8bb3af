/*
 * Builds the errors that record validation reports and holds the word lists it checks against.
 * Words decodes a list on first use, Validator::Enum compares a field with it and stores an
 * EnumError on a mismatch, and Done wraps what was gathered into one list error. The decoded lists
 * are shared by the whole process behind a mutex.
 */
#include "models/validation.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/error.h"
#include "lib/json/reader.h"
#include "models/scalars.h"

namespace larimo::models {

// Recurses into nested lists, so each level adds its own heading line followed by its errors,
// without indentation.
std::string ValidationError::Text() const {
  if (!is_list) return message;
  std::string out = message + ":";
  for (const ValidationError& e : errors) out += "\n" + e.Text();
  return out;
}

ValidationError RequiredError(std::string_view name) {
  ValidationError e;
  e.code = kCodeRequired;
  e.name = std::string(name);
  e.message = fmt::format("{} in body is required", name);
  return e;
}

ValidationError EnumError(std::string_view name, std::string_view value,
                          const std::vector<std::string>& words) {
  ValidationError e;
  e.code = kCodeEnum;
  e.name = std::string(name);
  e.value = std::string(value);
  e.values = words;
  e.message = fmt::format("{} in body should be one of [{}]", name, fmt::join(words, " "));
  return e;
}

// The cache is keyed by the pointer, not the text, so pass constants that live as long as the
// process; a reused buffer would get the words of its earlier content.
const std::vector<std::string>& Words(const char* json_array) {
  static std::mutex mu;
  // Entries are not erased and map nodes do not move, so the returned references stay valid after
  // the lock is released.
  static std::map<const char*, std::vector<std::string>>* cache =
      new std::map<const char*, std::vector<std::string>>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(json_array);
  if (it != cache->end()) return it->second;
  auto v = json::Parse(json_array);
  if (!v || v->kind != json::Value::kArray) Fatalf("word list {} does not decode", json_array);
  std::vector<std::string> words;
  for (const auto& item : v->items) {
    if (item.kind != json::Value::kString) Fatalf("word list {} does not decode", json_array);
    words.push_back(item.s);
  }
  return cache->emplace(json_array, std::move(words)).first->second;
}

void Validator::Enum(std::string_view name, const std::string& value,
                     const std::vector<std::string>& words, bool allow_empty) {
  if (value.empty() && allow_empty) return;
  for (const auto& w : words) {
    if (w == value) return;
  }
  errors_.push_back(EnumError(name, value, words));
}

ValidationResult Validator::Done() {
  if (errors_.empty()) return std::nullopt;
  ValidationError list;
  list.is_list = true;
  list.code = kCodeList;
  list.message = "validation failure list";
  // Moves the errors out, so call Done once, after the last check.
  list.errors = std::move(errors_);
  return list;
}

void ValidateScope(Validator& v, const std::string& scope) {
  v.Enum("scope", scope, Words(kResponseScopeWords), true);
}

}  // namespace larimo::models
