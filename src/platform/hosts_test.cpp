/*
 * Writes small hosts files into the test folder and checks both readers against them, with a
 * missing file as the last case. The two tests use different file names, so they can run at the
 * same time, and each removes its file at the end.
 */
#include "platform/hosts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace larimo::platform {
namespace {

TEST(Hosts, LookupTable) {
  std::string path = std::string(testing::TempDir()) + "hosts_test_file";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first lookup.
  std::ofstream(path) << "127.0.0.1 localhost\n"
                         "# 10.0.0.1 commented.example\n"
                         "10.0.0.2\tapi.Example.com  www.example.com # trailing\n"
                         "::1 ip6-localhost\n";
  struct Case {
    const char* host;
    // An empty optional means the name must not be found, as with "trailing", which stands after a
    // # on an otherwise valid line.
    std::optional<std::string> want;
  } cases[] = {
      {"localhost", "127.0.0.1"},      {"API.example.com", "10.0.0.2"},
      {"www.example.com", "10.0.0.2"}, {"commented.example", std::nullopt},
      {"ip6-localhost", "::1"},        {"", std::nullopt},
      {"trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the host in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LookupHostsFile(c.host, path), c.want);
  }
  EXPECT_EQ(LookupHostsFile("localhost", path + ".missing"), std::nullopt);
  std::remove(path.c_str());
}

TEST(Hosts, WholeFileAsATable) {
  std::string path = std::string(testing::TempDir()) + "hosts_table_file";
  std::ofstream(path) << "127.0.0.1 localhost\n"
                         "; 10.0.0.9 semicolon.example\n"
                         "# 10.0.0.1 commented.example\n"
                         "10.0.0.2\tapi.Example.com  www.example.com # trailing\n"
                         "10.0.0.3 www.example.com\n"
                         "::1 ip6-localhost\n";
  std::map<std::string, std::string> want = {{"localhost", "127.0.0.1"},
                                             {"api.example.com", "10.0.0.2"},
                                             {"www.example.com", "10.0.0.2"},
                                             {"ip6-localhost", "::1"}};
  EXPECT_EQ(ReadHostsFile(path), want);
  EXPECT_TRUE(ReadHostsFile(path + ".missing").empty());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace larimo::platform
