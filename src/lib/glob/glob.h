// Glob patterns over "/"-separated paths.
//
// Syntax: "*" matches any run of characters within one path component, "?" one character
// other than "/", "[...]" one character of a class (ranges "a-z"; a leading "^" or "!"
// negates; "/" never matches), "{a,b,...}" any one of the alternatives (they may nest and
// may hold any of this syntax, "/" included), and "\" takes the next character literally.
// "**" as a whole component matches any number of whole components, none included: "**/x"
// matches "x" and "a/b/x", "a/**/x" matches "a/x" and "a/b/x", "a/**" matches "a" and
// everything below it, and "**" alone matches every path. Elsewhere "**" is "*".
//
// A pattern is compiled once and then matched any number of times, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larimo::glob {

// Patterns that expand into more alternatives than this are refused: the expansion of
// nested braces is a product and must stay bounded.
inline constexpr size_t kMaxAlternatives = 4096;

// The cause of every syntax error: "syntax error in pattern".
extern const Error& ErrBadPattern;

class Pattern {
 public:
  // Fails with ErrBadPattern (wrapped with the reason) for an unclosed class or brace, an
  // empty class, a reversed range, a trailing "\" or too many alternatives.
  static Result<Pattern> Compile(std::string_view pattern);

  // True when the whole of `path` matches.
  bool Match(std::string_view path) const;

 private:
  enum class Op : uint8_t {
    kLiteral,      // `ch`
    kAnyChar,      // "?": one character but "/"
    kClass,        // one character but "/" within `ranges` (negated: outside them)
    kStar,         // "*": any run without "/"
    kAnyAll,       // "**" alone: anything
    kDirsPrefix,   // "**/": nothing, or anything ending in "/"
    kSlashSuffix,  // "/**" at the end: nothing, or "/" and anything
  };
  struct Token {
    Op op = Op::kLiteral;
    char ch = 0;
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // code points, inclusive
  };
  using Sequence = std::vector<Token>;

  static Result<Sequence> CompileSequence(std::string_view text);
  static bool MatchSequence(const Sequence& seq, std::string_view path);

  std::vector<Sequence> alternatives_;
};

// Compiles `pattern` and matches it against `path` once.
Result<bool> Match(std::string_view pattern, std::string_view path);

}  // namespace larimo::glob
