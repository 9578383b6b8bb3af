/*
 * Checks both routers through their public calls: which route wins, which parameters it yields,
 * what happens to the connection, and which registrations stop the process. Requests run over an
 * in-memory pipe: the router gets one end, and the test uses the other to see whether the
 * connection was closed or left open. Lookups are driven by a table over one fixed set of routes,
 * while each registration conflict gets a fresh router in a death test.
 */
#include "msgrouter/router.h"

#include <gtest/gtest.h>

#include "base/net/pipe.h"

namespace larimo::msgrouter {
namespace {

message::Message Msg(std::string action, std::string path) {
  message::Message m;
  m.Action = std::move(action);
  m.Path = std::move(path);
  return m;
}

struct Hit {
  std::string route;
  Params params;
};

class MuxRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* route :
         {"/transport/echo", "/transport/netinfo", "/transport/nat_reverse", "/user/:id/x",
          "/user/:id", "/files/*name", "/rsync/request", "/a/:b/c/:d", "/transport/echo2"}) {
      // Each handler captures its own copy of the route, so a hit reports the pattern it was
      // registered under, not the path requested.
      std::string r = route;
      router_.Handle("POST", r,
                     [this, r](const ContextPtr&, const message::Message&, const net::ConnPtr&,
                               const Params& p) {
                       hit_ = Hit{r, p};
                       return Ok();
                     });
    }
  }
  MuxRouter router_;
  // Empty means that no handler has run.
  std::optional<Hit> hit_;
};

TEST_F(MuxRouterTest, LookupTable) {
  struct Case {
    const char* action;
    const char* path;
    // The expected pattern as registered, such as "/user/:id", not the requested path.
    const char* route;  // null: miss
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The routes overlap on purpose: "/transport/echo" is a prefix of "/transport/echo2", and
  // "/user/:id" ends where "/user/:id/x" goes on. A catch-all value keeps its leading slash, so
  // "/files/a/b" gives "/a/b" and "/files/" gives "/".
  const Case cases[] = {
      {"POST", "/transport/echo", "/transport/echo", {}},
      {"POST", "/transport/echo2", "/transport/echo2", {}},
      {"POST", "/transport/netinfo", "/transport/netinfo", {}},
      {"POST", "/transport/", nullptr, {}},
      {"POST", "/transport/echo/", nullptr, {}},
      {"POST", "/Transport/echo", nullptr, {}},
      {"GET", "/transport/echo", nullptr, {}},
      {"post", "/transport/echo", nullptr, {}},
      {"POST", "/user/7/x", "/user/:id/x", {{"id", "7"}}},
      {"POST", "/user/7", "/user/:id", {{"id", "7"}}},
      {"POST", "/user/7/x/", nullptr, {}},
      {"POST", "/files/a/b", "/files/*name", {{"name", "/a/b"}}},
      {"POST", "/files/", "/files/*name", {{"name", "/"}}},
      {"POST", "/a/1/c/2", "/a/:b/c/:d", {{"b", "1"}, {"d", "2"}}},
      {"POST", "", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.path);
    // Without the reset, a hit from the previous case would hide a handler that did not run.
    hit_.reset();
    // The router gets y; x is the peer end, on which the open or closed state is observed.
    auto [x, y] = net::Pipe();
    Status st = router_.ServeMux(Context::Background(), Msg(c.action, c.path), y);
    if (c.route == nullptr) {
      EXPECT_TRUE(Is(st.error(), ErrPathNotFound));
      EXPECT_FALSE(hit_);
      // The connection was closed.
      uint8_t b[1];
      EXPECT_FALSE(x->Read(b).ok());
      continue;
    }
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(hit_);
    EXPECT_EQ(hit_->route, c.route);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(hit_->params.items.size(), c.params.size());
    for (size_t i = 0; i < c.params.size(); i++) {
      EXPECT_EQ(hit_->params.items[i].Key, c.params[i].first);
      EXPECT_EQ(hit_->params.items[i].Value, c.params[i].second);
      EXPECT_EQ(hit_->params.ByName(c.params[i].first), c.params[i].second);
    }
    // An unknown name reads as an empty string, the same as a parameter with an empty value.
    EXPECT_EQ(hit_->params.ByName("nope"), "");
    // A hit leaves the connection open.
    EXPECT_TRUE(x->Write(AsBytes("ok")).ok());
  }
}

TEST(MuxRouter, HandlerErrorComesBack) {
  MuxRouter r;
  const Error boom = NewError("boom");
  // Takes any arguments, because the test is only about the returned status passing through
  // ServeMux unchanged.
  r.Handle("POST", "/x", [&](auto&&...) -> Status { return boom; });
  auto [x, y] = net::Pipe();
  EXPECT_TRUE(Is(r.ServeMux(Context::Background(), Msg("POST", "/x"), y).error(), boom));
}

// Builds a router that lives only for this call, so the conflict must arise among the given
// routes, in their order.
void Register(const std::vector<std::string>& routes) {
  MuxRouter r;
  for (const auto& p : routes) r.Handle("POST", p, [](auto&&...) { return Ok(); });
}

TEST(MuxRouterDeathTest, RegistrationConflictsStopTheProcess) {
  struct Case {
    std::vector<std::string> routes;
    // A regular expression, as EXPECT_DEATH takes it; the asterisks in the catch-all messages are
    // therefore escaped to match literally.
    const char* message;
  };
  const Case cases[] = {
      {{"/x", "/x"}, "a handle is already registered for path '/x'"},
      {{"x"}, "path must begin with '/' in path 'x'"},
      {{"/a/:x", "/a/:y"},
       "':y' in new path '/a/:y' conflicts with existing wildcard ':x' in existing prefix '/a/:x'"},
      {{"/a/:x:y"}, "only one wildcard per path segment is allowed, has: ':x:y' in path '/a/:x:y'"},
      {{"/a/b", "/a/:x"}, "wildcard route ':x' conflicts with existing children in path '/a/:x'"},
      {{"/a/:"}, "wildcards must be named with a non-empty name in path '/a/:'"},
      {{"/a/*x/b"}, "catch-all routes are only allowed at the end of the path in path '/a/\\*x/b'"},
      {{"/a*x"}, "no / before catch-all in path '/a\\*x'"},
      {{"/a/", "/a/*x"},
       "catch-all conflicts with existing handle for the path segment root in path '/a/\\*x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // EXPECT_DEATH runs Register in a child process, so a registration that stops it leaves the
    // remaining cases to run.
    EXPECT_DEATH(Register(c.routes), c.message);
  }
}

TEST(MsgRouter, MissClosesTheReadersConnection) {
  MsgRouter r;
  bool called = false;
  r.Handle("POST", "/device/checkAddr", [&](auto&&...) {
    called = true;
    return Ok();
  });
  auto [x, y] = net::Pipe();
  std::string block(56, 'k');
  auto reader = *conn::NewMessageReader(block, "larimo.cfb.salt!", y);
  EXPECT_TRUE(
      Is(r.ServeMessage(Context::Background(), Msg("POST", "/device/other"), *reader).error(),
         ErrPathNotFound));
  uint8_t b[1];
  EXPECT_FALSE(x->Read(b).ok());
  // The miss above has already closed the connection. This call still succeeds, because on a hit
  // neither the router nor this handler touches it.
  EXPECT_TRUE(
      r.ServeMessage(Context::Background(), Msg("POST", "/device/checkAddr"), *reader).ok());
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace larimo::msgrouter
