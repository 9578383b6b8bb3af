// A streaming JSON writer for the system's exact output: members in the order written,
// texts escaped for safe embedding in HTML ("<", ">", "&", U+2028 and U+2029 as \u escapes)
// and bytes that are not valid UTF-8 written as U+FFFD. Appends to a string the caller
// owns; commas are placed by the writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larimo::json {

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void BeginObject() {
    Value();
    out_->push_back('{');
    first_.push_back(true);
  }
  void EndObject() {
    first_.pop_back();
    out_->push_back('}');
  }
  void BeginArray() {
    Value();
    out_->push_back('[');
    first_.push_back(true);
  }
  void EndArray() {
    first_.pop_back();
    out_->push_back(']');
  }
  // The key of the next member; the value follows with one of the calls below.
  void Key(std::string_view k);
  void String(std::string_view s) {
    Value();
    AppendQuoted(out_, s);
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v) {
    Value();
    out_->append(v ? "true" : "false");
  }
  void Null() {
    Value();
    out_->append("null");
  }
  // Already-encoded JSON.
  void Raw(std::string_view json) {
    Value();
    out_->append(json);
  }

  // Member helpers: key and value in one call.
  void Member(std::string_view k, std::string_view v) {
    Key(k);
    String(v);
  }
  void MemberInt(std::string_view k, int64_t v) {
    Key(k);
    Int(v);
  }
  void MemberBool(std::string_view k, bool v) {
    Key(k);
    Bool(v);
  }

  // Appends `s` as a quoted, escaped JSON text.
  static void AppendQuoted(std::string* out, std::string_view s);

 private:
  // Places the comma before a value that is not a member value or the first element.
  void Value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_->push_back(',');
      first_.back() = false;
    }
  }
  std::string* out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace larimo::json
