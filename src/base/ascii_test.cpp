#include "base/ascii.h"

#include <gtest/gtest.h>

namespace larimo {
namespace {

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(AsciiLower("Content-TYPE: A-Z@[`{"), "content-type: a-z@[`{");
  // "Ä" (C3 84) and a lone Latin-1 byte stay as they are.
  EXPECT_EQ(AsciiLower("\xC3\x84X\xC4"), "\xC3\x84x\xC4");
  EXPECT_EQ(AsciiLower(""), "");
}

}  // namespace
}  // namespace larimo
