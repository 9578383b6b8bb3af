/*
 * Exercises sealing and opening in temporary folders: the round trip, the file modes left behind,
 * and the values that must be refused.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace larimo::platform {
namespace {

using testutil::TempDir;

TEST(Secret, RoundTripWithoutTheSecretInTheOutput) {
  TempDir d;
  std::string dir = d.path() + "/larimo";
  auto p = Protect(dir, "session-1234567890");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(IsProtected(*p));
  EXPECT_EQ(p->find("session"), std::string::npos);
  EXPECT_NE(*Protect(dir, "session-1234567890"), *p);  // fresh nonce each time
  EXPECT_EQ(Unprotect(dir, *p).value_or(""), "session-1234567890");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/" + kSecretKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Secret, PlainValuesPassAndForeignOnesFail) {
  TempDir d;
  // The folder does not exist yet, which shows that a plain value needs no key.
  EXPECT_EQ(Unprotect(d.path() + "/a", "plain-session").value_or(""), "plain-session");
  auto p = Protect(d.path() + "/a", "s");
  ASSERT_TRUE(p.ok());
  // Gives folder b a key of its own, so the next check fails on the tag and not on a missing file.
  ASSERT_TRUE(Protect(d.path() + "/b", "other").ok());
  EXPECT_FALSE(Unprotect(d.path() + "/b", *p).ok());  // another key: no session
  std::string damaged = *p;
  // The sealed "s" is 29 bytes, so its base64 ends in one "=" and this character carries tag bits.
  damaged[damaged.size() - 3] ^= 1;
  EXPECT_FALSE(Unprotect(d.path() + "/a", damaged).ok());
  // Three characters are no whole base64 group, so this fails before the key is read.
  EXPECT_FALSE(Unprotect(d.path() + "/a", std::string(kProtectedMarker) + "%%%").ok());
}

}  // namespace
}  // namespace larimo::platform
