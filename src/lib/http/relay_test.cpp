#include "lib/http/relay.h"

#include <gtest/gtest.h>

#include "lib/http/recorder.h"

namespace larimo::http {
namespace {

// The origin's connection headers and framing never reach the client; its own headers do,
// with the values the writer already had kept.
TEST(Relay, PassesEndToEndHeadersOnly) {
  Response resp;
  resp.status = 201;
  resp.header.Add("Content-Type", "text/plain");
  resp.header.Add("Set-Cookie", "a=1");
  resp.header.Add("Set-Cookie", "b=2");
  for (const char* hop : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                          "Proxy-Authorization", "Te", "Trailer", "Upgrade"}) {
    resp.header.Add(hop, "x");
  }
  resp.header.Add("Content-Length", "999");
  resp.header.Add("Transfer-Encoding", "gzip, chunked");
  resp.contentLength = 5;
  resp.body = NewStringBody("hello");
  ResponseRecorder w;
  w.Headers().Add("Set-Cookie", "old=0");
  ASSERT_TRUE(Relay(w, resp).ok());
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.body, "hello");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.header.Values("Set-Cookie"), (std::vector<std::string>{"old=0", "a=1", "b=2"}));
  EXPECT_EQ(w.header.Values("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_FALSE(w.header.Has("Transfer-Encoding"));
  for (const char* hop : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                          "Proxy-Authorization", "Te", "Trailer", "Upgrade"}) {
    EXPECT_FALSE(w.header.Has(hop)) << hop;
  }
}

TEST(Relay, UnknownLengthGoesChunked) {
  for (int64_t length : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(length);
    Response resp;
    resp.status = 200;
    resp.contentLength = length;
    ResponseRecorder w;
    RelayHead(w, resp);
    EXPECT_EQ(w.header.Get("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(w.header.Has("Content-Length"));
  }
}

}  // namespace
}  // namespace larimo::http
