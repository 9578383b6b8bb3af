#include "base/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/net/addr.h"

namespace larimo::net {

class TlsContext {
 public:
  TlsContext(SSL_CTX* c, TlsRole r) : ctx(c), role(r) {}
  ~TlsContext() { SSL_CTX_free(ctx); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* const ctx;
  const TlsRole role;
};

namespace {

// Bytes handed to one SSL_write: large enough to amortise the locking, small enough to
// keep the encrypted copy modest.
constexpr size_t kWriteChunk = 64 * 1024;
// Bytes read from the wire at a time.
constexpr size_t kReadChunk = 64 * 1024;

// The thread's OpenSSL error queue as text ("certificate verify failed; ..."), emptied.
std::string TakeSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    std::string text;
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

Error SslError(std::string_view what) {
  std::string detail = TakeSslErrors();
  if (detail.empty()) return Errorf("tls: {}", what);
  return Errorf("tls: {}: {}", what, detail);
}

Status LoadCAs(SSL_CTX* ctx, const TlsConfig& cfg) {
  if (!cfg.ca_file.empty() && !cfg.ca_pem.empty()) {
    return NewError("tls: give the CA as a file or as PEM text, not both");
  }
  if (!cfg.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, cfg.ca_file.c_str(), nullptr) != 1) {
      return SslError("load CA " + cfg.ca_file);
    }
    return Ok();
  }
  if (cfg.ca_pem.size() > (64u << 20)) return NewError("tls: CA text too large");
  BIO* bio = BIO_new_mem_buf(cfg.ca_pem.data(), static_cast<int>(cfg.ca_pem.size()));
  if (bio == nullptr) return SslError("load CA");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int loaded = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, x);
    X509_free(x);
    if (ok != 1) {
      BIO_free(bio);
      return SslError("load CA");
    }
    ++loaded;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as "no start line"
  if (loaded == 0) return NewError("tls: no certificate in the CA text");
  return Ok();
}

bool HasCA(const TlsConfig& cfg) { return !cfg.ca_file.empty() || !cfg.ca_pem.empty(); }

// A TLS session over `raw_`. Locks, always taken in this order:
//   write_mu_  one Write (or the close_notify) at a time, so whole calls never interleave;
//   read_mu_   one Read at a time;
//   ssl_mu_    the SSL object and its two memory BIOs;
//   wire_mu_   writing to raw_. It is taken while ssl_mu_ is still held, right after the
//              SSL call whose output it sends, so records reach the wire in the order
//              OpenSSL made them; ssl_mu_ is then released before the socket write, so a
//              Write blocked on a slow peer never stops the reader from decrypting.
class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = SSL_get_rbio(ssl_);
    wbio_ = SSL_get_wbio(ssl_);
  }
  ~TlsConn() override { SSL_free(ssl_); }

  Status Handshake() {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      std::unique_lock<std::mutex> sl(ssl_mu_);
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      Error failed;
      if (rc != 1 && err != SSL_ERROR_WANT_READ) failed = HandshakeError();
      // Our next flight, or the alert that tells the peer why we stop.
      Status sent = FlushLocked(sl);
      if (failed) return failed;
      if (!sent) return Wrap(sent.error(), "tls handshake");
      if (rc == 1) return Ok();
      auto got = raw_->Read(buf);
      if (!got) {
        if (Is(got.error(), ErrEOF)) return Wrap(ErrUnexpectedEOF, "tls handshake");
        return Wrap(got.error(), "tls handshake");
      }
      std::lock_guard<std::mutex> again(ssl_mu_);
      BIO_write(rbio_, buf.data(), static_cast<int>(*got));
    }
  }

  Result<size_t> Read(MutableBytes buf) override {
    if (closed_.load()) return ErrClosed;
    std::lock_guard<std::mutex> rl(read_mu_);
    if (buf.empty()) return size_t{0};
    for (;;) {
      std::unique_lock<std::mutex> sl(ssl_mu_);
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      Error failed;
      if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) {
        failed = SslError("read");
      }
      // SSL_read may have produced records of its own (alerts, key updates).
      Status sent = FlushLocked(sl);
      if (rc == 1) return n;
      if (err == SSL_ERROR_ZERO_RETURN) return ErrEOF;
      if (failed) return closed_.load() ? ErrClosed : failed;
      if (!sent && !closed_.load()) return sent.error();
      auto got = raw_->Read(rbuf_);
      if (!got) {
        if (closed_.load()) return ErrClosed;
        if (!Is(got.error(), ErrEOF)) return got.error();
        // The wire ended without close_notify: a clean end at a record boundary, a
        // truncated record otherwise.
        std::lock_guard<std::mutex> again(ssl_mu_);
        bool partial = SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0;
        return partial ? ErrUnexpectedEOF : ErrEOF;
      }
      std::lock_guard<std::mutex> again(ssl_mu_);
      BIO_write(rbio_, rbuf_.data(), static_cast<int>(*got));
    }
  }

  Status Write(Bytes data) override {
    writes_in_flight_.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{writes_in_flight_};
    if (closed_.load()) return ErrClosed;
    std::lock_guard<std::mutex> wl(write_mu_);
    size_t off = 0;
    while (off < data.size()) {
      size_t n = std::min(kWriteChunk, data.size() - off);
      std::unique_lock<std::mutex> sl(ssl_mu_);
      if (closed_.load()) return ErrClosed;
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data() + off, n, &written) != 1) {
        Error e = shutdown_sent_ ? ErrClosedPipe : SslError("write");
        (void)FlushLocked(sl);
        return e;
      }
      LARIMO_RETURN_IF_ERROR(FlushLocked(sl));
      off += n;
    }
    return Ok();
  }

  Status Close() override {
    if (closed_.exchange(true)) return ErrClosed;
    // A Write in flight means Close is breaking it: sending close_notify would wait behind
    // that Write, so the connection is just closed.
    if (writes_in_flight_.load() == 0) {
      std::unique_lock<std::mutex> wl(write_mu_, std::try_to_lock);
      if (wl.owns_lock()) {
        (void)raw_->SetWriteDeadline(DeadlineIn(kTlsCloseNotifyTimeout));
        std::unique_lock<std::mutex> sl(ssl_mu_);
        SendCloseNotifyLocked();
        (void)FlushLocked(sl);
      }
    }
    (void)raw_->Close();
    return Ok();
  }

  Status CloseWrite() override {
    if (closed_.load()) return ErrClosed;
    std::lock_guard<std::mutex> wl(write_mu_);
    std::unique_lock<std::mutex> sl(ssl_mu_);
    SendCloseNotifyLocked();
    LARIMO_RETURN_IF_ERROR(FlushLocked(sl));
    return raw_->CloseWrite();
  }

  Status SetReadDeadline(MonoTime t) override {
    if (closed_.load()) return ErrClosed;
    return raw_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(MonoTime t) override {
    if (closed_.load()) return ErrClosed;
    return raw_->SetWriteDeadline(t);
  }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  // Requires ssl_mu_.
  void SendCloseNotifyLocked() {
    if (shutdown_sent_) return;
    shutdown_sent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  // Sends what the last SSL call produced. Requires ssl_mu_ held through `sl`; releases it.
  Status FlushLocked(std::unique_lock<std::mutex>& sl) {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending == 0) {
      sl.unlock();
      return Ok();
    }
    std::vector<uint8_t> out(pending);
    int got = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::lock_guard<std::mutex> wire(wire_mu_);
    sl.unlock();
    // A record cut short on the wire cannot be resumed: the first failure sticks.
    if (wire_err_) return wire_err_;
    if (auto st = raw_->Write(out); !st) {
      wire_err_ = closed_.load() ? ErrClosed : st.error();
      return wire_err_;
    }
    return Ok();
  }

  // Requires ssl_mu_.
  Error HandshakeError() {
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      TakeSslErrors();
      return Errorf("tls: certificate verify failed: {}", X509_verify_cert_error_string(v));
    }
    return SslError("handshake failed");
  }

  ConnPtr raw_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::mutex write_mu_;
  std::mutex read_mu_;
  std::mutex ssl_mu_;
  std::mutex wire_mu_;
  bool shutdown_sent_ = false;  // guarded by ssl_mu_
  Error wire_err_;              // guarded by wire_mu_
  std::atomic<bool> closed_{false};
  std::atomic<int> writes_in_flight_{0};
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(kReadChunk);  // guarded by read_mu_
};

Result<ConnPtr> Start(ConnPtr conn, const TlsContextPtr& ctx, TlsRole role,
                      std::string_view server_name) {
  auto fail = [&](Error e) -> Result<ConnPtr> {
    (void)conn->Close();
    return e;
  };
  if (!ctx || ctx->role != role) return fail(NewError("tls: context made for the other role"));
  SSL* ssl = SSL_new(ctx->ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(SslError("new session"));
  }
  SSL_set_bio(ssl, rbio, wbio);
  if (role == TlsRole::kClient) {
    std::string name(server_name);
    if (name.empty()) {
      if (auto hp = SplitHostPort(conn->RemoteAddr())) name = hp->host;
    }
    if (name.empty()) {
      SSL_free(ssl);
      return fail(NewError("tls: no server name to verify"));
    }
    int ok;
    if (IsNumericIP(name)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      ok =
          SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (ok != 1) {
      SSL_free(ssl);
      return fail(SslError("server name " + name));
    }
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  auto tls = std::make_shared<TlsConn>(conn, ssl);
  if (auto st = tls->Handshake(); !st) return fail(st.error());
  return ConnPtr(std::move(tls));
}

}  // namespace

Result<TlsContextPtr> NewTlsContext(const TlsConfig& cfg, TlsRole role) {
  SSL_CTX* raw = SSL_CTX_new(role == TlsRole::kClient ? TLS_client_method() : TLS_server_method());
  if (raw == nullptr) return SslError("new context");
  auto ctx = std::make_shared<TlsContext>(raw, role);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(raw, 0);
  if (HasCA(cfg)) LARIMO_RETURN_IF_ERROR(LoadCAs(raw, cfg));
  if (!cfg.cert_file.empty() || !cfg.key_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(raw, cfg.cert_file.c_str()) != 1) {
      return SslError("load certificate " + cfg.cert_file);
    }
    if (SSL_CTX_use_PrivateKey_file(raw, cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return SslError("load key " + cfg.key_file);
    }
    if (SSL_CTX_check_private_key(raw) != 1) return SslError("key does not match certificate");
  }
  if (role == TlsRole::kClient) {
    if (!HasCA(cfg)) return NewError("tls: a client needs a CA to trust");
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  } else {
    if (cfg.cert_file.empty()) return NewError("tls: a server needs a certificate and key");
    if (cfg.require_client_cert) {
      if (!HasCA(cfg)) return NewError("tls: verifying clients needs a CA");
      SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  return TlsContextPtr(std::move(ctx));
}

Result<ConnPtr> TlsClient(ConnPtr conn, const TlsContextPtr& ctx, std::string_view server_name) {
  return Start(std::move(conn), ctx, TlsRole::kClient, server_name);
}

Result<ConnPtr> TlsClient(ConnPtr conn, const TlsConfig& cfg) {
  auto ctx = NewTlsContext(cfg, TlsRole::kClient);
  if (!ctx) {
    (void)conn->Close();
    return ctx.error();
  }
  return TlsClient(std::move(conn), *ctx, cfg.server_name);
}

Result<ConnPtr> TlsServer(ConnPtr conn, const TlsContextPtr& ctx) {
  return Start(std::move(conn), ctx, TlsRole::kServer, {});
}

Result<ConnPtr> TlsServer(ConnPtr conn, const TlsConfig& cfg) {
  auto ctx = NewTlsContext(cfg, TlsRole::kServer);
  if (!ctx) {
    (void)conn->Close();
    return ctx.error();
  }
  return TlsServer(std::move(conn), *ctx);
}

}  // namespace larimo::net
