// Throwaway certificates for tests, made with OpenSSL at run time so that no key is ever
// committed: a CA, a server certificate and a client certificate, all RSA, written as PEM
// files into a folder the test owns.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larimo::testcerts {

struct CertFiles {
  std::string ca_cert;      // the CA certificate ("CERTIFICATE")
  std::string ca_key;       // its key ("PRIVATE KEY", PKCS#8)
  std::string server_cert;  // SANs: 127.0.0.1, ::1, localhost and the given host name
  std::string server_key;   // PKCS#8
  std::string client_cert;  // extended key usage clientAuth
  std::string client_key;   // PKCS#1 ("RSA PRIVATE KEY"), the form the tunnel's key has
  std::string client_key_pkcs8;
};

// Makes a fresh CA and the server and client certificates it signs, in `dir` (which must
// exist). Each call makes a different CA, so two calls give a "wrong CA" for each other.
Result<CertFiles> Generate(const std::string& dir, std::string_view host = "larimo.test");

// Like Generate, but made once per user and `name` and kept for a day in a private folder
// under $TMPDIR (or /tmp), so that the many test processes of a run share one set instead
// of each spending the RSA key generation. Different names are independent CAs. Safe from
// concurrent processes (a lock file guards the making).
Result<CertFiles> Cached(std::string_view name = "default", std::string_view host = "larimo.test");

// The whole text of a file (for PEM given as text).
Result<std::string> ReadFileText(const std::string& path);

}  // namespace larimo::testcerts
