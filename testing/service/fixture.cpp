/*
 * Starts a service for a test and points the whole process's client settings at it. Both sides
 * take their files from one cached certificate set, so the service and its clients share the same
 * CA.
 */
#include "testing/service/fixture.h"

#include "platform/settings/settings.h"
#include "testing/certs/certs.h"

namespace larimo::service {
namespace {
constexpr std::string_view kHost = "larimo.test";
}

std::vector<Account> DemoAccounts() {
  return {
      {std::string(kDemoPhone), std::string(kDemoPassword), 1001, "u-demo-0001", "demo",
       std::string(kDemoWechatCode)},
      {std::string(kOtherPhone), std::string(kOtherPassword), 1002, "u-other-0002", "other", ""},
  };
}

Result<TestService> StartTestService(ServiceOptions options) {
  auto certs = testcerts::Cached("service", kHost);
  if (!certs) return certs.error();
  options.certFile = certs->server_cert;
  options.keyFile = certs->server_key;
  options.caFile = certs->ca_cert;
  // A caller's accounts replace the demo ones; they are not merged.
  if (options.accounts.empty()) options.accounts = DemoAccounts();
  // Begins from the current settings, so fields not set below keep their values.
  platform::Settings s = platform::GetSettings();
  s.tlsServerName = std::string(kHost);
  s.clientCertFile = certs->client_cert;
  s.clientKeyFile = certs->client_key;
  s.caCertFile = certs->ca_cert;
  s.apiRootBundle = certs->ca_cert;
  platform::SetSettings(s);
  auto svc = StartService(std::move(options));
  if (!svc) return svc.error();
  return TestService{std::move(*svc), certs->ca_cert, certs->client_cert, certs->client_key};
}

}  // namespace larimo::service
