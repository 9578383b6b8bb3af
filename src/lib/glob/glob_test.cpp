/*
 * Tests the glob code with a table of patterns, paths and expected answers, then with malformed
 * patterns, and finally at its limits on brace expansion and backtracking. The table and the
 * backtracking test use the one-shot Match, the others call Pattern::Compile because they expect
 * it to fail.
 */
#include "lib/glob/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace larimo::glob {
namespace {

// The views point at string literals, which live as long as the program and let the table be
// constexpr.
struct Case {
  std::string_view pattern;
  std::string_view path;
  bool match;
};

constexpr Case kCases[] = {
    {"abc", "abc", true},
    {"abc", "abcd", false},
    {"*", "abc", true},
    {"*", "", true},
    {"*", "a/b", false},
    {"*.md", "x.md", true},
    {"*.md", "docs/x.md", false},
    {"docs/*.md", "docs/x.md", true},
    {"docs/*.md", "docs/a/x.md", false},
    {"a*b*c", "aXbYbZc", true},
    {"a*b*c", "aXbYbZ", false},
    {"?", "a", true},
    {"?", "/", false},
    {"?", "", false},
    {"?", "\xc3\xa9", true},  // one character of two bytes
    {"??", "\xc3\xa9", false},
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[a-c]x", "bx", true},
    {"[^a-c]x", "bx", false},
    {"[!a-c]x", "dx", true},
    {"[^a]", "/", false},
    {"[\\]]", "]", true},
    {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
    {"{a,b}", "a", true},
    {"{a,b}", "b", true},
    {"{a,b}", "c", false},
    {"x{a,{b,c}d}y", "xcdy", true},
    {"x{a,{b,c}d}y", "xcy", false},
    {"{a,}x", "x", true},
    {"{a/b,c}/d", "a/b/d", true},
    {"[{]a", "{a", true},
    {"a}", "a}", true},
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"\\{a,b\\}", "{a,b}", true},
    {"**", "", true},
    {"**", "a/b/c", true},
    {"**/x", "x", true},
    {"**/x", "a/b/x", true},
    {"**/x", "a/bx", false},
    {"a/**/x", "a/x", true},
    {"a/**/x", "a/b/c/x", true},
    {"a/**/x", "ab/x", false},
    {"a/**", "a", true},
    {"a/**", "a/b/c", true},
    {"a/**", "ab", false},
    {"a**b", "aXb", true},
    {"a**b", "aX/b", false},  // not a whole component: one component only
    {"**/*.log", "x/y/z.log", true},
    {"**/*.log", "z.log", true},
    {"a/**/b/**/c", "a/x/b/y/z/c", true},
    {"a/**/b/**/c", "a/x/y/z/c", false},
};

TEST(Glob, MatchesTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
    auto r = Match(c.pattern, c.path);
    // Stops the test before the Result is dereferenced without a value; the rows after it are then
    // not run.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.match);
  }
}

TEST(Glob, SyntaxErrors) {
  // In "x{a,[b}" the open class swallows the "}", so the class is what gets reported.
  for (std::string_view p : {"[a", "[]", "[^]", "{a,b", "a\\", "[z-a]", "x{a,[b}", "[\\"}) {
    SCOPED_TRACE(p);
    auto r = Pattern::Compile(p);
    ASSERT_FALSE(r.ok());
    // Compares only the cause, since the wrapped reason differs from pattern to pattern.
    EXPECT_TRUE(Is(r.error(), ErrBadPattern)) << r.error().message();
  }
}

TEST(Glob, BraceProductIsBounded) {
  std::string p;
  // Each group doubles the count, so 12 groups would give exactly the 4096 allowed and 13 go past
  // it.
  for (int i = 0; i < 13; ++i) p += "{a,b}";  // 8192 alternatives
  auto r = Pattern::Compile(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "too many alternatives: syntax error in pattern");
}

// Many stars against a long non-matching path would take exponential time without the
// memo of failed positions.
TEST(Glob, StarsStayPolynomial) {
  std::string p = "**/";
  for (int i = 0; i < 30; ++i) p += "*a";
  p += "b";
  std::string path(200, 'a');
  path = "x/y/" + path;
  auto r = Match(p, path);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace larimo::glob
