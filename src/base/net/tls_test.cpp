#include "base/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "base/net/addr.h"
#include "base/net/pipe.h"
#include "base/net/tcp.h"
#include "testing/certs/net_certs.h"

namespace larimo::net {
namespace {

TlsConfig ServerConfig(const testcerts::CertFiles& f) {
  TlsConfig cfg;
  cfg.cert_file = f.server_cert;
  cfg.key_file = f.server_key;
  return cfg;
}

TlsConfig ClientConfig(const testcerts::CertFiles& f, std::string server_name = "larimo.test") {
  TlsConfig cfg;
  cfg.ca_file = f.ca_cert;
  cfg.server_name = std::move(server_name);
  return cfg;
}

struct Outcome {
  Result<ConnPtr> client = NewError("not run");
  Result<ConnPtr> server = NewError("not run");
};

// Both handshakes over a loopback TCP pair, each under a 5 s deadline.
Outcome Handshake(const TlsConfig& client_cfg, const TlsConfig& server_cfg) {
  Outcome out;
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) Fatal(ln.error().message());
  std::thread server([&] {
    auto raw = (*ln)->Accept();
    if (!raw) Fatal(raw.error().message());
    (void)(*raw)->SetDeadline(DeadlineIn(5s));
    out.server = TlsServer(*raw, server_cfg);
  });
  auto raw = DialTCP((*ln)->Addr(), 5s);
  if (!raw) Fatal(raw.error().message());
  (void)(*raw)->SetDeadline(DeadlineIn(5s));
  out.client = TlsClient(*raw, client_cfg);
  server.join();
  return out;
}

TEST(Tls, MutualHandshakeWithPkcs1ClientKeyAndCAText) {
  const Certs& c = TestCerts();
  TlsConfig server_cfg = ServerConfig(c.good);
  server_cfg.ca_file = c.good.ca_cert;
  server_cfg.require_client_cert = true;
  TlsConfig client_cfg;
  client_cfg.ca_pem = *testcerts::ReadFileText(c.good.ca_cert);
  client_cfg.server_name = "127.0.0.1";  // checked against the IP address SAN
  client_cfg.cert_file = c.good.client_cert;
  client_cfg.key_file = c.good.client_key;
  ASSERT_EQ(testcerts::ReadFileText(c.good.client_key)->rfind("-----BEGIN RSA PRIVATE KEY-----", 0),
            0u);
  auto out = Handshake(client_cfg, server_cfg);
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  ASSERT_TRUE(out.server.ok()) << out.server.error().message();
  ConnPtr client = *out.client, server = *out.server;
  ASSERT_TRUE(client->Write("hello").ok());
  uint8_t buf[5];
  ASSERT_TRUE(ReadFull(*server, buf).ok());
  EXPECT_EQ(AsText(buf), "hello");
  // Close sends close_notify: the peer reads a clean end.
  ASSERT_TRUE(client->Close().ok());
  auto r = server->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().message();
}

struct Refusal {
  const char* name;
  std::function<void(TlsConfig& client, TlsConfig& server)> setup;
  const char* client_error;  // part of the client's error text
};

const Refusal kRefusals[] = {
    {"WrongCA", [](TlsConfig& cl, TlsConfig&) { cl.ca_file = OtherCerts().ca_cert; },
     "certificate verify failed"},
    {"WrongHostName", [](TlsConfig& cl, TlsConfig&) { cl.server_name = "evil.example"; },
     "certificate verify failed"},
    {"WrongIP", [](TlsConfig& cl, TlsConfig&) { cl.server_name = "127.0.0.2"; },
     "certificate verify failed"},
    {"MissingClientCertificate",
     [](TlsConfig&, TlsConfig& sv) {
       sv.ca_file = TestCerts().good.ca_cert;
       sv.require_client_cert = true;
     },
     "certificate required"},
    {"ClientCertificateOfOtherCA",
     [](TlsConfig& cl, TlsConfig& sv) {
       sv.ca_file = TestCerts().good.ca_cert;
       sv.require_client_cert = true;
       cl.cert_file = OtherCerts().client_cert;
       cl.key_file = OtherCerts().client_key;
     },
     "unknown ca"},
};

TEST(Tls, RefusedHandshakes) {
  const Certs& c = TestCerts();
  for (const Refusal& rf : kRefusals) {
    SCOPED_TRACE(rf.name);
    TlsConfig client_cfg = ClientConfig(c.good);
    TlsConfig server_cfg = ServerConfig(c.good);
    rf.setup(client_cfg, server_cfg);
    auto out = Handshake(client_cfg, server_cfg);
    EXPECT_FALSE(out.server.ok());
    Error client_err;
    if (out.client.ok()) {
      // With TLS 1.3 the client finishes first; the server's refusal arrives as an alert.
      uint8_t buf[1];
      auto r = (*out.client)->Read(buf);
      ASSERT_FALSE(r.ok());
      client_err = r.error();
    } else {
      client_err = out.client.error();
    }
    EXPECT_NE(client_err.message().find(rf.client_error), std::string::npos)
        << client_err.message();
  }
}

TEST(Tls, ConfigErrors) {
  const Certs& c = TestCerts();
  TlsConfig none;
  EXPECT_FALSE(NewTlsContext(none, TlsRole::kClient).ok());  // nothing to trust
  EXPECT_FALSE(NewTlsContext(none, TlsRole::kServer).ok());  // no certificate
  TlsConfig both = ClientConfig(c.good);
  both.ca_pem = "x";
  EXPECT_FALSE(NewTlsContext(both, TlsRole::kClient).ok());
  TlsConfig bad_text;
  bad_text.ca_pem = "not a certificate";
  EXPECT_FALSE(NewTlsContext(bad_text, TlsRole::kClient).ok());
  TlsConfig mismatched = ServerConfig(c.good);
  mismatched.key_file = c.good.client_key;
  EXPECT_FALSE(NewTlsContext(mismatched, TlsRole::kServer).ok());
  // A client context cannot serve.
  auto client_ctx = NewTlsContext(ClientConfig(c.good), TlsRole::kClient);
  ASSERT_TRUE(client_ctx.ok());
  auto [a, b] = Pipe();
  EXPECT_FALSE(TlsServer(a, *client_ctx).ok());
}

TEST(Tls, HandshakeHonoursTheConnDeadline) {
  auto [a, b] = Pipe();  // nobody answers on b
  ASSERT_TRUE(a->SetDeadline(DeadlineIn(50ms)).ok());
  auto r = TlsClient(a, ClientConfig(TestCerts().good));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(Bytes b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Final() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

constexpr size_t kTotal = 64 << 20;
constexpr size_t kChunk = 64 * 1024;

// Full duplex at volume: the client writes and reads at once while the server echoes on a
// single thread, so a Write blocked on the wire must never stop the same side's Read.
TEST(Tls, Echoes64MiBWithReaderAndWriterAtOnce) {
  const Certs& c = TestCerts();
  auto out = Handshake(ClientConfig(c.good), ServerConfig(c.good));
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  ASSERT_TRUE(out.server.ok()) << out.server.error().message();
  ConnPtr client = *out.client, server = *out.server;
  for (const ConnPtr& conn : {client, server}) ASSERT_TRUE(conn->SetDeadline(DeadlineIn(60s)).ok());

  std::thread echo([server] {
    auto copied = Copy(*server, *server);
    ASSERT_TRUE(copied.ok()) << copied.error().message();
    EXPECT_EQ(*copied, kTotal);
    ASSERT_TRUE(server->CloseWrite().ok());
  });
  std::string sent_hash;
  std::thread writer([&] {
    Sha256 h;
    std::vector<uint8_t> chunk(kChunk);
    uint32_t x = 12345;
    for (size_t off = 0; off < kTotal; off += kChunk) {
      for (size_t i = 0; i < kChunk; i += 4) {
        x = x * 1664525u + 1013904223u;
        std::memcpy(&chunk[i], &x, 4);
      }
      h.Update(chunk);
      ASSERT_TRUE(client->Write(chunk).ok());
    }
    sent_hash = h.Final();
    ASSERT_TRUE(client->CloseWrite().ok());
  });
  Sha256 h;
  size_t got = 0;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = client->Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), ErrEOF)) << n.error().message();
      break;
    }
    h.Update({buf.data(), *n});
    got += *n;
  }
  writer.join();
  echo.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(h.Final(), sent_hash);
}

}  // namespace
}  // namespace larimo::net
