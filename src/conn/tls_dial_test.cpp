/*
 * Runs DialServiceTLS against a real TLS server on a loopback port. The fixture puts test
 * certificates into the process-wide settings and opens the listener; Serve handles one connection
 * on a thread, which each test that uses it joins before it ends. The tests cover a full exchange,
 * a host name that does not match, and a key file that cannot be read.
 */
#include "conn/tls_dial.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/net/tcp.h"
#include "base/net/tls.h"
#include "platform/settings/settings.h"
#include "testing/certs/certs.h"

namespace larimo::conn {
namespace {

class ServiceTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testcerts::Cached("conn-tls", "tunnel.larimo.test");
    ASSERT_TRUE(c.ok()) << c.error().message();
    certs_ = *c;
    platform::Settings s;
    s.caCertFile = certs_.ca_cert;
    s.clientCertFile = certs_.client_cert;
    s.clientKeyFile = certs_.client_key;
    // The same name the test certificates were made for. The host name test changes this one
    // setting and leaves the CA and client files valid.
    s.tlsServerName = "tunnel.larimo.test";
    platform::SetSettings(s);
    listener_ = *net::ListenTCP("127.0.0.1:0");
  }
  void TearDown() override {
    listener_->Close().IgnoreError();
    // Settings belong to the whole process, so defaults are put back or later tests would see
    // these paths.
    platform::SetSettings(platform::Settings());
  }
  // Serves one TLS connection that demands a client certificate and echoes one line.
  std::thread Serve(bool* verified) {
    // The flag is set after the handshake, which demands a client certificate. It is a plain bool,
    // so read it only after joining the thread.
    return std::thread([this, verified] {
      auto raw = listener_->Accept();
      if (!raw) return;
      net::TlsConfig cfg;
      cfg.ca_file = certs_.ca_cert;
      cfg.cert_file = certs_.server_cert;
      cfg.key_file = certs_.server_key;
      cfg.require_client_cert = true;
      (*raw)->SetDeadline(net::DeadlineIn(std::chrono::seconds(5))).IgnoreError();
      auto tls = net::TlsServer(*raw, cfg);
      if (!tls) return;
      *verified = true;
      uint8_t buf[16];
      auto n = (*tls)->Read(buf);
      if (n) (void)(*tls)->Write({buf, *n});
      (*tls)->Close().IgnoreError();
    });
  }
  testcerts::CertFiles certs_;
  std::shared_ptr<net::TcpListener> listener_;
};

TEST_F(ServiceTls, MutualExchangeWithThrowawayCA) {
  bool verified = false;
  auto server = Serve(&verified);
  auto c = DialServiceTLS(platform::GetSettings(), listener_->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Under TLS 1.3 a client may finish its handshake before the server has checked the client
  // certificate. The echoed line proves that the server accepted it.
  ASSERT_TRUE((*c)->Write(AsBytes("ping")).ok());
  uint8_t buf[8];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
  server.join();
  EXPECT_TRUE(verified);
}

TEST_F(ServiceTls, WrongHostNameIsRefused) {
  platform::Settings s = platform::GetSettings();
  s.tlsServerName = "other.example";
  platform::SetSettings(s);
  bool verified = false;
  auto server = Serve(&verified);
  auto c = DialServiceTLS(platform::GetSettings(), listener_->Addr(), std::chrono::seconds(5));
  EXPECT_FALSE(c.ok());
  // The join ends because the server's handshake fails with the client's, or at the latest when
  // its 5 s deadline passes.
  server.join();
}

TEST_F(ServiceTls, MissingKeyFailsBeforeDialling) {
  platform::Settings s = platform::GetSettings();
  s.clientKeyFile = "/nonexistent/key.pem";
  platform::SetSettings(s);
  // No server thread runs here. The error must carry the asset's name, which a dial failure would
  // not, and not just the path from the settings.
  auto c = DialServiceTLS(platform::GetSettings(), listener_->Addr(), std::chrono::seconds(5));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("keys/base.key.pem"), std::string::npos)
      << c.error().message();
}

}  // namespace
}  // namespace larimo::conn
