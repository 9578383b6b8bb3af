// Validation results of the HTTP API records. A record's Validate gives nothing, or one
// list error (code 422, "validation failure list") holding the errors of its failed fields
// in field order; a bare enumeration value gives one single error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larimo::models {

inline constexpr int kCodeRequired = 602;
inline constexpr int kCodeEnum = 606;
inline constexpr int kCodeList = 422;

struct ValidationError {
  bool is_list = false;
  int code = 0;
  std::string name;  // the field's key path; empty for a bare enumeration value
  std::string in = "body";
  std::string value;                // the offending value (606 only)
  std::vector<std::string> values;  // the allowed words (606 only)
  std::string message;
  std::vector<ValidationError> errors;  // of a list

  // A single error's text is its message; a list's is its message, a colon, then each
  // error's text on a line of its own.
  std::string Text() const;
};

using ValidationResult = std::optional<ValidationError>;

// Registry of named string formats handed down by Validate; no record consults it.
struct FormatRegistry {};

// "%s in body is required", code 602.
ValidationError RequiredError(std::string_view name);
// "%s in body should be one of [a b]", code 606.
ValidationError EnumError(std::string_view name, std::string_view value,
                          const std::vector<std::string>& words);

// The words of a word list declared as a JSON array text, decoded once; a text that does
// not decode stops the process.
const std::vector<std::string>& Words(const char* json_array);

// Checks of one field, as records use them in field order.
class Validator {
 public:
  // A nullable member that must be present.
  void Required(std::string_view name, bool present) {
    if (!present) errors_.push_back(RequiredError(name));
  }
  // A text with a word list: `allow_empty` lets the empty text pass.
  void Enum(std::string_view name, const std::string& value, const std::vector<std::string>& words,
            bool allow_empty);
  // The error of a nested record or list element, kept whole.
  void Nested(ValidationResult r) {
    if (r) errors_.push_back(std::move(*r));
  }
  // A list of records: the first present element that fails gives the field's error.
  template <typename List>
  void Each(const List& list) {
    if (!list) return;
    for (const auto& e : *list) {
      if (!e) continue;
      if (auto r = e->Validate(nullptr)) {
        errors_.push_back(std::move(*r));
        return;
      }
    }
  }
  ValidationResult Done();

 private:
  std::vector<ValidationError> errors_;
};

// The scope of an envelope: empty, or one of the ResponseScope words.
void ValidateScope(Validator& v, const std::string& scope);

}  // namespace larimo::models
