/*
 * Checks the JSON writer's output byte for byte, and the rules by which the reader fills or spares
 * a field. The table-driven tests name the failing row through SCOPED_TRACE. Where fields are
 * read, Parse builds a tree, ObjectReader::From wraps it, and a typed call writes into a local
 * variable. The tree has to stay alive while its reader is in use, because the reader only points
 * into it.
 */
#include <gtest/gtest.h>

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace larimo::json {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  Writer::AppendQuoted(&out, s);
  return out;
}

TEST(Writer, EscapesForHtmlAndRepairsUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Each rejected byte becomes its own U+FFFD (EF BF BD), so C0 AF gives two and ED A0 80 gives
  // three: after a refused lead byte the scan resumes at the next byte, and a continuation byte
  // cannot start a sequence. The last row passes a length because a string built from the bare
  // literal would end at the NUL.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"\"", "\"\\\"\""},
      {"end\"", "\"end\\\"\""},
      {"a\"b\\c<d", "\"a\\\"b\\\\c\\u003cd\""},
      {"\x7f~ ", "\"\x7f~ \""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"中文", "\"中文\""},
      {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // cut sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {std::string("\0x", 2), "\"\\u0000x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Writer, PlacesCommasInNestedValues) {
  std::string out;
  Writer w(&out);
  w.BeginObject();
  w.Member("error", "");
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  // This is 2^64 - 1, the largest uint64_t, which a detour through a signed type would print as
  // -1.
  w.Uint(18446744073709551615ull);
  // An empty object is still an element: opening it clears the array's "first" mark, so the null
  // after it gets its comma.
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.MemberBool("ok", true);
  w.EndObject();
  EXPECT_EQ(out, R"({"error":"","list":[-1,18446744073709551615,{},null],"ok":true})");
}

// Each body is read over a record whose plain field "name" holds "old" and whose nullable
// field "x" holds "old", so the table shows what is replaced and what is left as it was.
TEST(Reader, WhichMemberFillsAField) {
  struct Case {
    const char* body;
    std::string name;
    std::optional<std::string> x;
  };
  const std::optional<std::string> absent;
  // Two rows look alike but differ by kind of field. For the plain one, {"name":null,"NAME":"b"}
  // gives "b", since the exact null is skipped and the folded match remains. For the nullable one,
  // {"X":"c","x":null} gives absent, since there an exact null still beats a folded value.
  const Case cases[] = {
      {R"({})", "old", "old"},
      {R"({"name":"a","x":"b"})", "a", "b"},
      {R"({"NAME":"a","X":"b"})", "a", "b"},
      {R"({"name":"a","name":"b"})", "b", "old"},
      {R"({"Name":"a","NAME":"b"})", "b", "old"},
      // An exact key wins over a later one that differs in letter case.
      {R"({"name":"a","NAME":"b","x":"c","X":"d"})", "a", "c"},
      {R"({"NAME":"b","name":"a"})", "a", "old"},
      // A null leaves a plain field as it was and makes a nullable one absent.
      {R"({"name":null,"x":null})", "old", absent},
      {R"({"name":"a","name":null,"x":"c","x":null})", "a", absent},
      {R"({"name":null,"NAME":"b"})", "b", "old"},
      {R"({"X":"c","x":null})", "old", absent},
      {R"({"x":null,"x":"c"})", "old", "c"},
      {R"({"name":"a"} {"name":"ignored"})", "a", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = Parse(c.body);
    ASSERT_TRUE(v.ok()) << v.error().message();
    auto r = *ObjectReader::From(*v);
    std::string name = "old";
    std::optional<std::string> x = "old";
    EXPECT_TRUE(r.Text("name", &name).ok());
    EXPECT_TRUE(r.OptText("x", &x).ok());
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(x, c.x);
  }
}

// Every plain reader leaves its field alone on null; every nullable one empties it.
TEST(Reader, NullOverEveryKindOfField) {
  auto v = Parse(R"({"s":null,"i":null,"i32":null,"u":null,"b":null,"os":null,"ob":null,)"
                 R"("l":null,"m":null})");
  ASSERT_TRUE(v.ok());
  auto r = *ObjectReader::From(*v);
  // The starting values differ from the types' defaults, so a plain reader that stored an empty
  // string, 0 or false on null would be caught.
  std::string s = "s";
  int64_t i = 7;
  int32_t i32 = 8;
  uint64_t u = 9;
  bool b = true;
  std::optional<std::string> os = "os";
  std::optional<bool> ob = true;
  std::optional<std::vector<std::string>> l = std::vector<std::string>{"l"};
  std::optional<std::vector<std::pair<std::string, std::string>>> m =
      std::vector<std::pair<std::string, std::string>>{{"k", "v"}};
  EXPECT_TRUE(r.Text("s", &s).ok());
  EXPECT_TRUE(r.Int64("i", &i).ok());
  EXPECT_TRUE(r.Int32("i32", &i32).ok());
  EXPECT_TRUE(r.Uint64("u", &u).ok());
  EXPECT_TRUE(r.Bool("b", &b).ok());
  EXPECT_TRUE(r.OptText("os", &os).ok());
  EXPECT_TRUE(r.OptBool("ob", &ob).ok());
  EXPECT_TRUE(r.TextList("l", &l).ok());
  EXPECT_TRUE(r.TextMap("m", &m).ok());
  EXPECT_EQ(s, "s");
  EXPECT_EQ(i, 7);
  EXPECT_EQ(i32, 8);
  EXPECT_EQ(u, 9u);
  EXPECT_TRUE(b);
  EXPECT_FALSE(os.has_value());
  EXPECT_FALSE(ob.has_value());
  EXPECT_FALSE(l.has_value());
  EXPECT_FALSE(m.has_value());
}

TEST(Reader, TypeAndRangeErrors) {
  struct Case {
    const char* body;
    bool ok;
  };
  // The limits of int64_t are accepted and one past the upper limit is refused. A null is no error
  // either: it counts as a missing member and leaves n alone.
  const Case cases[] = {
      {R"({"n":"5"})", false},
      {R"({"n":1.5})", false},
      {R"({"n":9223372036854775807})", true},
      {R"({"n":9223372036854775808})", false},
      {R"({"n":-9223372036854775808})", true},
      {R"({"n":null})", true},
      {R"({"n":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = Parse(c.body);
    ASSERT_TRUE(v.ok());
    int64_t n = 0;
    EXPECT_EQ(ObjectReader::From(*v)->Int64("n", &n).ok(), c.ok);
  }
  // 2^31 is one more than int32_t holds but fits int64_t, so it is the narrowing check in Int32
  // that has to refuse it.
  auto v = Parse(R"({"n":2147483648})");
  int32_t n32 = 0;
  EXPECT_FALSE(ObjectReader::From(*v)->Int32("n", &n32).ok());
  // An array parses well but is no record. From fails here, so no reader is left pointing into the
  // temporary.
  EXPECT_FALSE(ObjectReader::From(*Parse("[1]")).ok());
}

TEST(Reader, BadInputIsAnErrorNotACrash) {
  for (const char* in : {"", "{", "{\"a\":}", "nul", "{\"a\" 1}", "\xff"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Parse(in).ok());
  }
  std::string deep(100000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  // The input is also unterminated, so a bare failure would prove little; the message shows that
  // the depth limit stopped it.
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
}

TEST(Reader, ListsAndMaps) {
  auto v = Parse(R"({"paths":["/a",null,"/b"],"m":{"k":"v"},"empty":[]})");
  auto r = *ObjectReader::From(*v);
  std::optional<std::vector<std::string>> paths, empty, none;
  ASSERT_TRUE(r.TextList("paths", &paths).ok());
  // The null item becomes an empty string instead of being dropped, so later items keep their
  // positions.
  EXPECT_EQ(*paths, (std::vector<std::string>{"/a", "", "/b"}));
  ASSERT_TRUE(r.TextList("empty", &empty).ok());
  // An empty array gives a list with no items, while the missing "none" below leaves the optional
  // without a value.
  EXPECT_TRUE(empty.has_value() && empty->empty());
  ASSERT_TRUE(r.TextList("none", &none).ok());
  EXPECT_FALSE(none.has_value());
  std::optional<std::vector<std::pair<std::string, std::string>>> m;
  ASSERT_TRUE(r.TextMap("m", &m).ok());
  EXPECT_EQ(m->at(0).second, "v");
  EXPECT_FALSE(r.TextList("m", &paths).ok());
}

}  // namespace
}  // namespace larimo::json
