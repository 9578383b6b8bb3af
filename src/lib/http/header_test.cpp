#include "lib/http/header.h"

#include <gtest/gtest.h>

namespace larimo::http {
namespace {

TEST(Header, KeysMatchWithoutCaseAndKeepEveryValue) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("SET-COOKIE", "b=2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("missing"), "");
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(CanonicalHeaderKey("x-content-type-options"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalHeaderKey("SESSIONID"), "Sessionid");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  // Keys already canonical and keys that are not look up the same fields.
  h.Set("X-Ab-C", "1");
  h.Set("bad key", "2");
  for (std::string_view k : {"X-Ab-C", "x-ab-c", "X-AB-C", "x-Ab-c"}) EXPECT_EQ(h.Get(k), "1") << k;
  EXPECT_EQ(h.Get("bad key"), "2");
  EXPECT_EQ(h.Get("Bad key"), "");
  EXPECT_FALSE(h.Has("X-Ab"));
}

TEST(Header, QueryParsesFirstValuesAndReencodesSorted) {
  Error err;
  Values v = ParseQuery("b=2&a=x+y&a=%41&deviceToken=t%2F1&bad=%zz", &err);
  EXPECT_EQ(v["a"], (std::vector<std::string>{"x y", "A"}));
  EXPECT_EQ(v["deviceToken"].front(), "t/1");
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_TRUE(err);
  v.erase("b");
  EXPECT_EQ(EncodeQuery(v), "a=x+y&a=A&deviceToken=t%2F1");
}

TEST(Header, PathEscapes) {
  EXPECT_EQ(PathEscape("/a b/c&d<e>/中"), "/a%20b/c&d%3Ce%3E/%E4%B8%AD");
  EXPECT_EQ(*PathUnescape("/a%20b/%E4%B8%AD+"), "/a b/中+");
  EXPECT_FALSE(PathUnescape("/a%2"));
  EXPECT_FALSE(PathUnescape("/a%g0"));
}

TEST(Header, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},    {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/..", "/a/"}, {"/a/b/.", "/a/b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(Header, CookiesBothWays) {
  auto cs = ParseCookieHeader(" sessionid=abc; other=\"q v\" ;bad name=1; empty=");
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].value, "abc");
  EXPECT_EQ(cs[1].value, "q v");
  EXPECT_EQ(cs[2].name, "empty");
  Cookie c{.name = "sessionid", .value = "x;y", .path = "/", .maxAge = 604800};
  EXPECT_EQ(c.String(), "sessionid=xy; Path=/; Max-Age=604800");
}

TEST(Header, HTTPDates) {
  WallTime t = FromUnixMillis(1136214245000);
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), t);
  EXPECT_EQ(ParseHTTPDate("Mon Jan  2 15:04:05 2006"), t);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

}  // namespace
}  // namespace larimo::http
