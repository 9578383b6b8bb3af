/*
 * Tests the TLS message requests against two kinds of peer. The fixture's test service answers the
 * ordinary calls and records the paths it saw. RawEndpoint accepts a single connection and hands
 * it to the test's own function, which lets a test compare the exact bytes sent, hold back the
 * answer or see whether the handshake succeeded. Tests that change the certificates do so through
 * the process-wide settings, which TlsRequest reads anew on each call.
 */
#include "app/tunnelapi/tls_request.h"

#include <gtest/gtest.h>

#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "base/signal.h"
#include "base/task.h"
#include "message/framing.h"
#include "message/session.h"
#include "platform/settings/settings.h"
#include "testing/certs/certs.h"
#include "testing/service/fixture.h"

namespace larimo::app {
namespace {

class TlsRequestTest : public ::testing::Test {
 protected:
  // The service is started before its address is read, since it is the running service that knows
  // its peer address. An ASSERT here ends the set-up and fails the test.
  void SetUp() override {
    service::ServiceOptions o;
    o.forwarders = {"127.0.0.1:7001", "127.0.0.1:7002"};
    auto s = service::StartTestService(o);
    ASSERT_TRUE(s) << s.error().message();
    ts_ = std::move(*s);
    ep_.peerAddr = ts_.service->PeerAddr();
  }

  service::TestService ts_;
  TlsEndpoint ep_;
};

TEST_F(TlsRequestTest, FetchForwardersListsRelaysInOrder) {
  message::FetchForwarderRequest req;
  req.FromDeviceId = "a";
  req.ToDeviceId = "b";
  auto r = FetchForwarders(ep_, "u-demo-0001", req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Forwarders.size(), 2u);
  EXPECT_EQ(r->Forwarders[0].ServerAddr, "127.0.0.1:7001");
  EXPECT_EQ(ts_.service->TlsPaths().back(), "/transport/fetchForwarders");
}

// Replaces the fixture's service with one that answers "ok" in lower case, which must count as a
// refusal and come back as the error's text.
TEST_F(TlsRequestTest, StatusOtherThanOKIsTheErrorText) {
  ts_.service.reset();
  service::ServiceOptions o;
  o.forwardersStatus = "ok";
  auto s = service::StartTestService(o);
  ASSERT_TRUE(s);
  ep_.peerAddr = s->service->PeerAddr();
  auto r = FetchForwarders(ep_, "u", message::FetchForwarderRequest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ok");
}

TEST_F(TlsRequestTest, SendSMSCodeReturnsTheServiceReference) {
  auto r = SendSMSCode(ep_, "regist", "mine");
  ASSERT_TRUE(r) << r.error().message();
  // A result of 0 from rfind with start position 0 means that the text begins with "ref-", so the
  // code sent, "mine", was replaced by the service's own.
  EXPECT_EQ(r->rfind("ref-", 0), 0u);
}

TEST_F(TlsRequestTest, NoPeerAddressIsNetworkNotReady) {
  ep_.peerAddr.clear();
  message::SendSmsCode sms;
  Status st = TlsRequest(ep_, message::Message{}, sms, &sms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "network not ready");
}

// A one-shot mutual-TLS endpoint that hands the accepted connection to the test.
class RawEndpoint {
 public:
  // Listens before the task starts, so `addr` can be dialled as soon as the constructor returns;
  // port 0 lets the system choose a free one. `serve` runs on the endpoint's task, not on the
  // test's.
  explicit RawEndpoint(std::function<void(net::ConnPtr)> serve) {
    auto certs = testcerts::Cached("service", "larimo.test");
    net::TlsConfig cfg;
    cfg.cert_file = certs->server_cert;
    cfg.key_file = certs->server_key;
    cfg.ca_file = certs->ca_cert;
    cfg.require_client_cert = true;
    auto l = net::ListenTCP("127.0.0.1:0");
    addr = (*l)->Addr();
    listener_ = *l;
    auto ctx = *net::NewTlsContext(cfg, net::TlsRole::kServer);
    // Counted before the task starts, so that a quick destructor cannot find the group at zero and
    // return while the task still uses this object.
    wg_.Add(1);
    Go("raw-endpoint", [this, ctx, serve]() mutable {
      auto c = listener_->Accept();
      if (c) {
        (void)(*c)->SetDeadline(net::DeadlineIn(std::chrono::seconds(5)));
        auto t = net::TlsServer(*c, ctx);
        handshake = t.ok();
        if (t) serve(*t);
      }
      // Nothing TLS outlives the endpoint, even while this task winds down.
      ctx.reset();
      wg_.Done();
    });
  }
  // Closing the listener ends an Accept that no client came for; the wait then keeps the members,
  // and what `serve` captured by reference, alive until the task is done.
  ~RawEndpoint() {
    (void)listener_->Close();
    wg_.Wait();
  }
  std::string addr;
  // Atomic because the endpoint's task writes it while the test's task may read it.
  std::atomic<bool> handshake{false};

 private:
  net::ListenerPtr listener_;
  WaitGroup wg_;
};

TEST_F(TlsRequestTest, BothFramesGoOutInOneWriteAndTheAnswerMerges) {
  message::Message header;
  header.RequestId = 7;
  header.Path = "/device/sendSMSCode";
  header.Action = "POST";
  message::SendSmsCode sms;
  sms.Action = "login";
  sms.RefCode = "sent-ref";
  // Each frame is a 4-byte prefix and its payload, so this is the full length of both frames
  // packed back to back.
  std::string expect(4 + header.Size() + 4 + sms.Size(), '\0');
  MutableBytes buf(reinterpret_cast<uint8_t*>(expect.data()), expect.size());
  size_t n = *message::PackMessage(buf, header);
  (void)*message::PackMessage(buf.subspan(n), sms);

  std::string got;
  RawEndpoint raw([&](net::ConnPtr c) {
    got.resize(expect.size());
    size_t at = 0;
    // A read may return part of the data, so it repeats until both frames are in. The answer goes
    // out after that, so the test compares `got` when it is complete.
    while (at < got.size()) {
      auto r = c->Read(MutableBytes(reinterpret_cast<uint8_t*>(got.data()) + at, got.size() - at));
      if (!r) return;
      at += *r;
    }
    message::SendSmsCode answer;
    answer.Status = "OK";  // no refCode: the one sent stays
    (void)message::PackConnMessage(*c, answer);
    (void)c->Close();
  });
  ep_.peerAddr = raw.addr;
  // Starts as a copy of what was sent, because the answer is merged into it: Status comes from the
  // endpoint, RefCode stays "sent-ref".
  message::SendSmsCode reply = sms;
  Status st = TlsRequest(ep_, header, sms, &reply);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, expect);
  EXPECT_EQ(reply.Status, "OK");
  EXPECT_EQ(reply.RefCode, "sent-ref");
}

TEST_F(TlsRequestTest, AnEndpointThatNeverAnswersTimesOut) {
  Signal release;
  RawEndpoint raw([&](net::ConnPtr c) {
    // Keeps the connection open without an answer, so the client's 200 ms read limit ends the call
    // and not a closed connection. The 5 seconds bound the wait if the signal is not set.
    release.WaitFor(std::chrono::seconds(5));
    (void)c->Close();
  });
  ep_.peerAddr = raw.addr;
  ep_.readTimeout = std::chrono::milliseconds(200);
  message::SendSmsCode sms;
  Status st = TlsRequest(ep_, message::Message{}, sms, &sms);
  release.Set();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().message();
}

// The client presents a certificate from another CA, so the endpoint, which requires one from its
// own, must fail the handshake and leave `serve` uncalled.
TEST_F(TlsRequestTest, AClientCertificateOfAnotherCAIsRefused) {
  auto other = testcerts::Cached("service-other", "larimo.test");
  ASSERT_TRUE(other);
  platform::Settings s = platform::GetSettings();
  s.clientCertFile = other->client_cert;
  s.clientKeyFile = other->client_key;
  platform::SetSettings(s);
  RawEndpoint raw([](net::ConnPtr c) { (void)c->Close(); });
  ep_.peerAddr = raw.addr;
  message::SendSmsCode sms;
  Status st = TlsRequest(ep_, message::Message{}, sms, &sms);
  EXPECT_FALSE(st);
  EXPECT_FALSE(raw.handshake.load());
}

// The opposite case: the service is unchanged, but the client now trusts a different CA and must
// reject the server's certificate.
TEST_F(TlsRequestTest, AServerOutsideTheCAIsRefused) {
  auto other = testcerts::Cached("service-other", "larimo.test");
  platform::Settings s = platform::GetSettings();
  s.caCertFile = other->ca_cert;
  platform::SetSettings(s);
  auto r = SendSMSCode(ep_, "login", "");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace larimo::app
