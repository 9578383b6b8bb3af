/*
 * Pins down the text-level rules of the layer with tables of inputs and expected results: path
 * cleaning and ordering, mode and type names, case folding and tilde expansion. No test touches
 * files. The only shared state is the HOME variable, which its test changes and then puts back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/fs/filesystem.h"
#include "lib/fs/walk.h"

namespace larimo::fs {
namespace {

TEST(Canonicalize, Table) {
  struct Case {
    std::string_view in;
    // Empty can stand for refusal because a successful result is never empty; the root comes back
    // as ".".
    std::string_view out;  // empty: refused
  };
  // The backslash cases show the double reading. "a\..\..\x" is one plain element, but with
  // slashes it cleans to "../x", so it is refused. "a\..\b" would clean to "b", which does not
  // climb, so it is accepted and returned with its backslashes untouched.
  const Case kCases[] = {
      {"a/b/../c", "a/c"},
      {"/x", "x"},
      {"/", "."},
      {".", "."},
      {"a/./b//c", "a/b/c"},
      {"", "."},
      {"a/b/", "a/b"},
      {"/../x", "x"},
      {"../x", ""},
      {"a/../../b", ""},
      {"..", ""},
      {"..\\x", ""},
      {"a\\..\\..\\x", ""},
      {"a\\b", "a\\b"},
      {"a\\..\\b", "a\\..\\b"},
      {"...", "..."},
      {"a/..b", "a/..b"},
      {"\\\\srv\\x", ""},
      {"\\\\", ""},
      {"//srv/x", "srv/x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = Canonicalize(c.in);
    if (c.out.empty()) {
      // ASSERT rather than EXPECT, so that the test stops before asking a successful result for
      // its error.
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), ErrNotRelative));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, out;
  };
  // In "../../a" the second ".." must not cancel the first, which is why kept leading ".."
  // elements are counted. In "a/b/../../.." two of them remove b and a, and the third has nothing
  // left to remove, so it stays. In a rooted path such a ".." vanishes.
  const Case kCases[] = {{"", "."},
                         {"/", "/"},
                         {"//a//b/", "/a/b"},
                         {"/../..", "/"},
                         {"a/../..", ".."},
                         {"../../a", "../../a"},
                         {"./a/./", "a"},
                         {"a/b/../../..", ".."},
                         {"/a/b", "/a/b"},
                         {"a/b", "a/b"},
                         {"a/", "a"},
                         {"a/.", "a"},
                         {"/a/..", "/"},
                         {"..", ".."},
                         {"/.a/..b/...", "/.a/..b/..."}};
  for (const Case& c : kCases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  // Joining relies on cleaning: "a/" and "b" first make "a//b", and the doubled slash then
  // collapses.
  EXPECT_EQ(JoinPath(".", "x"), "x");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
}

TEST(PathCompare, Table) {
  struct Case {
    std::string_view l, r;
    bool less;
  };
  // The expected order puts paths with fewer slashes first and compares bytes only between equal
  // counts. So "b" precedes "a/x", and "a\xff" precedes "a/b". Bytes count as unsigned: 'b' comes
  // before 0xe4.
  const Case kCases[] = {
      {"x", "/x", true},      {"/x", "x", false},      {"a", "a", false},
      {"", "a", true},        {"", "", false},         {"b", "a/x", true},
      {"a/z", "a/b/y", true}, {"a/b", "a/b/", true},   {"a/b", "a/x", true},
      {"a/x", "a/b", false},  {"a/b/y", "a/z", false}, {"a\xff", "a/b", true},
      {"ab", "a\xe4", true},  {"/a/b", "/a/c", true},  {"a/b/c", "a/b/d", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.l) + " < " + std::string(c.r));
    EXPECT_EQ(PathCompare(c.l, c.r), c.less);
  }
  std::vector<std::string> paths = {"a", "b", "c", "a/x", "a/z", "a/b", "a/b/y"};
  std::sort(paths.begin(), paths.end(),
            [](const std::string& l, const std::string& r) { return PathCompare(l, r); });
  // "a/z" precedes "a/b/y" despite the larger letter, having one slash against two.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c", "a/b", "a/x", "a/z", "a/b/y"}));
}

TEST(FileMode, Text) {
  struct Case {
    uint32_t mode;
    std::string_view text;
  };
  // Letters follow bit position, highest first, whatever the order in the expression. A character
  // device carries two type bits and so prints "Dc".
  const Case kCases[] = {
      {0, "----------"},
      {0755, "-rwxr-xr-x"},
      {FileMode::kDir | 0700, "drwx------"},
      {FileMode::kSymlink | 0777, "Lrwxrwxrwx"},
      {FileMode::kDevice | FileMode::kCharDevice | 0620, "Dcrw--w----"},
      {FileMode::kDir | FileMode::kSticky | 0777, "dtrwxrwxrwx"},
      {FileMode::kSetuid | FileMode::kSetgid | 0644, "ugrw-r--r--"},
      {FileMode::kNamedPipe | FileMode::kSocket | FileMode::kIrregular, "pS?---------"},
      {FileMode::kAppend | FileMode::kExclusive | FileMode::kTemporary, "alT---------"},
  };
  for (const Case& c : kCases) EXPECT_EQ(FileMode(c.mode).String(), c.text);
}

TEST(FilesystemType, Text) {
  EXPECT_EQ(String(FilesystemType::kBasic), "basic");
  EXPECT_EQ(String(FilesystemType::kFake), "fake");
  // The enum has a fixed underlying type, so 7 is a valid value even though it has no name.
  EXPECT_EQ(String(static_cast<FilesystemType>(7)), "unknown");
  EXPECT_EQ(UnmarshalText("fake"), FilesystemType::kFake);
  EXPECT_EQ(UnmarshalText("FAKE"), FilesystemType::kBasic);
  EXPECT_EQ(UnmarshalText(""), FilesystemType::kBasic);
}

TEST(EventType, MergeAndText) {
  EXPECT_EQ(Merge(EventType::kNonRemove, EventType::kRemove), EventType::kMixed);
  EXPECT_EQ(String(Merge(EventType::kNonRemove, EventType::kRemove)), "mixed");
  EXPECT_EQ(String(EventType::kNonRemove), "non-remove");
  EXPECT_EQ(String(EventType::kRemove), "remove");
  // 4 lies outside the two-bit set. The call ends the process, so the death test runs it in a
  // child and matches the message.
  EXPECT_DEATH((void)String(static_cast<EventType>(4)), "bug: Unknown event type");
}

TEST(UnicodeLowercase, FoldsForComparison) {
  EXPECT_EQ(UnicodeLowercase("ABC/Ünï"), "abc/ünï");
  // Lowercasing alone would keep the final sigma "ς" distinct from "σ". Going through uppercase
  // first turns both into "Σ" and then "σ".
  EXPECT_EQ(UnicodeLowercase("ΣΑΣ"), UnicodeLowercase("σας"));
  // The byte 0xff is never valid UTF-8; it is kept, and folding resumes at the next byte. The
  // literal is split because B is a hex digit and would otherwise extend the escape.
  EXPECT_EQ(UnicodeLowercase(std::string("a\xff"
                                         "B")),
            std::string("a\xff"
                        "b"));
}

TEST(ExpandTilde, UsesHome) {
  const char* old = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer from getenv. Afterwards, old
  // only tells whether HOME was set at all.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*ExpandTilde("~"), "/home/u");
  EXPECT_EQ(*ExpandTilde("~/docs"), "/home/u/docs");
  // Only "~" alone or before a slash is expanded, so "~x" stays an ordinary name.
  EXPECT_EQ(*ExpandTilde("~x/docs"), "~x/docs");
  EXPECT_EQ(*ExpandTilde("/a/~"), "/a/~");
  unsetenv("HOME");
  EXPECT_TRUE(Is(ExpandTilde("~/x").error(), ErrNoHome));
  if (old) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace larimo::fs
