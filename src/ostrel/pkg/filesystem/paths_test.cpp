/*
 * Checks how owner and group texts resolve and how paths are expanded, cleaned and created. The
 * path tests run with the home setting pointed at a fresh temporary directory, so what they create
 * stays out of the user's own home. Some lookups use the system's accounts: they need a user named
 * root with id 0 and home /root, and a group named root.
 */
#include "ostrel/pkg/filesystem/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/pkg/filesystem/ownership.h"
#include "testing/temp_dir.h"

namespace larimo::ostrel::filesystem {
namespace {

using testutil::TempDir;

TEST(Ownership, ParsesIdentifiers) {
  using K = OwnershipIdentifierKind;
  struct Case {
    std::string_view text;
    K kind;
    std::string_view value;
  };
  // Refused texts come with an empty value as well, so those rows also check that nothing of the
  // bad input is handed on.
  const Case cases[] = {
      {"", K::Invalid, ""},
      {"id:007", K::Invalid, ""},
      {"id:", K::Invalid, ""},
      {"id:1x", K::Invalid, ""},
      {"sid:", K::Invalid, ""},
      {"id:0", K::POSIXID, "0"},
      {"id:1000", K::POSIXID, "1000"},
      {"sid:S-1-5", K::WindowsSID, "S-1-5"},
      {"alice", K::Name, "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [kind, value] = ParseOwnershipIdentifier(c.text);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(value, c.value);
  }
}

TEST(Ownership, Specifications) {
  auto none = NewOwnershipSpecification("", "");
  ASSERT_TRUE(none.ok());
  // The optionals are tested for presence, not value: an id of 0 would count as present here.
  EXPECT_FALSE(none->owner || none->group);
  auto ids = NewOwnershipSpecification("id:1000", "id:0");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids->owner, 1000u);
  EXPECT_EQ(*ids->group, 0u);
  auto names = NewOwnershipSpecification("root", "root");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names->owner, 0u);
  EXPECT_EQ(NewOwnershipSpecification("id:007", "").error().message(),
            "invalid owner specification");
  EXPECT_EQ(NewOwnershipSpecification("", "sid:").error().message(), "invalid group specification");
  EXPECT_EQ(NewOwnershipSpecification("sid:S-1-5", "").error().message(),
            "Windows SIDs not supported on POSIX systems");
  EXPECT_FALSE(NewOwnershipSpecification("no-such-user-h27", "").ok());
}

// The home-directory setting is process-wide: restore it.
class HomeSetting : public ::testing::Test {
 protected:
  // The old value has to be read before it is overwritten, or TearDown would have nothing to
  // restore.
  void SetUp() override {
    saved_ = HomeDirectory();
    SetHomeDirectory(home_.path());
  }
  void TearDown() override { SetHomeDirectory(saved_); }
  TempDir home_;
  std::string saved_;
};

TEST_F(HomeSetting, Normalize) {
  EXPECT_EQ(*Normalize("~"), home_.path());
  // The home is put in first, then the cleaning removes "a/.." and the final slash, leaving "b"
  // below it.
  EXPECT_EQ(*Normalize("~/a/../b/"), home_ / "b");
  EXPECT_EQ(*Normalize("/x//y/./z"), "/x/y/z");
  EXPECT_EQ(*Normalize("~root/x"), "/root/x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Normalize("rel"), std::string(cwd) + "/rel");
  // Only the start of the message is compared; the rest depends on how the account lookup failed.
  EXPECT_EQ(Normalize("~no-such-user-h27/x")
                .error()
                .message()
                .rfind("unable to perform tilde expansion: unable to lookup user", 0),
            0u);
}

TEST_F(HomeSetting, DataDirectory) {
  auto p = Ostrel(false, {"sessions"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, home_ / ".sync2way/sessions");
  struct stat st;
  EXPECT_NE(stat(p->c_str(), &st), 0);  // not made without create
  ASSERT_TRUE(Ostrel(true, {"sessions"}).ok());
  ASSERT_EQ(stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((home_ / ".sync2way").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  home_.Write("plain", "");
  // The file exists, so the refusal comes from its name lacking a leading dot and not from lstat.
  EXPECT_FALSE(MarkHidden(home_ / "plain").ok());
}

}  // namespace
}  // namespace larimo::ostrel::filesystem
