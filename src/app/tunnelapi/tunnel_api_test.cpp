/*
 * Runs the API client against a test service on loopback and checks both what the service received
 * and what the caller got. The fixture starts the service, asks it for its addresses and builds
 * the client from the answer; Last then finds the request recorded for a path, so tests can
 * compare its body and headers. Forwarding needs a real response writer, so those tests put
 * PassThroughServer in front of the client and send it HTTP/1.1 requests. Tests that need a
 * session log in first and use the id from that answer.
 */
#include "app/tunnelapi/tunnel_api.h"

#include <gtest/gtest.h>

#include "app/tunnelapi/http_client.h"
#include "base/net/tcp.h"
#include "base/task.h"
#include "lib/http/client.h"
#include "lib/http/server.h"
#include "message/user_records.h"
#include "testing/service/fixture.h"

namespace larimo::app {
namespace {

using service::kDemoPassword;
using service::kDemoPhone;

// Fills several members so that the encoded channel is not empty; an empty one would send no
// CHANNEL header and the header checks would fail.
message::ProductChannel Channel() {
  message::ProductChannel ch;
  ch.Channel = "official";
  ch.Platform = "windows";
  ch.VersionName = "0.2.57";
  ch.DeviceLocale = "zh_CN";
  return ch;
}

// The stand-in service on loopback and a client of its API, as the application makes them.
class TunnelApiTest : public ::testing::Test {
 protected:
  // The order matters: the HTTP client needs the service's CA file, and the API client needs the
  // tunnel address that GetServerUrl returns.
  void SetUp() override {
    auto s = service::StartTestService();
    ASSERT_TRUE(s) << s.error().message();
    ts_ = std::move(*s);
    client_ = createHttpClient(true, ts_.caFile);
    channel_ = Channel();
    auto urls = GetServerUrl(*client_, ts_.service->ApiUrl(), "dev-pc-1", message::DeviceTypeUser,
                             &channel_);
    ASSERT_TRUE(urls) << urls.error().message();
    // With no cache getter, Forward takes its direct path to the service.
    auto api = newTunnelApi(urls->tunnelAddr, client_, channel_, nullptr);
    ASSERT_TRUE(api) << api.error().message();
    api_ = *api;
  }

  // Goes through the requests in the order the service lists them and keeps the last match, so an
  // earlier call to the same path does not hide a later one. With no match it returns an empty
  // record, which would also satisfy a check that a header is absent.
  service::SeenRequest Last(std::string_view path) {
    service::SeenRequest last;
    for (auto& r : ts_.service->Requests()) {
      if (r.path == path) last = r;
    }
    return last;
  }

  // Logs in with the demo account and returns its session id. A refused log-in has no Result, so
  // this is for the valid account only.
  std::string Login() {
    auto r = api_->PhoneLogin("dev-pc-1", kDemoPhone, kDemoPassword);
    EXPECT_TRUE(r) << r.error().message();
    return (*r)->Result->User->SessionId;
  }

  service::TestService ts_;
  std::shared_ptr<http::CurlClient> client_;
  message::ProductChannel channel_;
  std::shared_ptr<api::TunnelApi> api_;
};

TEST_F(TunnelApiTest, ServerListNamesBothEndpointsAndSendsTypeAsOneCharacter) {
  EXPECT_EQ(api_->BaseUrl(), ts_.service->ApiUrl());
  auto seen = Last("/api/network/servers/");
  EXPECT_EQ(seen.body, R"({"deviceId":"dev-pc-1","deviceType":"\u0001"})");
  EXPECT_EQ(seen.header.Get("CHANNEL"), message::EncodeProductChannel(channel_));
  EXPECT_FALSE(seen.header.Get("CHANNEL").empty());
  EXPECT_FALSE(seen.header.Has("UUID"));
  EXPECT_FALSE(seen.header.Has("SESSIONID"));
  // The request has a JSON body, yet no Content-Type is added to it.
  EXPECT_FALSE(seen.header.Has("Content-Type"));
}

TEST_F(TunnelApiTest, PhoneLoginSendsSortedMembersAndDecodesTheAnswer) {
  auto r = api_->PhoneLogin("dev-pc-1", kDemoPhone, kDemoPassword);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->Result && (*r)->Result->User);
  EXPECT_EQ((*r)->Result->User->UUID, "u-demo-0001");
  EXPECT_EQ((*r)->Result->User->UID, 1001);
  ASSERT_TRUE((*r)->Result->LocalDevice);
  EXPECT_FALSE((*r)->Result->LocalDevice->DeviceHash.empty());
  ASSERT_EQ((*r)->Result->Devices.size(), 1u);
  EXPECT_EQ((*r)->Result->Devices[0]->DeviceId, "dev-pc-1");
  // Compared as text, not as parsed JSON, so the ascending order of the keys is part of what is
  // checked.
  EXPECT_EQ(Last("/api/user/login").body,
            R"({"deviceId":"dev-pc-1","password":"demo-password","phone":"13800000001"})");
}

TEST_F(TunnelApiTest, RefusedLoginIsAnAnswerNotAnError) {
  auto r = api_->PhoneLogin("dev-pc-1", kDemoPhone, "wrong");
  // The exchange succeeded, so the result holds a record; the refusal shows in Success and Error,
  // and Result stays null.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE((*r)->Success, 0);
  EXPECT_EQ((*r)->Error, "wrong phone or password");
  EXPECT_FALSE((*r)->Result);
}

TEST_F(TunnelApiTest, SessionLoginCarriesSessionHeaderAndNoUuid) {
  std::string sid = Login();
  auto r = api_->SessionLogin("dev-pc-1", "u-demo-0001", sid);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)->Result);
  EXPECT_EQ((*r)->Result->User->SessionId, sid);
  auto seen = Last("/api/user/loginSession");
  EXPECT_EQ(seen.header.Get("SESSIONID"), sid);
  // The uuid is in the body, checked below, and must not appear as a header as it does for device
  // binding.
  EXPECT_FALSE(seen.header.Has("UUID"));
  EXPECT_EQ(seen.body,
            R"({"deviceId":"dev-pc-1","sessionId":")" + sid + R"(","uuid":"u-demo-0001"})");

  // After expiry the same call still succeeds as an exchange, but its record has no Result.
  ts_.service->ExpireSession(sid);
  auto again = api_->SessionLogin("dev-pc-1", "u-demo-0001", sid);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Result);
}

// Repeated checks of a session mostly get the same answer: each still gives its own record,
// and a changed answer (another session, a renamed device, a refusal) is what comes back.
TEST_F(TunnelApiTest, RepeatedSessionLoginsFollowTheAnswer) {
  std::string sid = Login();
  auto first = api_->SessionLogin("dev-pc-1", "u-demo-0001", sid);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->Result && (*first)->Result->User);
  ASSERT_EQ((*first)->Result->Devices.size(), 1u);
  // Taken before the record is changed below, to compare with what the second call returns.
  const std::string name = (*first)->Result->Devices[0]->DeviceName;
  const int32_t id = (*first)->Result->Devices[0]->ID;
  (*first)->Result->Devices[0]->DeviceName = "changed by the caller";
  (*first)->Result->User->NickName = "changed by the caller";

  auto second = api_->SessionLogin("dev-pc-1", "u-demo-0001", sid);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*second)->Result && (*second)->Result->User);
  // Two separate records: if they shared the object, the caller's changes to the first would show
  // in the second.
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*second)->Result->User->SessionId, sid);
  EXPECT_NE((*second)->Result->User->NickName, "changed by the caller");
  ASSERT_EQ((*second)->Result->Devices.size(), 1u);
  // Checks a nested record too, so a copy that shared its device entries with the first answer
  // would fail here.
  EXPECT_EQ((*second)->Result->Devices[0]->DeviceName, name);

  // A second log-in gives another session, so the answer's text differs and the kept one must not
  // be used for it.
  std::string other = Login();
  ASSERT_NE(other, sid);
  auto third = api_->SessionLogin("dev-pc-1", "u-demo-0001", other);
  ASSERT_TRUE(third && (*third)->Result && (*third)->Result->User);
  EXPECT_EQ((*third)->Result->User->SessionId, other);

  // Renames the device on the service between two checks of the same session. The next answer
  // differs in the name alone, and the new name must come back.
  Status st =
      api_->RequestObject("POST", "/api/device/rename/", "u-demo-0001", sid,
                          fmt::format(R"({{"id":{},"newName":"Study","oldName":"{}"}})", id, name),
                          [](std::string_view) { return Ok(); });
  ASSERT_TRUE(st) << st.error().message();
  auto renamed = api_->SessionLogin("dev-pc-1", "u-demo-0001", sid);
  ASSERT_TRUE(renamed && (*renamed)->Result);
  EXPECT_EQ((*renamed)->Result->User->SessionId, sid);
  ASSERT_EQ((*renamed)->Result->Devices.size(), 1u);
  EXPECT_EQ((*renamed)->Result->Devices[0]->DeviceName, "Study");

  ts_.service->ExpireSession(sid);
  // A refusal is a different text as well, so the earlier successful record must not stand in for
  // it.
  auto refused = api_->SessionLogin("dev-pc-1", "u-demo-0001", sid);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Result);
  EXPECT_NE((*refused)->Success, 0);
}

// Covers the ways into an account other than a plain phone log-in. The steps build on each other:
// the account registered first is the one whose password is then reset.
TEST_F(TunnelApiTest, RegistrationResetAndOutsideAccounts) {
  auto reg = api_->PhoneRegistAndLogin("dev-pc-1", "13900000009", "pw9", "000000", "nonce");
  ASSERT_TRUE(reg) << reg.error().message();
  ASSERT_TRUE((*reg)->Result);
  EXPECT_EQ(
      Last("/api/user/registAndLogin").body,
      R"({"code":"000000","codeNonce":"nonce","deviceId":"dev-pc-1","password":"pw9","phone":"13900000009"})");
  auto reset = api_->PhoneResetAndLogin("dev-pc-1", "13900000009", "pw10", "000000", "n");
  ASSERT_TRUE(reset);
  EXPECT_TRUE((*reset)->Result);
  // Logging in with "pw10" shows that the reset took effect on the service, and not just that it
  // was answered.
  auto relog = api_->PhoneLogin("dev-pc-1", "13900000009", "pw10");
  ASSERT_TRUE(relog);
  EXPECT_TRUE((*relog)->Result);

  // `true` selects the WeChat route; the demo code belongs to an account that exists, so a full
  // log-in record comes back.
  auto wx = api_->ThirdPartLogin("dev-pc-1", service::kDemoWechatCode, true);
  ASSERT_TRUE(wx) << wx.error().message();
  ASSERT_TRUE(wx->response);
  EXPECT_EQ(wx->response->Result->User->UUID, "u-demo-0001");
  EXPECT_EQ(Last("/api/user/wechatLogin").body,
            R"({"deviceId":"dev-pc-1","wechatCode":"wx-demo"})");

  // An unknown code is neither a log-in nor an error: `response` stays null and the service's text
  // arrives in `pending`.
  auto pending = api_->ThirdPartLogin("dev-pc-1", "unknown-code", false);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_FALSE(pending->response);
  EXPECT_EQ(pending->pending, "bind phone");
  EXPECT_EQ(Last("/api/user/appleLogin").body.empty(), false);

  // Registers an outside account with a phone number. The code is sent as "wechatCode" on the
  // Apple route too, as the body below shows.
  auto bind =
      api_->ThirdPartRegist("dev-pc-1", "13900000010", "000000", "sn", "apple-1", "st", false);
  ASSERT_TRUE(bind);
  EXPECT_TRUE((*bind)->Result);
  EXPECT_EQ(
      Last("/api/user/appleRegist").body,
      R"({"deviceId":"dev-pc-1","phone":"13900000010","smsCode":"000000","smsNonce":"sn","wechatCode":"apple-1","wechatState":"st"})");
}

TEST_F(TunnelApiTest, DeviceBindAndRename) {
  std::string sid = Login();
  EXPECT_TRUE(api_->DeviceBind("u-demo-0001", sid, "SER123"));
  auto seen = Last("/api/device/bind");
  EXPECT_EQ(seen.header.Get("UUID"), "u-demo-0001");
  EXPECT_EQ(seen.header.Get("SESSIONID"), sid);
  EXPECT_EQ(seen.body, R"({"deviceSerial":"SER123"})");

  // The service's own reason for refusing the session must reach the caller as the error's text.
  auto refused = api_->DeviceBind("u-demo-0001", "not-a-session", "SER123");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session expired");

  // The decoder keeps the raw text, which shows that RequestObject hands over the answer's body
  // unchanged.
  std::string success;
  Status st = api_->RequestObject("POST", "/api/device/rename/", "u-demo-0001", sid,
                                  R"({"id":1,"newName":"Study","oldName":"x"})",
                                  [&](std::string_view json) {
                                    success = std::string(json);
                                    return Ok();
                                  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(success, R"({"error":"","success":0})");
}

TEST_F(TunnelApiTest, RefusedStatusGivesTheBodyAsErrorText) {
  Status st = api_->RequestObject("GET", "/api/no/such/route", "", "", "",
                                  [](std::string_view) { return Ok(); });
  ASSERT_FALSE(st);
  // The status is not 200, so the decoder is not used and the body becomes the error's text,
  // including its final newline.
  EXPECT_EQ(st.error().message(), "404 page not found\n");
  EXPECT_EQ(api_->ListInvitations("a", "b", "c").error().message(), "TODO");
}

TEST_F(TunnelApiTest, UnreachableServiceIsAnError) {
  // Listens on a free port and closes it again, which gives an address where a connection should
  // be refused at once, without waiting for a time limit.
  auto l = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  auto urls = GetServerUrl(*client_, "https://" + addr, "d", message::DeviceTypeUser, nullptr);
  EXPECT_FALSE(urls);
}

// A local HTTP server whose one handler passes requests through `api`, as the gateway
// does, and a plain HTTP/1.1 exchange with it.
class PassThroughServer {
 public:
  // Binds before the serving task starts, so a test can connect as soon as the constructor
  // returns, even if Serve is not running yet.
  explicit PassThroughServer(http::HandlerFunc h) : server_(std::move(h)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    addr_ = (*l)->Addr();
    listener_ = *l;
    done_.Add(1);
    Go("pass-through-server", [this] {
      (void)server_.Serve(listener_);
      done_.Done();
    });
  }
  // Closing the listener ends Serve, and `done_` waits for its task. The last wait gives handlers
  // still running up to 5 seconds, since they use objects of the test by reference.
  ~PassThroughServer() {
    (void)listener_->Close();
    (void)server_.Close();
    done_.Wait();
    (void)server_.WaitIdle(std::chrono::seconds(5));
  }
  // Dials a new connection for each request and returns when the head has arrived; the body is
  // read from the response afterwards.
  Result<http::Response> Do(http::Request r) {
    auto c = net::DialTCP(addr_, std::chrono::seconds(5));
    if (!c) return c.error();
    // The request was made from a bare path and has no host, so the server's address is filled in.
    r.host = addr_;
    return http::RoundTrip(*c, r);
  }

 private:
  http::Server server_;
  net::ListenerPtr listener_;
  WaitGroup done_;
  std::string addr_;
};

// Follows one request through both hops: the added headers must reach the service, the browser's
// own must survive, and the answer must come back unchanged.
TEST_F(TunnelApiTest, ForwardWithSessionAddsHeadersAndPassesTheAnswer) {
  std::string sid = Login();
  PassThroughServer local([&](http::ResponseWriter& w, http::Request& r) {
    api_->ForwardWithSession("u-demo-0001", sid, w, r);
  });
  auto req = http::NewRequest("GET", "/api/user/message/list/?page=2");
  req->header.Set("Cookie", "sessionid=browser");
  auto resp = local.Do(*req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  auto body = ReadAll(*resp->body, 1 << 20);
  EXPECT_EQ(*body, R"({"error":"","result":{"list":[]},"success":0})");
  // Looked up without "?page=2", since the recorded path does not contain the query.
  auto seen = Last("/api/user/message/list/");
  EXPECT_EQ(seen.header.Get("SESSIONID"), sid);
  EXPECT_EQ(seen.header.Get("UUID"), "u-demo-0001");
  EXPECT_EQ(seen.header.Get("Cookie"), "sessionid=browser");
  EXPECT_FALSE(seen.header.Get("CHANNEL").empty());
}

TEST_F(TunnelApiTest, ForwardHoldsTheBodyUntilTheSignal) {
  std::string sid = Login();
  // Declared before the server, so it outlives the handler that waits on it.
  auto goAhead = std::make_shared<Signal>();
  PassThroughServer local([&](http::ResponseWriter& w, http::Request& r) {
    // The "{}" given here takes the place of the browser's body, and the answer's body is held
    // until `goAhead` is set.
    api_->ForwardWithSessionBody("u-demo-0001", sid, http::NewStringBody("{}"), w, r, goAhead);
  });
  auto req = http::NewRequest("POST", "/api/device/scanCode/", http::NewStringBody("ignored"));
  // The length of "ignored", 7 bytes. The forwarded request must not keep it, because its body is
  // now the 2 bytes of "{}".
  req->contentLength = 7;
  auto resp = local.Do(*req);  // returns with the head, before the signal
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/json");
  // The head is here and the signal is still unset, which shows that the head does not wait for
  // it.
  EXPECT_FALSE(goAhead->IsSet());
  // Must come before the body is read; the other way round, the read would wait for the handler
  // and the handler for the signal.
  goAhead->Set();
  auto body = ReadAll(*resp->body, 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"error":"","result":{},"success":0})");
}

TEST_F(TunnelApiTest, ForwardToAnUnreachableServiceAnswers503) {
  auto l = net::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  (void)(*l)->Close();
  // Making the client succeeds although nothing listens there, because the address is checked for
  // its form only.
  auto dead = newTunnelApi("https://" + addr, client_, channel_, nullptr);
  ASSERT_TRUE(dead);
  PassThroughServer local([&](http::ResponseWriter& w, http::Request& r) {
    (*dead)->ForwardWithSession("u", "s", w, r);
  });
  auto resp = local.Do(*http::NewRequest("GET", "/api/device/sharedUsers/list/"));
  ASSERT_TRUE(resp);
  // The failed connection must turn into a plain-text 503 for the browser instead of a dropped
  // connection.
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The direct forward: no session headers are added, but the channel still is, so the service can
// tell which product asks.
TEST_F(TunnelApiTest, ForwardWithoutSessionPassesVersionCheck) {
  PassThroughServer local([&](http::ResponseWriter& w, http::Request& r) { api_->Forward(w, r); });
  auto resp = local.Do(*http::NewRequest("GET", "/api/version/check/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  auto body = ReadAll(*resp->body, 1 << 20);
  EXPECT_NE(body->find("0.2.57"), std::string::npos);
  auto seen = Last("/api/version/check/");
  EXPECT_FALSE(seen.header.Has("SESSIONID"));
  EXPECT_FALSE(seen.header.Get("CHANNEL").empty());
}

}  // namespace
}  // namespace larimo::app
