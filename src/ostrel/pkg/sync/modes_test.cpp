/*
 * Checks the texts, names and descriptions of the mode enumerations, the version-control ignore
 * list, the permission validators and the parsing of octal mode text. CheckTable does the common
 * work: each enumeration's test hands it the expected rows and the start of its parse error, and
 * the same assertions run for all of them.
 */
#include "ostrel/pkg/sync/modes.h"

#include <gtest/gtest.h>

#include "ostrel/pkg/filesystem/behavior/probe_mode.h"

namespace larimo::ostrel::sync {
namespace {

namespace behavior = filesystem::behavior;

// One row per value, including one outside each table.
struct Row {
  int32_t value;
  const char* name;
  const char* text;  // "" when the value has none
  const char* description;
  bool supported;
};

// Mode cannot be deduced from the arguments, so callers name it. unknownText is the error message
// up to the colon; the rejected text is appended to it here.
template <typename Mode>
void CheckTable(const std::vector<Row>& rows, const char* unknownText) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = static_cast<Mode>(r.value);
    EXPECT_EQ(IsDefault(m), r.value == 0);
    EXPECT_EQ(Supported(m), r.supported);
    EXPECT_EQ(Description(m), r.description);
    // The row's name is also the expected String result, which is why rows outside a table are
    // named by their decimal number.
    EXPECT_EQ(String(m), r.name);
    if (*r.text) {
      // Starts at 0, which no row with a text uses, so a parse that reported success without
      // storing anything would be caught.
      Mode parsed = static_cast<Mode>(0);
      ASSERT_TRUE(UnmarshalText(r.text, &parsed).ok());
      EXPECT_EQ(parsed, m);
      // Letter case matters.
      std::string upper = r.text;
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      EXPECT_EQ(UnmarshalText(upper, &parsed).error().message(),
                std::string(unknownText) + ": " + upper);
      // parsed still holds the value from the successful parse, which shows that the failed one
      // did not overwrite it.
      EXPECT_EQ(parsed, m);
    }
  }
  // The unset value has an empty text in its table, yet empty input must be refused and not read
  // as "default".
  Mode m = static_cast<Mode>(0);
  EXPECT_EQ(UnmarshalText("", &m).error().message(), std::string(unknownText) + ": ");
}

TEST(OstrelModes, SynchronizationMode) {
  // The final row, 5, lies just past the last named value and checks the fallbacks for unknown
  // numbers.
  CheckTable<SynchronizationMode>(
      {{0, "SynchronizationModeDefault", "", "Default", false},
       {1, "SynchronizationModeTwoWaySafe", "two-way-safe", "Two Way Safe", true},
       {2, "SynchronizationModeTwoWayResolved", "two-way-resolved", "Two Way Resolved", true},
       {3, "SynchronizationModeOneWaySafe", "one-way-safe", "One Way Safe", true},
       {4, "SynchronizationModeOneWayReplica", "one-way-replica", "One Way Replica", true},
       {5, "5", "", "Unknown", false}},
      "unknown synchronization mode specification");
}

TEST(OstrelModes, SymlinkMode) {
  // The unknown row is negative here, covering the sign in the decimal fallback.
  CheckTable<SymlinkMode>({{0, "SymlinkModeDefault", "", "Default", false},
                           {1, "SymlinkModeIgnore", "ignore", "Ignore", true},
                           {2, "SymlinkModePortable", "portable", "Portable", true},
                           {3, "SymlinkModePOSIXRaw", "posix-raw", "POSIX Raw", true},
                           {-1, "-1", "", "Unknown", false}},
                          "unknown symlink mode specification");
}

TEST(OstrelModes, IgnoreVCSMode) {
  CheckTable<IgnoreVCSMode>({{0, "IgnoreVCSModeDefault", "", "Default", false},
                             {1, "IgnoreVCSModeIgnore", "true", "Ignore", true},
                             {2, "IgnoreVCSModePropagate", "false", "Propagate", true},
                             {3, "3", "", "Unknown", false}},
                            "unknown VCS ignore specification");
}

// This enumeration lives in another namespace; the unqualified calls in CheckTable reach its
// functions through argument-dependent lookup on the enumeration type.
TEST(OstrelModes, ProbeMode) {
  CheckTable<behavior::ProbeMode>({{0, "ProbeModeDefault", "", "Default", false},
                                   {1, "ProbeModeProbe", "probe", "Probe", true},
                                   {2, "ProbeModeAssume", "assume", "Assume", true},
                                   {3, "3", "", "Unknown", false}},
                                  "unknown probe mode specification");
}

TEST(OstrelModes, VCSDirectoryIgnores) {
  // Compares the complete list, so a changed order fails as well as a changed entry.
  EXPECT_EQ(std::vector<std::string_view>(VCSDirectoryIgnores.begin(), VCSDirectoryIgnores.end()),
            (std::vector<std::string_view>{".git/", ".svn/", ".hg/", ".bzr/", "_darcs/"}));
}

TEST(OstrelModes, DefaultPermissionModes) {
  EXPECT_TRUE(EnsureDefaultFileModeValid(0644).ok());
  EXPECT_TRUE(EnsureDefaultFileModeValid(0600).ok());
  // 0755 has the execute bits 0111 beyond the permitted 0666. The same value is accepted for
  // directories below.
  EXPECT_EQ(EnsureDefaultFileModeValid(0755).error().message(),
            "executability bits detected in file mode");
  EXPECT_EQ(EnsureDefaultFileModeValid(0).error().message(),
            "zero-value file permission mode specified");
  EXPECT_TRUE(EnsureDefaultDirectoryModeValid(0755).ok());
  // 01777 is 0777 plus one higher bit, which is enough for the refusal.
  EXPECT_EQ(EnsureDefaultDirectoryModeValid(01777).error().message(),
            "non-permission bits detected in directory mode");
  EXPECT_EQ(EnsureDefaultDirectoryModeValid(0).error().message(),
            "zero-value directory permission mode specified");
}

TEST(OstrelModes, FileModeText) {
  struct Case {
    const char* text;
    filesystem::Mode want;
    const char* error;
  };
  // Text is read as octal with or without a leading zero, so "8" is not a digit, and signs,
  // prefixes and trailing blanks are refused. "0" parses, although the validators above reject a
  // zero mode. Eleven sevens need 33 bits, one more than fits.
  const Case cases[] = {
      {"644", 0644, ""},
      {"0755", 0755, ""},
      {"0", 0, ""},
      {"1777", 0, "mode contains disallowed bits"},
      {"", 0, "unable to parse numeric value"},
      {"8", 0, "unable to parse numeric value"},
      {"-1", 0, "unable to parse numeric value"},
      {"+7", 0, "unable to parse numeric value"},
      {"0o7", 0, "unable to parse numeric value"},
      {"77777777777", 0, "unable to parse numeric value"},  // beyond 32 bits
      {"7 ", 0, "unable to parse numeric value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker value that no row expects, so an untouched m can be told from a parsed one.
    filesystem::Mode m = 0123;
    Status st = filesystem::UnmarshalText(c.text, &m);
    EXPECT_EQ(st.error().message(), c.error);
    // Failing rows must leave the marker in place; their want column is not used.
    EXPECT_EQ(m, *c.error ? filesystem::Mode(0123) : c.want);
  }
}

}  // namespace
}  // namespace larimo::ostrel::sync
