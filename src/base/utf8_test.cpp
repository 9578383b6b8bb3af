/*
 * Runs one table of valid and malformed strings through both the check and the repair.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace larimo {
namespace {

TEST(UTF8, ValidityAndReplacement) {
  struct Case {
    std::string_view name;
    std::string in;
    bool valid;
    std::string replaced;
  };
  // A malformed sequence costs one U+FFFD per byte: the surrogate's lead byte fails first, then
  // its two continuation bytes fail as starts.
  const Case cases[] = {
      {"ascii", "abc", true, "abc"},
      {"two to four bytes", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true,
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"stray continuation",
       "a\x80"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"overlong slash", "\xc0\xaf", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xed\xa0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut short", "x\xe4\xb8", false, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(ToValidUTF8(c.in), c.replaced);
    // Repaired text must pass the check, whatever the input was.
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace larimo
