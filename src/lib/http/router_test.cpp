/*
 * Checks the router from the outside: requests are served into a recorder, and the recorded code,
 * body and headers are compared. Fixture handlers write their own name and parameters, so a body
 * shows both which route won and what it captured. Separate small routers cover overlapping
 * patterns and registrations that must abort.
 */
#include "lib/http/router.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace larimo::http {
namespace {

// The target is written as a client sends it, percent-encoding included, and must parse: the
// result is dereferenced either way.
Request Req(std::string method, std::string target) {
  auto r = NewRequest(method, target);
  EXPECT_TRUE(r.ok());
  return *r;
}

// A router with the route shapes the application uses; each handle answers its name and
// parameters.
struct Fixture {
  Router router;
  Fixture() {
    // Captures the name by copy, since the returned handler outlives this call. Parameters follow
    // the order of `items`, as in "image img=small filepath=/PC-1A/p.jpg".
    auto answer = [](std::string name) {
      return [name](ResponseWriter& w, Request&, const Params& ps) {
        std::string body = name;
        for (const auto& p : ps.items) body += " " + p.key + "=" + p.value;
        (void)w.Write(body);
      };
    };
    router.POST("/api/file/basic/list/", answer("list"));
    RouterGet(router, "/api/recent/actionGroup/list/", answer("groups"));
    router.DELETE("/api/recent/actionGroup/:groupId/", answer("delgroup"));
    RouterGet(router, "/fileserve/*filepath", answer("fileserve"));
    router.GET("/imageonline/:img/*filepath", answer("image"));
    router.GET("/api/task/list/:taskType", answer("tasks"));
    router.GET("/", answer("root"));
  }
  // The recorder is new for each call but the router is shared, so a hook set on it affects the
  // calls that follow.
  ResponseRecorder Serve(std::string method, std::string target) {
    ResponseRecorder w;
    Request r = Req(method, target);
    router.ServeHTTP(w, r);
    return w;
  }
};

TEST(Router, MatchesRoutesAndParameters) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/api/file/basic/list/", "list"},
      {"GET", "/api/recent/actionGroup/list/", "groups"},
      {"DELETE", "/api/recent/actionGroup/42/", "delgroup groupId=42"},
      {"GET", "/fileserve/PC-1A/private/a%20b.txt", "fileserve filepath=/PC-1A/private/a b.txt"},
      {"GET", "/fileserve/", "fileserve filepath=/"},
      {"HEAD", "/fileserve/x", ""},
      {"GET", "/imageonline/small/PC-1A/p.jpg", "image img=small filepath=/PC-1A/p.jpg"},
      {"GET", "/api/task/list/copy", "tasks taskType=copy"},
      {"GET", "/", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = f.Serve(c.method, c.target);
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(w.code, 200);
      EXPECT_EQ(w.body, c.body);
    }
  }
}

// One redirect must carry every correction: "/api//recent/./actionGroup/list?x=1" loses the empty
// and "." elements, gains the slash and keeps its query. POST gets 307 so that the client repeats
// its method and body.
TEST(Router, RedirectsTrailingSlashAndCleanedPaths) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* location;
  };
  const Case cases[] = {
      {"POST", "/api/file/basic/list", 307, "/api/file/basic/list/"},
      {"GET", "/api/recent/actionGroup/list", 301, "/api/recent/actionGroup/list/"},
      {"GET", "/fileserve", 301, "/fileserve/"},
      {"GET", "/API/Recent/actionGroup/LIST/", 301, "/api/recent/actionGroup/list/"},
      {"GET", "/api//recent/./actionGroup/list?x=1", 301, "/api/recent/actionGroup/list/?x=1"},
      {"GET", "/api/task/list/copy/", 301, "/api/task/list/copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = f.Serve(c.method, c.target);
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.header.Get("Location"), c.location);
  }
}

TEST(Router, MethodNotAllowedOptionsAndNotFound) {
  Fixture f;
  // Only POST has a route here; OPTIONS is listed too because the router answers it itself.
  auto w = f.Serve("GET", "/api/file/basic/list/");
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.header.Get("Allow"), "OPTIONS, POST");
  EXPECT_EQ(w.body, "Method Not Allowed\n");

  w = f.Serve("OPTIONS", "/api/recent/actionGroup/7/");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.header.Get("Allow"), "DELETE, OPTIONS");
  EXPECT_EQ(w.body, "");

  // The image route is registered for GET alone; HEAD is allowed through its fallback to GET.
  w = f.Serve("POST", "/imageonline/big/x");
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.header.Get("Allow"), "GET, HEAD, OPTIONS");

  // The "/" route matches the root only, so it does not catch this path.
  w = f.Serve("GET", "/nothing/here");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");

  f.router.notFound = [](ResponseWriter& w, Request&) { WriteError(w, "Not Found", 404); };
  w = f.Serve("GET", "/nothing/here");
  EXPECT_EQ(w.body, "Not Found\n");
}

TEST(Router, StaticWinsOverParameterWithBacktracking) {
  Router r;
  r.GET("/a/:id/x", [](ResponseWriter& w, Request&, const Params& p) {
    (void)w.Write("param " + p.ByName("id"));
  });
  r.GET("/a/b/y", [](ResponseWriter& w, Request&, const Params&) { (void)w.Write("static"); });
  r.GET("/a/*rest", [](ResponseWriter& w, Request&, const Params& p) {
    (void)w.Write("rest " + p.ByName("rest"));
  });
  auto serve = [&](std::string target) {
    ResponseRecorder w;
    Request req = Req("GET", target);
    r.ServeHTTP(w, req);
    return w.body;
  };
  EXPECT_EQ(serve("/a/b/y"), "static");
  // The static "b" is tried first but has no "x" below it, so the search goes back and binds id to
  // "b".
  EXPECT_EQ(serve("/a/b/x"), "param b");
  // Neither "b" nor ":id" leads to "z", so the catch-all takes the rest with its leading slash.
  EXPECT_EQ(serve("/a/b/z"), "rest /b/z");
}

TEST(RouterDeathTest, RouteRegisteredTwiceIsFatal) {
  Router r;
  auto h = [](ResponseWriter&, Request&, const Params&) {};
  r.GET("/a/:x", h);
  // Death statements run in a child process, so this router still holds just "/a/:x" for the next
  // check, where ":y" clashes with ":x" in the same position.
  EXPECT_DEATH(r.GET("/a/:x", h), "already registered");
  EXPECT_DEATH(r.GET("/a/:y/z", h), "conflicts");
}

}  // namespace
}  // namespace larimo::http
