/*
 * Builds a small certificate hierarchy with OpenSSL and stores it as PEM files. Generate makes a
 * self-signed CA, signs a server and a client certificate with its key, and writes files only once
 * all three certificates exist in memory. Cached wraps it with a per-user folder, a file lock and
 * a completion marker, so that processes asking for the same name and host reuse one set. Failures
 * travel back as errors, with the OpenSSL reason where OpenSSL refused.
 */
#include "testing/certs/certs.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace larimo::testcerts {
namespace {

constexpr int kRsaBits = 2048;
constexpr long kValidSeconds = 7L * 24 * 3600;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

// Reports the oldest queued OpenSSL error and discards the rest, so a later failure cannot pick up
// a stale reason. With an empty queue the text stays "unknown error".
Error OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("testcerts: {}: {}", what, buf);
}

Result<KeyPtr> NewRsaKey() {
  KeyPtr key(EVP_RSA_gen(kRsaBits));
  if (!key) return OpenSslError("generate RSA key");
  return key;
}

// The context supplies what symbolic values refer to: "hash" is computed from the subject's public
// key, and "keyid" copies the issuer's subject key identifier. So the key must be set on `cert`
// first, and the CA must already carry its identifier.
Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return OpenSslError(std::string("extension ") + value);
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("add extension");
  return Ok();
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed when `issuer` is
// null), with the given extensions (nid, value).
Result<CertPtr> NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                        std::initializer_list<std::pair<int, std::string>> exts) {
  static std::atomic<long> serial{1};
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("new certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The counter separates certificates made within one second: at time 1700000123 the first serial
  // is 123 * 100 + 1 = 12301, the next 12302.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(time(nullptr) % 100000000) * 100 + serial++);
  // Backdated by an hour, so a slightly slow clock still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("larimo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the name entries have to be in
  // place before this.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) {
    LARIMO_RETURN_IF_ERROR(AddExt(cert.get(), signer, nid, value.c_str()));
  }
  // Signed last because the signature covers the fields and extensions set above; X509_sign
  // returns 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return OpenSslError("sign");
  return cert;
}

// `fn` must return 1 on success, as the PEM writers do. An existing file is overwritten, and
// certificates get the same owner-only mode as keys.
template <typename WriteFn>
Status WritePem(const std::string& path, WriteFn fn) {
  std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) return OpenSslError("create " + path);
  if (fn(bio.get()) != 1) return OpenSslError("write " + path);
  ::chmod(path.c_str(), 0600);
  return Ok();
}

Status WriteCert(const std::string& path, X509* cert) {
  return WritePem(path, [&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

Status WriteKeyPkcs8(const std::string& path, EVP_PKEY* key) {
  return WritePem(path, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

Status WriteKeyPkcs1(const std::string& path, EVP_PKEY* key) {
  return WritePem(path, [&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

CertFiles FilesIn(const std::string& dir) {
  CertFiles f;
  f.ca_cert = dir + "/ca.crt";
  f.ca_key = dir + "/ca.key";
  f.server_cert = dir + "/server.crt";
  f.server_key = dir + "/server.key";
  f.client_cert = dir + "/client.crt";
  f.client_key = dir + "/client.key";
  f.client_key_pkcs8 = dir + "/client.pk8.key";
  return f;
}

}  // namespace

Result<CertFiles> Generate(const std::string& dir, std::string_view host) {
  CertFiles f = FilesIn(dir);

  LARIMO_ASSIGN_OR_RETURN(KeyPtr ca_key, NewRsaKey());
  LARIMO_ASSIGN_OR_RETURN(CertPtr ca, NewCert(ca_key.get(), "larimo test CA", nullptr, ca_key.get(),
                                              {{NID_basic_constraints, "critical,CA:TRUE"},
                                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                               {NID_subject_key_identifier, "hash"}}));

  LARIMO_ASSIGN_OR_RETURN(KeyPtr server_key, NewRsaKey());
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  if (!host.empty() && host != "localhost") san += ",DNS:" + std::string(host);
  LARIMO_ASSIGN_OR_RETURN(CertPtr server,
                          NewCert(server_key.get(), host.empty() ? "localhost" : std::string(host),
                                  ca.get(), ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, san},
                                   {NID_authority_key_identifier, "keyid"}}));

  LARIMO_ASSIGN_OR_RETURN(KeyPtr client_key, NewRsaKey());
  LARIMO_ASSIGN_OR_RETURN(CertPtr client,
                          NewCert(client_key.get(), "larimo test client", ca.get(), ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                   {NID_ext_key_usage, "clientAuth"},
                                   {NID_authority_key_identifier, "keyid"}}));

  LARIMO_RETURN_IF_ERROR(WriteCert(f.ca_cert, ca.get()));
  LARIMO_RETURN_IF_ERROR(WriteKeyPkcs8(f.ca_key, ca_key.get()));
  LARIMO_RETURN_IF_ERROR(WriteCert(f.server_cert, server.get()));
  LARIMO_RETURN_IF_ERROR(WriteKeyPkcs8(f.server_key, server_key.get()));
  LARIMO_RETURN_IF_ERROR(WriteCert(f.client_cert, client.get()));
  // One client key goes out in both encodings, so either file matches the client certificate.
  LARIMO_RETURN_IF_ERROR(WriteKeyPkcs1(f.client_key, client_key.get()));
  LARIMO_RETURN_IF_ERROR(WriteKeyPkcs8(f.client_key_pkcs8, client_key.get()));
  return f;
}

namespace {

// Well below the seven-day validity: a set reused at the end of its day still has about six days
// left.
constexpr time_t kCacheSeconds = 24 * 3600;

// A folder only this user can use: created 0700, refused when it is a link or not ours.
Status PrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoError(errno, "mkdir " + path);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError(errno, "stat " + path);
  // lstat sees a link itself, so a link fails the directory test. A group or other permission bit
  // also refuses the folder: 0755 & 077 is 055, while 0700 gives 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Errorf("testcerts: {} is not a private folder of this user", path);
  }
  return Ok();
}

}  // namespace

Result<CertFiles> Cached(std::string_view name, std::string_view host) {
  // Both strings become part of one folder name, so a slash could lead elsewhere; an empty host is
  // accepted.
  if (name.empty() || name.find('/') != std::string_view::npos || name[0] == '.' ||
      host.find('/') != std::string_view::npos) {
    return Errorf("testcerts: bad cache name {}", name);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/larimo-testcerts-" +
                     std::to_string(::getuid());
  LARIMO_RETURN_IF_ERROR(PrivateDir(root));
  // With uid 1000, no TMPDIR and name "net", the default host gives
  // "/tmp/larimo-testcerts-1000/net-larimo.test".
  std::string dir = root + "/" + std::string(name) + "-" + std::string(host);
  LARIMO_RETURN_IF_ERROR(PrivateDir(dir));
  std::string lock_path = dir + "/lock";
  // The lock belongs to the open descriptor; close-on-exec keeps a program started meanwhile from
  // inheriting it and holding the lock on.
  int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return ErrnoError(errno, "open " + lock_path);
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // The marker is written last, so a set cut short by a crash is made again.
  std::string done = dir + "/complete";
  Result<CertFiles> out = FilesIn(dir);
  struct stat st;
  // A missing marker or one older than a day means a new set. The old marker goes first, so a
  // failed or interrupted run leaves none and the next caller starts again.
  if (::stat(done.c_str(), &st) != 0 || time(nullptr) - st.st_mtime > kCacheSeconds) {
    ::unlink(done.c_str());
    out = Generate(dir, host);
    if (out.ok()) {
      int fd = ::open(done.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(lock);  // releases the lock
  return out;
}

// An empty file gives empty text, not an error.
Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot read", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace larimo::testcerts
