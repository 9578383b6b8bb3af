// Certificates shared by the tests of this folder (test binary only).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/error.h"
#include "testing/certs/certs.h"

namespace larimo::net {

// Certificates made once per test process, in a folder removed at exit.
struct Certs {
  std::string dir;
  testcerts::CertFiles good;
};

inline const Certs& TestCerts() {
  static const Certs* certs = [] {
    auto* c = new Certs;
    char tmpl[] = "/tmp/larimo-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Fatal("mkdtemp");
    c->dir = tmpl;
    auto g = testcerts::Generate(c->dir, "larimo.test");
    if (!g) Fatal("certificates: " + g.error().message());
    c->good = *g;
    std::atexit([] { std::filesystem::remove_all(TestCerts().dir); });
    return c;
  }();
  return *certs;
}

// A second CA and its certificates, which the first one's users do not trust.
inline const testcerts::CertFiles& OtherCerts() {
  static const testcerts::CertFiles* other = [] {
    std::string dir = TestCerts().dir + "/other";
    std::filesystem::create_directory(dir);
    auto o = testcerts::Generate(dir, "larimo.test");
    if (!o) Fatal("certificates: " + o.error().message());
    return new testcerts::CertFiles(*o);
  }();
  return *other;
}

}  // namespace larimo::net
