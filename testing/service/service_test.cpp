/*
 * Runs the account loader, the page lookup and a whole test service, and checks what each lets a
 * test observe. The endpoint tests get a service from StartTestService, dial it over TCP
 * themselves, speak TLS or HTTP on that connection and then compare the service's own records with
 * what they sent.
 */
#include "testing/service/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "lib/http/client.h"
#include "message/framing.h"
#include "message/msg.h"
#include "message/session.h"
#include "testing/certs/certs.h"
#include "testing/service/fixture.h"
#include "testing/service/web_app.h"

namespace larimo::service {
namespace {

// mkstemp leaves the new file open, so its descriptor is closed and the path opened again for
// writing. The stream is a temporary, so the text is flushed before the path is returned; the
// caller removes the file.
std::string TempFile(std::string_view text) {
  char tmpl[] = "/tmp/service_accounts_XXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  std::ofstream(tmpl) << text;
  return tmpl;
}

TEST(LoadAccounts, ReadsTheFileAndRefusesBadOnes) {
  std::string good = TempFile(
      R"([{"phone":"1","password":"p","uid":7,"uuid":"u7","nickName":"n","wechatCode":"w"}])");
  auto list = LoadAccounts(good);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].uid, 7);
  EXPECT_EQ((*list)[0].wechatCode, "w");

  struct Case {
    std::string_view text;
  };
  // In turn: an object where the array belongs, an entry with only a phone, a uid that is a
  // string, and text that is not JSON.
  for (const Case& c : {Case{"{}"}, Case{R"([{"phone":"1"}])"},
                        Case{R"([{"phone":"1","uuid":"u","uid":"x"}])"}, Case{"not json"}}) {
    SCOPED_TRACE(c.text);
    const std::string bad = TempFile(c.text);
    EXPECT_FALSE(LoadAccounts(bad));
    std::remove(bad.c_str());
  }
  EXPECT_FALSE(LoadAccounts("/nonexistent/accounts.json"));
  std::remove(good.c_str());
}

TEST(Service, MessageEndpointRefusesAClientWithoutCertificate) {
  auto ts = StartTestService();
  ASSERT_TRUE(ts) << ts.error().message();
  auto c = net::DialTCP(ts->service->PeerAddr(), std::chrono::seconds(5));
  ASSERT_TRUE(c);
  net::TlsConfig cfg;
  cfg.ca_file = ts->caFile;
  cfg.server_name = "larimo.test";
  (void)(*c)->SetDeadline(net::DeadlineIn(std::chrono::seconds(5)));
  auto t = net::TlsClient(*c, cfg);
  if (t) {
    // TLS 1.3 finishes the client's side first; the refusal shows on the first exchange.
    message::Message h;
    h.Path = "/device/sendSMSCode";
    (void)message::PackConnMessage(**t, h);
    message::SendSmsCode answer;
    EXPECT_FALSE(message::UnpackConnMessage(**t, answer));
  }
  // Must hold whether the handshake itself failed or only the first exchange did.
  EXPECT_TRUE(ts->service->TlsPaths().empty());
}

// The service keeps only the latest requests for tests, oldest first.
TEST(Service, KeepsTheLatestRequests) {
  ServiceOptions o;
  o.maxSeenRequests = 3;
  o.https = false;
  auto ts = StartTestService(o);
  ASSERT_TRUE(ts) << ts.error().message();
  auto base = http::NewRequest("GET", ts->service->ApiUrl());
  ASSERT_TRUE(base);
  for (int i = 0; i < 5; ++i) {
    auto c = net::DialTCP(base->host, std::chrono::seconds(5));
    ASSERT_TRUE(c);
    auto req = http::NewRequest("POST", ts->service->ApiUrl() + "/api/user/loginSession",
                                http::NewStringBody(std::to_string(i)));
    ASSERT_TRUE(req);
    // One byte is right because the loop's numbers 0 to 4 have one digit; longer bodies would need
    // their real length here.
    req->contentLength = 1;
    auto resp = http::RoundTrip(*c, *req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    (void)ReadAll(*resp->body, 1 << 16);
    (void)resp->body->Close();
  }
  auto seen = ts->service->Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].path, "/api/user/loginSession");
    // Bodies 0 to 4 were sent and the limit is 3, so 0 and 1 are gone and seen[0] holds "2".
    EXPECT_EQ(seen[i].body, std::to_string(i + 2));
  }
}

TEST(WebApp, ServesItsPagesByName) {
  ASSERT_NE(FindWebFile("/index.html"), nullptr);
  EXPECT_EQ(FindWebFile("/"), FindWebFile("/index.html"));
  ASSERT_NE(FindWebFile("/app.js"), nullptr);
  EXPECT_EQ(FindWebFile("/../etc/passwd"), nullptr);
}

}  // namespace
}  // namespace larimo::service
