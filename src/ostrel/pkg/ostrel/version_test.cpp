/*
 * Checks the version block against literal bytes held in memory, so a change of byte order or
 * length shows even when sender and receiver change together.
 */
#include "ostrel/pkg/ostrel/version.h"

#include <gtest/gtest.h>

namespace larimo::ostrel {
namespace {

TEST(Version, SendsTwelveBigEndianBytes) {
  StringWriter out;
  ASSERT_TRUE(SendVersion(out).ok());
  EXPECT_EQ(out.out, std::string("\0\0\0\0\0\0\0\x0a\0\0\0\0", 12));
}

TEST(Version, ReceivesWhatAPeerSends) {
  BytesReader in(std::string_view("\x00\x00\x00\x01\x00\x00\x01\x02\xff\x00\x00\x03", 12));
  Result<Version> v = ReceiveVersion(in);
  ASSERT_TRUE(v.ok());
  // Bytes 00 00 01 02 are 1 * 256 + 2 = 258, and the leading ff must survive as an unsigned top
  // byte.
  EXPECT_EQ(*v, (Version{1, 258, 0xff000003}));
}

TEST(Version, ShortBlockFailsWithTheStreamsEnd) {
  BytesReader in(std::string_view("\0\0\0\0\0\0\0\x0a\0\0\0", 11));
  Result<Version> v = ReceiveVersion(in);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(Is(v.error(), ErrUnexpectedEOF));
  BytesReader empty(std::string_view{});
  EXPECT_TRUE(Is(ReceiveVersion(empty).error(), ErrEOF));
}

}  // namespace
}  // namespace larimo::ostrel
