#include "conn/assets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/settings/settings.h"

namespace larimo::conn {
namespace {

class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/asset_key.pem";
    std::ofstream(path_) << "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----\n";
    s_.clientKeyFile = path_;
    s_.caCertFile = ::testing::TempDir() + "/missing-ca.crt";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
  platform::Settings s_;
};

TEST_F(AssetTest, BackslashNamesFindTheEntryAndCopiesAreFresh) {
  auto a = Asset(s_, "keys/base.key.pem");
  auto b = Asset(s_, "keys\\base.key.pem");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  a->assign("changed");
  EXPECT_EQ(*Asset(s_, "keys/base.key.pem"), *b);
}

TEST_F(AssetTest, UnknownNamesAndUnreadableFiles) {
  for (const char* name : {"KEYS/base.key.pem", "/keys/base.key.pem", "keys", "keys/favicon"}) {
    auto r = Asset(s_, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), std::string("Asset ") + name + " not found");
  }
  auto r = Asset(s_, "keys/ca.crt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message().rfind("Asset keys/ca.crt can't read by error: Read \"keys/ca.crt\"", 0),
      0u)
      << r.error().message();
}

TEST_F(AssetTest, MustAssetStopsTheProcess) {
  EXPECT_DEATH(MustAsset(s_, "nope"), "asset: Asset\\(nope\\): Asset nope not found");
}

}  // namespace
}  // namespace larimo::conn
