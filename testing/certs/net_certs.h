// Certificates shared by the tests of this folder (test binary only).
#pragma once

#include "base/error.h"
#include "testing/certs/certs.h"

namespace larimo::net {

struct Certs {
  testcerts::CertFiles good;
};

inline const Certs& TestCerts() {
  static const Certs* certs = [] {
    auto g = testcerts::Cached("net");
    if (!g) Fatal("certificates: " + g.error().message());
    return new Certs{*g};
  }();
  return *certs;
}

// A second CA and its certificates, which the first one's users do not trust.
inline const testcerts::CertFiles& OtherCerts() {
  static const testcerts::CertFiles* other = [] {
    auto o = testcerts::Cached("net-other");
    if (!o) Fatal("certificates: " + o.error().message());
    return new testcerts::CertFiles(*o);
  }();
  return *other;
}

}  // namespace larimo::net
