/*
 * Checks the validators and text conversions by comparing error messages, with an empty message
 * standing for success, and then the session and archive files by saving and loading them. The
 * validation tests mostly walk tables or start from one valid record and spoil a single field. The
 * file tests share a fixture that points the process-wide home directory at a temporary folder, so
 * they must restore it before the next test runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/configuration.h"
#include "ostrel/pkg/session/session.h"
#include "ostrel/pkg/session/store.h"
#include "platform/secret.h"

namespace larimo::ostrel::session {
namespace {

// Flattens a result to its message, or to "" on success, so one string comparison checks both the
// outcome and the text.
std::string ErrText(const larimo::Status& st) { return st ? "" : st.error().message(); }

// The protocol is a plain int so that a case can also pass a number validation must refuse, such
// as 7.
url::URL MakeURL(int protocol, std::string user, std::string host, uint32_t port,
                 std::string path) {
  url::URL u;
  u.set_protocol(static_cast<url::Protocol>(protocol));
  u.set_username(user);
  u.set_hostname(host);
  u.set_port(port);
  u.set_path(path);
  return u;
}

TEST(URL, Validation) {
  struct Case {
    url::URL url;
    std::string_view want;
  };
  // The rows with two faults fix the order of the checks: the local URL with user "u" and port 22
  // must report the user name, so that check comes before the port. The Docker rows accept "C:/x"
  // and "~/x" as well as a leading slash, but not the bare "x/y".
  const Case cases[] = {
      {MakeURL(2, "", "", 0, ""), ""},
      {MakeURL(0, "", "", 0, "/a"), ""},
      {MakeURL(0, "", "", 22, "/a"), "local URL with non-zero port"},
      {MakeURL(0, "u", "", 22, "/a"), "local URL with non-empty username"},
      {MakeURL(0, "", "h", 0, "/a"), "local URL with non-empty hostname"},
      {MakeURL(0, "", "", 0, ""), "local URL with empty path"},
      {MakeURL(1, "", "", 0, "/a"), "SSH URL with empty hostname"},
      {MakeURL(1, "", "h", 0, ""), "SSH URL with empty path"},
      {MakeURL(11, "", "c", 0, "C:/x"), ""},
      {MakeURL(11, "", "c", 0, "~/x"), ""},
      {MakeURL(11, "", "c", 0, "x/y"), "Docker URL with incorrect first path character"},
      {MakeURL(11, "", "c", 5, "/x"), "Docker URL with non-zero port"},
      {MakeURL(11, "", "", 0, "/x"), "Docker URL with empty container identifier"},
      {MakeURL(7, "", "", 0, "/x"), "unknown or unsupported protocol"},
  };
  for (const Case& c : cases) {
    // Adds the URL's fields to a failure message, as the rows have no names.
    SCOPED_TRACE(c.url.ShortDebugString());
    EXPECT_EQ(ErrText(url::EnsureValid(&c.url)), c.want);
  }
  EXPECT_EQ(ErrText(url::EnsureValid(nullptr)), "nil URL");
  // Netpipe is expected as its number and Docker as a name, so callers can't count on a readable
  // word for each protocol.
  EXPECT_EQ(url::String(url::kProtocolNetpipe), "2");
  EXPECT_EQ(url::String(url::kProtocolDocker), "Docker");
}

// Each row's `set` changes one thing on a fresh configuration, `endpoint` is the flag passed to
// EnsureValid, and `want` is the beginning of the expected message.
TEST(Configuration, Validation) {
  struct Case {
    std::function<void(Configuration*)> set;
    bool endpoint;
    std::string_view want;
  };
  // The first two rows set the same valid synchronization mode and differ only in the flag: it is
  // refused for one endpoint and accepted for the whole session. Near the end, "id:01" is refused
  // for its leading zero while "id:7" passes.
  const Case cases[] = {
      {[](Configuration* c) { c->set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe); },
       true, "synchronization mode cannot be specified on an endpoint-specific basis"},
      {[](Configuration* c) { c->set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe); },
       false, ""},
      {[](Configuration* c) { c->set_synchronizationmode(sync_pb::SynchronizationMode(5)); }, false,
       "unknown or unsupported synchronization mode"},
      {[](Configuration* c) { c->set_scanmode(ScanMode(3)); }, true,
       "unknown or unsupported scan mode"},
      {[](Configuration* c) { c->set_stagemode(StageMode(3)); }, true,
       "unknown or unsupported staging mode"},
      {[](Configuration* c) { c->set_watchmode(WatchMode(4)); }, true,
       "unknown or unsupported watch mode"},
      {[](Configuration* c) { c->set_symlinkmode(sync_pb::SymlinkModeIgnore); }, true,
       "symbolic link handling mode cannot be specified on an endpoint-specific basis"},
      {[](Configuration* c) { c->add_ignores("a"); }, true,
       "ignores cannot be specified on an endpoint-specific basis"},
      {[](Configuration* c) { c->add_ignores(""); }, false, "invalid ignore pattern: "},
      {[](Configuration* c) { c->add_defaultignores("x"); }, true,
       "default ignores cannot be specified on an endpoint-specific basis (and are deprecated)"},
      {[](Configuration* c) { c->set_ignorevcsmode(sync_pb::IgnoreVCSModeIgnore); }, true,
       "VCS ignore mode cannot be specified on an endpoint-specific basis"},
      {[](Configuration* c) { c->set_defaultfilemode(0777); }, true,
       "invalid default file permission mode specified"},
      {[](Configuration* c) { c->set_defaultowner("id:01"); }, true,
       "invalid default owner specification"},
      {[](Configuration* c) { c->set_defaultgroup("id:7"); }, true, ""},
  };
  for (const Case& c : cases) {
    Configuration config;
    c.set(&config);
    SCOPED_TRACE(config.ShortDebugString());
    std::string got = ErrText(EnsureValid(&config, c.endpoint));
    // Only the beginning is compared, because a message such as "invalid ignore pattern: " goes on
    // with a detail that the table leaves open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    // Needed beside the prefix check: an empty `want` is a prefix of any message, so an unexpected
    // error would otherwise pass.
    EXPECT_EQ(got.empty(), c.want.empty());
  }
  EXPECT_EQ(ErrText(EnsureValid(nullptr, false)), "nil configuration");
}

TEST(Configuration, MergeTakesHigherSetFieldsAndConcatenatesIgnores) {
  Configuration lower, higher;
  lower.add_ignores("A");
  lower.set_maximumentrycount(7);
  lower.set_watchmode(::session::WatchModeNoWatch);
  lower.set_defaultowner("id:1");
  higher.add_ignores("B");
  // Catches a test for "is set" that narrows to 32 bits: 4294967296 would become 0, look unset,
  // and let the lower value 7 win.
  higher.set_maximumentrycount(uint64_t{1} << 32);  // low 32 bits zero
  higher.set_defaultgroup("id:2");
  Configuration m = MergeConfigurations(lower, higher);
  ASSERT_EQ(m.ignores_size(), 2);
  EXPECT_EQ(m.ignores(0), "A");
  EXPECT_EQ(m.ignores(1), "B");
  EXPECT_EQ(m.maximumentrycount(), uint64_t{1} << 32);
  // Watch mode and owner are set only in `lower`, so they must survive the merge, while the group
  // comes from `higher`.
  EXPECT_EQ(m.watchmode(), ::session::WatchModeNoWatch);
  EXPECT_EQ(m.defaultowner(), "id:1");
  EXPECT_EQ(m.defaultgroup(), "id:2");
  // The merge must build a new record; appending "B" to `lower` in place would make this 2.
  EXPECT_EQ(lower.ignores_size(), 1);
}

TEST(Modes, TextsAndDescriptions) {
  ScanMode scan{};
  // Names are matched with case, and the message repeats the input as given.
  EXPECT_EQ(ErrText(UnmarshalText("Full", &scan)), "unknown scan mode specification: Full");
  EXPECT_TRUE(UnmarshalText("accelerated", &scan));
  EXPECT_EQ(scan, ::session::ScanModeAccelerated);
  StageMode stage{};
  EXPECT_TRUE(UnmarshalText("neighboring", &stage));
  EXPECT_EQ(Description(stage), "Neighboring");
  WatchMode watch{};
  EXPECT_TRUE(UnmarshalText("no-watch", &watch));
  EXPECT_EQ(ErrText(UnmarshalText("poll", &watch)), "unknown watch mode specification: poll");
  // 13 is one past Saving (12), the first value beyond the end of the name table.
  EXPECT_EQ(Description(SessionStatus(13)), "Unknown");
  EXPECT_EQ(Description(Watching), "Watching for changes");
  EXPECT_EQ(String(Saving), "Saving");
}

TEST(Labels, Syntax) {
  EXPECT_TRUE(EnsureLabelKeyValid("example.com/name-1"));
  EXPECT_TRUE(EnsureLabelKeyValid("a"));
  EXPECT_FALSE(EnsureLabelKeyValid("-a"));
  // The name "a" is fine here; the key fails because a slash promises a prefix and none is given.
  EXPECT_FALSE(EnsureLabelKeyValid("/a"));
  // One character over the limit of 63.
  EXPECT_FALSE(EnsureLabelKeyValid(std::string(64, 'a')));
  EXPECT_TRUE(EnsureLabelValueValid(""));
  EXPECT_FALSE(EnsureLabelValueValid("a b"));
}

// Builds up a single record step by step, so the count of mechanisms goes from 0 to 1 to 2.
TEST(Selection, ExactlyOneMechanism) {
  Selection s;
  EXPECT_EQ(ErrText(EnsureValid(&s)), "no selection mechanisms present");
  s.set_all(true);
  EXPECT_TRUE(EnsureValid(&s));
  s.add_specifications("abcde");
  EXPECT_EQ(ErrText(EnsureValid(&s)), "multiple selection mechanisms present");
  // The cast picks the overload; a bare nullptr would fit the Session and State versions equally
  // well.
  EXPECT_EQ(ErrText(EnsureValid(static_cast<const Selection*>(nullptr))), "nil selection");
}

// The smallest record that passes EnsureValid, for tests to spoil or save. Its beta URL is a
// Netpipe one whose host name carries a token, which is the value the store has to protect.
Session ValidSession() {
  Session s;
  s.set_identifier("0b6e0c3a-5a4e-4c0b-8f65-1f9b2f0b7a11");
  s.set_version(::session::Version1);
  s.mutable_creationtime()->set_seconds(1);
  *s.mutable_alpha() = MakeURL(0, "", "", 0, "/a");
  *s.mutable_beta() = MakeURL(2, "", R"({"userToken":"SECRET-TOKEN","toRoot":"r"})", 0, "/b");
  // Calling the mutable accessors marks the three configurations as present though empty. Without
  // them EnsureValid would be given null and answer "nil configuration".
  s.mutable_configuration();
  s.mutable_configurationalpha();
  s.mutable_configurationbeta();
  return s;
}

// The record is rebuilt before each new fault, since validation stops at the first failure and an
// earlier fault would hide the later one.
TEST(Session, ValidationWrapsTheFirstFailure) {
  Session s = ValidSession();
  EXPECT_TRUE(EnsureValid(&s));
  s.mutable_alpha()->set_port(22);
  EXPECT_EQ(ErrText(EnsureValid(&s)), "invalid alpha URL: local URL with non-zero port");
  s = ValidSession();
  s.mutable_configurationbeta()->set_synchronizationmode(sync_pb::SynchronizationModeTwoWaySafe);
  EXPECT_EQ(ErrText(EnsureValid(&s)),
            "invalid beta-specific configuration: synchronization mode cannot be specified on "
            "an endpoint-specific basis");
  s = ValidSession();
  s.set_version(::session::Invalid);
  EXPECT_EQ(ErrText(EnsureValid(&s)), "unknown or unsupported session version");
  s = ValidSession();
  s.clear_creationtime();
  EXPECT_EQ(ErrText(EnsureValid(&s)), "missing creation time");
  s = ValidSession();
  (*s.mutable_labels())["ok"] = "bad value!";
  // A find from the end limited to position 0 is a "starts with" test; the label complaint that
  // follows is left open.
  EXPECT_EQ(ErrText(EnsureValid(&s)).rfind("invalid label value: ", 0), 0u);
}

class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; the path is read from
    // it afterwards.
    char tmpl[] = "/tmp/session-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The setting outlives the test, so the old value is kept for TearDown.
    saved_ = filesystem::HomeDirectory();
    filesystem::SetHomeDirectory(home_);
  }
  void TearDown() override {
    filesystem::SetHomeDirectory(saved_);
    std::filesystem::remove_all(home_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string home_;
  std::string saved_;
};

// The token must never reach the disk in the clear, yet the record comes back whole.
TEST_F(SessionFiles, TokenIsProtectedAtRestAndRoundTrips) {
  Session s = ValidSession();
  auto path = pathForSession(s.identifier());
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_TRUE(SaveSession(*path, s));
  std::string bytes = Read(*path);
  EXPECT_EQ(bytes.find("SECRET-TOKEN"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Session back;
  ASSERT_TRUE(LoadSession(*path, &back));
  // Comparing the serialized bytes covers all fields at once, including the host name that was
  // protected on disk.
  EXPECT_EQ(back.SerializeAsString(), s.SerializeAsString());
}

// Writes the record without SaveSession, so the host name is in plain text on disk and must come
// back unchanged.
TEST_F(SessionFiles, PlainRequestRecordStillLoads) {
  Session s = ValidSession();
  auto path = pathForSession(s.identifier());
  ASSERT_TRUE(path);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is loaded. The directory exists because pathForSession created it.
  std::ofstream(*path, std::ios::binary) << s.SerializeAsString();
  Session back;
  ASSERT_TRUE(LoadSession(*path, &back));
  EXPECT_EQ(back.beta().hostname(), s.beta().hostname());
}

TEST_F(SessionFiles, ArchiveRoundTripAndDirectories) {
  auto dir = pathForArchive("");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home_ + "/.sync2way/archives");
  auto path = pathForArchive("x");
  ASSERT_TRUE(path);
  ASSERT_TRUE(SaveArchive(*path, sync::Archive{}));
  sync::Archive back;
  EXPECT_TRUE(LoadArchive(*path, &back));
  // An empty archive has a null root, and loading must keep it null rather than make an empty
  // entry.
  EXPECT_EQ(back.root, nullptr);
}

}  // namespace
}  // namespace larimo::ostrel::session
