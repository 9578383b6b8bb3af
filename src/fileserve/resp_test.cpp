// The three reply writers, checked byte for byte on the wire of a real server, headers
// included (the Date value is the only part that changes between runs).
#include "fileserve/resp.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "base/net/tcp.h"
#include "lib/http/server.h"

namespace larimo::fileserve {
namespace {

// Sends one request over a loopback connection to a real server on a port the system picks, and
// returns the raw answer with its Date value replaced by "D", so that it can be compared as one
// string.
std::string Exchange(http::HandlerFunc handler) {
  auto l = *net::ListenTCP("127.0.0.1:0");
  http::Server server(std::move(handler));
  // With keep-alive off the server closes the connection after its reply, and that end of input is
  // what lets ReadAll finish before the read deadline.
  server.SetKeepAlivesEnabled(false);
  // Serve blocks, so it gets a thread of its own. The lambda holds `server` and `l` by reference:
  // Close and join must both come before they leave scope.
  std::thread serve([&] { (void)server.Serve(l); });
  auto c = *net::DialTCP(l->Addr(), std::chrono::seconds(5));
  EXPECT_TRUE(c->Write(AsBytes("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")).ok());
  c->SetReadDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
  auto all = ReadAll(*c, 1 << 20);
  server.Close().IgnoreError();
  serve.join();
  EXPECT_TRUE(all.ok());
  // The pattern stops at the carriage return, so the headers after Date stay as they were sent. A
  // failed read turns into an empty string and shows up as a mismatch.
  return std::regex_replace(all.value_or(""), std::regex("Date: [^\r]*\r\n"), "Date: D\r\n");
}

TEST(Resp, ErrorSuccessAndJsonOnTheWire) {
  struct Case {
    const char* name;
    http::HandlerFunc handler;
    std::string want;
  };
  // The lengths include the line feed. In the second case "<" and "&" grow to six characters each,
  // which brings the body to 45 bytes, and the empty scope drops its key altogether.
  const Case cases[] = {
      {"error",
       [](http::ResponseWriter& w, http::Request&) {
         RespError(models::kCodeFileRouter, models::kScopeFileBasic, "path not found", w);
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 64\r\nContent-Type: application/json\r\n"
       "Connection: close\r\n\r\n"
       "{\"error\":\"path not found\",\"scope\":\"filebasic\",\"success\":-10001}\n"},
      {"error without scope, escaped",
       [](http::ResponseWriter& w, http::Request&) { RespError(-30001, "", NewError("a<b&c"), w); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 45\r\nContent-Type: application/json\r\n"
       "Connection: close\r\n\r\n"
       "{\"error\":\"a\\u003cb\\u0026c\",\"success\":-30001}\n"},
      {"success", [](http::ResponseWriter& w, http::Request&) { RespSuccess(w); },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 25\r\nContent-Type: application/json\r\n"
       "Connection: close\r\n\r\n"
       "{\"error\":\"\",\"success\":0}\n"},
      {"json with a status",
       [](http::ResponseWriter& w, http::Request&) {
         models::SDKNormalResponse r;
         // A status other than 0 reaches the status line unchanged, while the body stays the plain
         // success record.
         RespJson(503, r, w);
       },
       "HTTP/1.1 503 Service Unavailable\r\nDate: D\r\nContent-Length: 25\r\n"
       "Content-Type: application/json\r\nConnection: close\r\n\r\n"
       "{\"error\":\"\",\"success\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.handler), c.want);
  }
}

// Counts the writes a reply takes; each reply goes out in exactly one.
class CountingWriter final : public http::ResponseWriter {
 public:
  using ResponseWriter::Write;
  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  // Stores the bytes of one call as one element, so the length of `writes` is the number of calls
  // made.
  Status Write(Bytes data) override {
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  int StatusCode() const override { return status_; }
  std::vector<std::string> writes;

 private:
  http::Header header_;
  int status_ = 0;
};

TEST(Resp, EachReplyIsOneWrite) {
  struct Case {
    const char* name;
    std::function<void(http::ResponseWriter&)> reply;
    std::string want;
  };
  const Case cases[] = {
      {"success", [](http::ResponseWriter& w) { RespSuccess(w); },
       "{\"error\":\"\",\"success\":0}\n"},
      {"error", [](http::ResponseWriter& w) { RespError(-20001, "device", "no", w); },
       "{\"error\":\"no\",\"scope\":\"device\",\"success\":-20001}\n"},
      {"json", [](http::ResponseWriter& w) { RespJson(0, models::SDKNormalResponse{}, w); },
       "{\"error\":\"\",\"success\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingWriter w;
    c.reply(w);
    // Comparing with a one-element vector checks the count and the bytes together: a line feed
    // sent on its own would make a second element.
    EXPECT_EQ(w.writes, std::vector<std::string>{c.want});
    EXPECT_EQ(w.Headers().Get("Content-Length"), std::to_string(c.want.size()));
  }
}

}  // namespace
}  // namespace larimo::fileserve
