/*
 * Checks path splitting with a table of good paths and two that are refused, then the order in
 * which the session id sources are asked. The last test has each mock built once, so a mock that
 * no longer fits its interface stops the build.
 */
#include "api/virtual_path.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/mocks.h"

namespace larimo::api {
namespace {

struct SplitCase {
  std::string_view path;
  std::string_view id;
  std::string_view root;
  std::string_view rel;
};

TEST(SplitDeviceRoot, Cases) {
  // In "/x-/cache" the dash ends the label, so nothing follows it and the id is empty, yet the
  // split still succeeds.
  const SplitCase kCases[] = {
      {"/Office-PC-1A2B3C4D/private/docs/a.txt", "1A2B3C4D", "private", "/docs/a.txt"},
      {"/Office-PC-1A2B3C4D", "1A2B3C4D", "/", ""},
      {"/1A2B3C4D/share", "1A2B3C4D", "share", ""},
      {"/Office-PC-1A2B3C4D/", "1A2B3C4D", "", ""},
      {"/Office-PC-1A2B3C4D/cache/", "1A2B3C4D", "cache", "/"},
      {"/x-/cache", "", "cache", ""},
      {"/Office-PC-1A2B3C4D/usb0", "1A2B3C4D", "usb0", ""},
      {"/1A2B3C4D", "1A2B3C4D", "/", ""},
      {"/", "", "/", ""},
  };
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = SplitDeviceRoot(c.path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->deviceId, c.id);
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->relative, c.rel);
  }
}

TEST(SplitDeviceRoot, EmptyPath) {
  for (std::string_view p : {"", "photos/a.jpg"}) {
    auto r = SplitDeviceRoot(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrEmptyPath));
  }
}

TEST(FindSessionId, HeaderThenCookie) {
  http::Request r;
  EXPECT_EQ(FindSessionId(r), "");
  r.header.Set("Cookie", "a=1; sessionid=cookie");
  EXPECT_EQ(FindSessionId(r), "cookie");
  // An empty header must not hide the cookie.
  r.header.Set("sessionid", "");
  EXPECT_EQ(FindSessionId(r), "cookie");
  // The different spelling shows that header names are matched without regard to case.
  r.header.Set("SessionId", "head");
  EXPECT_EQ(FindSessionId(r), "head");
}

TEST(Mocks, Compile) {
  MockApp app;
  MockFileExplorer ex;
  MockServerPeer peer;
  MockTransport tr;
  MockAppSuper super;
  MockBisyncApp bapp;
  MockBisyncService bsvc;
  MockDeviceService dsvc;
  MockUserService usvc;
  EXPECT_CALL(app, DeviceId()).WillOnce(testing::Return("1A2B3C4D"));
  EXPECT_EQ(app.DeviceId(), "1A2B3C4D");
}

}  // namespace
}  // namespace larimo::api
