// Errors as values. An Error is empty (no error) or holds a text, an optional cause and
// an identity. Sentinels are errors made once and compared by identity through the wrap
// chain (`Is(err, ErrEOF)`), never by text. Wrapping prints "context: cause".
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>

namespace larimo {

class Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // A new error wrapping `cause` under `context` ("context: cause"). An empty cause
  // yields an empty error, so `return Wrap(err, "...")` is safe on any path.
  static Error Wrap(const Error& cause, std::string context);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text, causes included ("open x: permission denied"); "" when empty.
  std::string message() const;
  // The text of this layer alone.
  const std::string& text() const;
  // The wrapped error, empty when none.
  Error cause() const;

  // Identity: the same error value (a sentinel and its copies), not equal texts.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  friend Error NewError(std::string text);
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A new error with `text`; every call makes a distinct identity.
Error NewError(std::string text);
inline Error Wrap(const Error& cause, std::string context) {
  return Error::Wrap(cause, std::move(context));
}
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return NewError(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// True when `err` or any error it wraps is `target` (identity).
bool Is(const Error& err, const Error& target);

// Errors every module shares. Their texts are those a Go-speaking peer prints, since
// several reach users and logs verbatim.
// Sentinels everywhere are references to errors that are never destroyed: a detached
// task may still return one while the process exits.
extern const Error& ErrEOF;               // "EOF": the peer ended the stream cleanly
extern const Error& ErrUnexpectedEOF;     // "unexpected EOF": the stream ended mid-record
extern const Error& ErrTimeout;           // "i/o timeout": a deadline passed
extern const Error& ErrClosed;            // "use of closed network connection"
extern const Error& ErrClosedPipe;        // "io: read/write on closed pipe"
extern const Error& ErrShortWrite;        // "short write"
extern const Error& ErrShortBuffer;       // "short buffer"
extern const Error& ErrCanceled;          // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded"

// Makes an error from errno (`strerror` text), wrapped under `context` when non-empty.
Error ErrnoError(int errnum, std::string_view context = {});

// Programming errors: log the text and abort. Never for peer or user input.
[[noreturn]] void Fatal(std::string_view text);
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace larimo

template <>
struct fmt::formatter<larimo::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const larimo::Error& e, fmt::format_context& ctx) const {
    if (!e) return fmt::format_to(ctx.out(), "<nil>");
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
