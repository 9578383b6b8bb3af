/*
 * Checks the decisions taken before a request goes to another device of the user: whether its
 * answer may be cached and under which key, which access value its path gets, and how a request is
 * copied around a new body. Req and Far build the two inputs, the request and the far device's
 * description, and tables of cases run them through cachePolicyFromRequest and
 * accessTypeFromRequest. Nothing is sent over a network here.
 */
#include "app/cache_policy.h"

#include <gtest/gtest.h>

#include "api/files.h"
#include "base/io.h"

namespace larimo::app {
namespace {

// The length is taken before the body is moved away. The target has to be one that NewRequest
// accepts, since its result is used at once.
http::Request Req(std::string_view method, std::string_view target, std::string body = "") {
  http::Request r = *http::NewRequest(method, target);
  if (!body.empty()) {
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = http::NewStringBody(std::move(body));
  }
  return r;
}

// The id matches the FAR1 in the paths of the cases, so only the version differs from one far
// device to the next.
message::UserDevice Far(std::string version) {
  message::UserDevice d;
  d.DeviceId = "FAR1";
  d.SdkVersion = std::move(version);
  return d;
}

TEST(CachePolicy, PolicyAndKeyPerRequest) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string version;
    bool range;
    int policy;
    std::string key;
  };
  const std::string list = "/api/file/basic/list/?deviceId=FAR1";
  // A root listing's key joins device id, root, filter and order: /pc-FAR1/private with f and o
  // gives FAR1/private_list_f_o. Versions compare by number, not as text: 0.2.37 gives policy 3,
  // while 0.2.38 and v0.10.0 give 2, though "0.10.0" sorts before "0.2.38". Policy 0 goes with an
  // empty key.
  const Case kCases[] = {
      {"root listing", "POST", list, R"({"path":"/pc-FAR1/private","filter":"f","order":"o"})", "",
       false, 1, "FAR1/private_list_f_o"},
      {"root listing with a slash", "POST", list,
       R"({"path":"/pc-FAR1/private/","filter":"f","order":"o"})", "", false, 1,
       "FAR1/private_list_f_o"},
      {"folder below a root", "POST", list, R"({"path":"/pc-FAR1/private/a","filter":"f"})", "",
       false, 0, ""},
      {"device only", "POST", list, R"({"path":"/pc-FAR1/"})", "", false, 0, ""},
      {"not JSON", "POST", list, "{oops", "", false, 0, ""},
      {"filter with a slash", "POST", list, R"({"path":"/d-FAR1/private","filter":"a/b"})", "",
       false, 0, ""},
      {"order climbing", "POST", list, R"({"path":"/d-FAR1/private","order":".."})", "", false, 0,
       ""},
      {"filter with a backslash", "POST", list, R"({"path":"/d-FAR1/private","filter":"a\\b"})", "",
       false, 0, ""},
      {"served file, new device", "GET", "/fileserve/FAR1/private/a.txt", "", "0.2.38", false, 2,
       "FAR1/fileserve/FAR1/private/a.txt"},
      {"served file, newer device", "GET", "/fileserve/FAR1/private/a.txt", "", "v0.10.0", false, 2,
       "FAR1/fileserve/FAR1/private/a.txt"},
      {"served file, old device", "GET", "/fileserve/FAR1/private/a.txt", "", "0.2.37", false, 3,
       "FAR1/fileserve/FAR1/private/a.txt"},
      {"served file, unreadable version", "GET", "/fileserve/FAR1/a", "", "new", false, 3,
       "FAR1/fileserve/FAR1/a"},
      {"served file with a range", "GET", "/fileserve/FAR1/a", "", "0.2.57", true, 0, ""},
      {"served file by HEAD", "HEAD", "/fileserve/FAR1/a", "", "0.2.57", false, 0, ""},
      {"online image", "GET", "/imageonline/small/FAR1/a.png", "", "0.2.57", false, 2,
       "FAR1/imageonline/small/FAR1/a.png"},
      {"recent groups", "GET", "/api/recent/actionGroup/list/", "", "", false, 1,
       "FAR1/api/recent/actionGroup/list/"},
      {"stars", "GET", "/api/star/action/list/", "", "", false, 1, "FAR1/api/star/action/list/"},
      {"shared users", "GET", "/api/device/sharedUsers/list/", "", "", false, 1,
       "FAR1/api/device/sharedUsers/list/"},
      {"other GET", "GET", "/api/device/info/", "", "", false, 0, ""},
      {"other POST", "POST", "/api/file/basic/remove/", "{}", "", false, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request r = Req(c.method, c.target, c.body);
    // A range outweighs the version: 0.2.57 is new enough for policy 2, yet the case with a range
    // expects 0.
    if (c.range) r.header.Set("Range", "bytes=0-1");
    auto plan = cachePolicyFromRequest(Far(c.version), r);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->policy, c.policy);
    EXPECT_EQ(plan->key, c.key);
    // The body read for the decision travels on unchanged.
    auto sent = ReadAll(*plan->request.body, 1 << 20);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, c.body);
  }
}

TEST(CachePolicy, OversizedListBodyIsRefused) {
  // One byte over the limit is the smallest body that has to be refused.
  http::Request r = Req("POST", "/api/file/basic/list/", std::string(kMaxForwardBody + 1, ' '));
  auto plan = cachePolicyFromRequest(Far(""), r);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message().rfind("param invalid", 0), 0u) << plan.error().message();
}

TEST(CachePolicy, AccessTypePerPath) {
  struct Case {
    const char* path;
    uint32_t access;
  };
  // Paths in one directory can differ: createFolder expects 511 and copy 255, so the whole path
  // has to be matched.
  const Case kCases[] = {
      {"/api/file/basic/list/", 511},
      {"/api/file/basic/remove/", 511},
      {"/api/file/basic/timeline/", 511},
      {"/api/file/image/timeline/", 511},
      {"/api/recent/action/list/", 511},
      {"/api/star/action/add/", 511},
      {"/api/file/basic/createFolder/", 511},
      {"/api/task/cancel/", 259},
      {"/fileserve/FAR1/a", 255},
      {"/api/file/basic/copy/", 255},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(accessTypeFromRequest(Req("POST", c.path)), c.access);
  }
}

TEST(CachePolicy, CloneRequestSetsTheNewLength) {
  http::Request r = Req("POST", "/api/file/basic/copy/", "old body");
  r.header.Set("Transfer-Encoding", "chunked");
  http::Request c = cloneRequest(r, "a longer body");
  // "a longer body" has 13 bytes and "old body" 8. Field and header must both follow the new body,
  // and a leftover chunked encoding would contradict the Content-Length.
  EXPECT_EQ(c.contentLength, 13);
  EXPECT_EQ(c.header.Get("Content-Length"), "13");
  EXPECT_FALSE(c.header.Has("Transfer-Encoding"));
  EXPECT_EQ(*ReadAll(*c.body, 100), "a longer body");
}

}  // namespace
}  // namespace larimo::app
