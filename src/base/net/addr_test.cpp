/*
 * Runs the address splitter over a table of accepted and rejected texts, then checks that joined
 * addresses split back into the same host and port. Numeric address detection is tested on its
 * own, with names and incomplete addresses as negatives.
 */
#include "base/net/addr.h"

#include <gtest/gtest.h>

namespace larimo::net {
namespace {

struct SplitCase {
  std::string_view in;
  bool ok;
  std::string_view host;
  uint16_t port;
};

// The host and port columns count only in rows with ok set. The rejected rows cover a missing
// port, an unbracketed IPv6 address, unbalanced brackets and ports that are not plain numbers
// within 16 bits.
constexpr SplitCase kSplitCases[] = {
    {"127.0.0.1:80", true, "127.0.0.1", 80},
    {":8896", true, "", 8896},
    {":0", true, "", 0},
    {"example.com:443", true, "example.com", 443},
    {"[::1]:65535", true, "::1", 65535},
    {"[fe80::1%eth0]:1", true, "fe80::1%eth0", 1},
    {"[]:5", true, "", 5},
    {"127.0.0.1", false, "", 0},
    {"::1:80", false, "", 0},
    {"[::1]", false, "", 0},
    {"[::1:80", false, "", 0},
    {"host:", false, "", 0},
    {"host:65536", false, "", 0},
    {"host:-1", false, "", 0},
    {"host:8a", false, "", 0},
    {"a]:1", false, "", 0},
    {"", false, "", 0},
};

TEST(Addr, SplitHostPortTable) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // Must be an ASSERT, as the lines below read the value of an accepted row; the message is
    // fetched only when there is an error.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(Addr, JoinHostPortBracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("", 5), ":5");
  // The hosts with colons go through the bracketed form, the others through the plain one, so both
  // branches of the join are reversed.
  for (std::string_view h : {"10.0.0.1", "::", "2001:db8::7", "name.example"}) {
    auto r = SplitHostPort(JoinHostPort(h, 1234));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->host, h);
    EXPECT_EQ(r->port, 1234);
  }
}

TEST(Addr, IsNumericIP) {
  EXPECT_TRUE(IsNumericIP("1.2.3.4"));
  EXPECT_TRUE(IsNumericIP("::ffff:1.2.3.4"));
  EXPECT_FALSE(IsNumericIP("localhost"));
  EXPECT_FALSE(IsNumericIP("1.2.3"));
  EXPECT_FALSE(IsNumericIP(""));
}

}  // namespace
}  // namespace larimo::net
