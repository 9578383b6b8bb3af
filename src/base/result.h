// Result<T>: a value or an Error, in the shape of std::expected (which clang 14 cannot use
// with libstdc++). Result<void> carries only the error.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace larimo {

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : value_(v) {}  // NOLINT: implicit by design
  Result(T&& v) : value_(std::move(v)) {}
  template <typename U,
            typename = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT
  // An error result. Constructing from an empty Error is a programming error.
  Result(Error e) : error_(std::move(e)) {  // NOLINT
    if (!error_) Fatal("Result built from an empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  bool has_value() const { return ok(); }

  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& other) const& {
    return ok() ? *value_ : T(std::forward<U>(other));
  }

  const Error& error() const { return error_; }

 private:
  void Check() const {
    if (!value_) Fatal("Result has no value: " + error_.message());
  }
  std::optional<T> value_;
  Error error_;
};

// A caller handles the error, logs it, or drops it on purpose with IgnoreError() (with the
// reason beside it where it is not plain).
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}  // NOLINT: an empty error is success

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  // Drops the status on purpose, where its error changes nothing for the caller.
  void IgnoreError() const {}

 private:
  Error error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace larimo

// Propagate an error: `LARIMO_TRY(Status s = f())` style helpers keep call sites short.
#define LARIMO_RETURN_IF_ERROR(expr)                      \
  do {                                                    \
    if (auto _st = (expr); !_st.ok()) return _st.error(); \
  } while (0)

#define LARIMO_CONCAT_INNER(a, b) a##b
#define LARIMO_CONCAT(a, b) LARIMO_CONCAT_INNER(a, b)
// LARIMO_ASSIGN_OR_RETURN(auto x, Foo()): binds the value or returns the error.
#define LARIMO_ASSIGN_OR_RETURN(lhs, expr) \
  LARIMO_ASSIGN_OR_RETURN_IMPL(LARIMO_CONCAT(_res_, __LINE__), lhs, expr)
#define LARIMO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()
