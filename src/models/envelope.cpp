/*
 * Writes, reads and checks the reply envelope that carries no data, and matches single values
 * against a word list.
 */
#include "models/envelope.h"

namespace larimo::models {

void SDKNormalResponse::WriteJson(json::Writer& w) const {
  w.BeginObject();
  PutText(w, "error", error, false);
  PutText(w, "scope", scope, true);
  PutInt(w, "success", success, false);
  w.EndObject();
}

Status SDKNormalResponse::ReadJson(const json::ObjectReader& r) {
  LARIMO_RETURN_IF_ERROR(r.Text("error", &error));
  LARIMO_RETURN_IF_ERROR(r.Text("scope", &scope));
  return r.Int64("success", &success);
}

// Only scope is restricted; any error text and success number pass.
ValidationResult SDKNormalResponse::Validate(const FormatRegistry*) const {
  Validator v;
  ValidateScope(v, scope);
  return v.Done();
}

// Compares exactly, case included, and reports the full list on a mismatch.
ValidationResult ValidateEnumValue(const std::string& value, const char* words) {
  const auto& list = Words(words);
  for (const auto& w : list) {
    if (w == value) return std::nullopt;
  }
  return EnumError("", value, list);
}

}  // namespace larimo::models
