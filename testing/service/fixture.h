// The stand-in service set up for in-process tests: throwaway certificates (shared by the
// test processes of a run), the process's settings pointed at them, and the demo accounts.
#pragma once

#include <memory>
#include <string>

#include "testing/service/service.h"

namespace larimo::service {

// The accounts every test service knows.
inline constexpr std::string_view kDemoPhone = "13800000001";
inline constexpr std::string_view kDemoPassword = "demo-password";
inline constexpr std::string_view kOtherPhone = "13800000002";
inline constexpr std::string_view kOtherPassword = "other-password";
inline constexpr std::string_view kDemoWechatCode = "wx-demo";
std::vector<Account> DemoAccounts();

struct TestService {
  std::unique_ptr<Service> service;
  std::string caFile;  // the root the HTTP client must trust
  std::string clientCertFile;
  std::string clientKeyFile;
};

// Starts a service on loopback (HTTPS API, mutual-TLS message endpoint) and sets the
// process's settings (TLS server name, client certificate, CA, API root bundle) to match.
Result<TestService> StartTestService(ServiceOptions options = {});

}  // namespace larimo::service
