/*
 * Table tests that pin the exact text results of three small helpers: splitting a session URL,
 * printing a byte count, and joining a root with a relative path. Each test walks rows of input
 * and expected output, and the table checks stream their input so that a failure names its row.
 * Rows share no state, so one can be added or moved without touching the others.
 */
#include <gtest/gtest.h>

#include "utils/byte_count.h"
#include "utils/mux_url.h"
#include "utils/real_path.h"

namespace larimo::utils {
namespace {

TEST(ParseMuxUrl, Table) {
  struct {
    const char* in;
    const char* network;
    const char* address;
  } cases[] = {
      {"https://api.example.net", "tcp", "api.example.net:443"},
      {"https://api.example.net:8443", "tcp", "api.example.net:8443"},
      {"http://10.0.0.2", "tcp", "10.0.0.2:80"},
      {"http://[::1]:81", "tcp", "[::1]:81"},
      {"tcp://host", "tcp", "host"},
      {"tcp://host:9", "tcp", "host:9"},
      {"tcp://__system", "tcp", "__system"},
      {"kcp://1.2.3.4:5", "kcp", "1.2.3.4:5"},
      {"://x", "", "x"},
  };
  for (const auto& c : cases) {
    auto got = ParseMuxUrl(c.in);
    // ASSERT rather than EXPECT, since the next lines read a value that a failed result does not
    // have.
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->network, c.network) << c.in;
    EXPECT_EQ(got->address, c.address) << c.in;
  }
  for (const char* bad : {"", "host:80", "http:/host", "tcp://a://b", "a://b://"}) {
    auto got = ParseMuxUrl(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(Is(got.error(), ErrUrl));
    EXPECT_EQ(got.error().message(), "url error");
  }
}

// Units are cut, not rounded: 1536 is one and a half K and prints "1K", and one byte below 2^40
// prints "1023G". Negative counts stay in plain bytes, down to INT64_MIN, which has no positive
// counterpart.
TEST(ByteCountBinary, Table) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {-5, "-5B"},
      {INT64_MIN, "-9223372036854775808B"},
      {1023, "1023B"},
      {1024, "1K"},
      {1536, "1K"},
      {1048575, "1023K"},
      {1048576, "1M"},
      {int64_t{5} << 30, "5G"},
      {(int64_t{1} << 40) - 1, "1023G"},
      {int64_t{3} << 50, "3P"},
      {INT64_MAX, "7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCountBinary(c.n), c.want) << c.n;
}

// A drive with no separator after it stays relative, so "C:" alone gives "C:."; with one it is
// rooted, and surplus ".." segments stop at "D:/".
TEST(RealPathNormalize, Table) {
  struct {
    const char* root;
    const char* rel;
    const char* want;
  } cases[] = {
      {"/", "D:/Users", "D:/Users"},
      {"/", "D:", "D:/"},
      {"/", "/C:", "C:/"},
      {"D:\\Data", "sub/x", "D:/Data/sub/x"},
      {"/", "/home/u/file.txt", "/home/u/file.txt"},
      {"/home/u", "a/../b", "/home/u/b"},
      {"/home/u", "../../../..", "/"},
      {"/srv", "/etc/passwd", "/srv/etc/passwd"},
      {"/srv//x/", "./y/.", "/srv/x/y"},
      {"", "/x//y/", "/x/y"},
      {"", "a/b/../..", "."},
      {"", "", ""},
      {"/", "", "/"},
      {"rel", "x", "rel/x"},
      {"/", "x/:y", "/x/:y"},
      {"/", ":x/y", "/:x/y"},
      {"/", "ab:c/d", "ab:c/d"},
      // Backslashes separate like slashes, before anything is resolved.
      {"D:\\Data", "..\\x", "D:/x"},
      {"D:\\Data\\", "a\\.\\b\\..\\..\\..\\..", "D:/"},
      {"/home\\\\u", "a\\\\\\b\\", "/home/u/a/b"},
      {"/srv", "..\\..\\etc", "/etc"},
      {"/", "\\D:\\Users\\..\\Public", "D:/Public"},
      {"/", "D:\\", "D:/"},
      {"C:", "", "C:."},
      {"C:x", "..\\..", "C:.."},
      {"rel\\a", "..\\..\\..", ".."},
      // Only a root that is a network path gives one.
      {"\\\\srv\\share", "a\\..\\b", "//srv/share/b"},
      {"//srv/share/", "..", "//srv/share/"},
      {"/", "\\\\srv\\share", "/srv/share"},
      {"", "//srv//x", "//srv/x"},
      {"\\", "\\srv\\x", "/srv/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RealPathNormalize(c.root, c.rel), c.want) << c.root << " + " << c.rel;
  }
}

}  // namespace
}  // namespace larimo::utils
