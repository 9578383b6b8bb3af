/*
 * Runs OpenURLWith against a shell script in a temporary directory made for each test, and checks
 * what the script wrote down. The script prints noise and exits with 3, so a call that returns Ok
 * also shows that neither becomes an error.
 */
#include "lib/openurl/openurl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace larimo::openurl {
namespace {

// A stand-in opener: a script that records its arguments, after a pause so that a caller
// that does not wait would look too early.
class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/ouXXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    script_ = dir_ + "/opener";
    out_ = dir_ + "/args";
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before it is run.
    std::ofstream(script_) << "#!/bin/sh\nsleep 0.2\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > '"
                           << out_ << "'\necho noise; echo more noise >&2\nexit 3\n";
    ASSERT_EQ(::chmod(script_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files a test may leave go first.
    for (const auto& f : {script_, out_, dir_ + "/PWNED"}) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
  }
  // The recorded arguments, "" when the opener did not run.
  std::string Recorded() {
    std::ifstream in(out_);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    // Removed after reading, so the next call cannot see an old record.
    std::remove(out_.c_str());
    return ss.str();
  }
  std::string dir_, script_, out_;
};

TEST_F(OpenURLTest, PassesTheUrlAsOneArgumentAndWaits) {
  const std::string urls[] = {
      "http://127.0.0.1:8896/web/index.html?_r=42",
      "HTTPS://example.net/a b",
      "http://x/?q=$(touch " + dir_ + "/PWNED);`touch " + dir_ + "/PWNED`|touch " + dir_ +
          "/PWNED&'\"",
  };
  for (const auto& url : urls) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(OpenURLWith(script_.c_str(), url).ok()) << url;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // A count of 1 shows that spaces and quotes did not split the URL.
    EXPECT_EQ(Recorded(), "1\n" + url + "\n");
  }
  EXPECT_NE(::access((dir_ + "/PWNED").c_str(), F_OK), 0) << "the URL ran a command";
}

TEST_F(OpenURLTest, RefusesOtherUrls) {
  for (const char* url : {"", "file:///etc/passwd", "javascript:alert(1)", "-http://x", " http://x",
                          "httpx://x", "http:/x", "http://x\nrm -rf ~", "https://x\x7f"}) {
    EXPECT_FALSE(OpenURLWith(script_.c_str(), url).ok()) << url;
  }
  // Longer than the script's 0.2 s pause, so an opener started by mistake would have left its
  // record by now.
  usleep(300 * 1000);
  EXPECT_EQ(Recorded(), "") << "an opener ran for a refused URL";
}

TEST_F(OpenURLTest, OpenerFailuresAreNotReported) {
  // A name with a slash is used as a path; the next one has none and is searched for on PATH.
  EXPECT_TRUE(OpenURLWith((dir_ + "/no-such-opener").c_str(), "http://x/").ok());
  EXPECT_TRUE(OpenURLWith("larimo-no-such-opener-on-path", "http://x/").ok());
}

}  // namespace
}  // namespace larimo::openurl
