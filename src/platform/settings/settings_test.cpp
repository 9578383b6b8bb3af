/*
 * Feeds short TOML texts through temporary files to LoadSettingsFile and checks the values taken
 * over, the exact error messages and the lengths of the defaults. The process-wide object is not
 * touched, so the tests do not depend on their order.
 */
#include "platform/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace larimo::platform {
namespace {

std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/settings_testXXXXXX";
  // mkstemp creates the file and writes its real name into path. The descriptor is closed at once
  // because the stream opens the file by name.
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path) << text;
  return path;
}

TEST(Settings, FileOverridesDefaults) {
  std::string path = WriteTemp(
      "cipherSalt = \"0123456789abcdef\"\ncaCertFile = \"/x/ca.crt\"\n"
      "allowLoopbackPeers = true\nhttpDnsEndpoints = [\"127.0.0.1:8053\", \"10.0.0.1\"]\n");
  Settings s;
  ASSERT_TRUE(LoadSettingsFile(path, &s).ok());
  EXPECT_TRUE(s.allowLoopbackPeers);
  EXPECT_EQ(s.httpDnsEndpoints, (std::vector<std::string>{"127.0.0.1:8053", "10.0.0.1"}));
  EXPECT_EQ(s.cipherSalt, "0123456789abcdef");
  EXPECT_EQ(s.caCertFile, "/x/ca.crt");
  // The file does not mention stunKey, so the default must survive.
  EXPECT_EQ(s.stunKey, Settings().stunKey);
  std::remove(path.c_str());
}

TEST(Settings, BadValuesNameTheKey) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Each text has a single fault, and the whole message is compared. Port 0 and port 99999 both
  // get past the digit check and fail on the range.
  const Case cases[] = {
      {"cipherSalt = \"short\"\n", "service.toml: cipherSalt: must be 16 bytes"},
      {"stunKey = 5\n", "service.toml: stunKey: not a text"},
      {"allowLoopbackPeers = \"yes\"\n", "service.toml: allowLoopbackPeers: not a boolean"},
      {"httpDnsEndpoints = \"1.2.3.4\"\n", "service.toml: httpDnsEndpoints: not a list"},
      {"httpDnsEndpoints = [\"dns.example:80\"]\n",
       "service.toml: httpDnsEndpoints: not an IPv4 address[:port]"},
      {"httpDnsEndpoints = [\"1.2.3.4:0\"]\n",
       "service.toml: httpDnsEndpoints: not an IPv4 address[:port]"},
      {"httpDnsEndpoints = [\"1.2.3.4:99999\"]\n",
       "service.toml: httpDnsEndpoints: not an IPv4 address[:port]"},
  };
  for (const Case& c : cases) {
    std::string path = WriteTemp(c.text);
    // New for each row, so nothing carries over from the row before.
    Settings s;
    Status st = LoadSettingsFile(path, &s);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().message(), c.want);
    std::remove(path.c_str());
  }
}

// Defaults do not pass through the length checks for file values, so a wrong length in the header
// would show only here.
TEST(Settings, DefaultsHaveTheLengthsPeersNeed) {
  Settings s;
  EXPECT_EQ(s.cipherSalt.size(), 16u);
  EXPECT_EQ(s.stunKey.size(), 16u);
  EXPECT_EQ(s.stunIV.size(), 16u);
}

}  // namespace
}  // namespace larimo::platform
