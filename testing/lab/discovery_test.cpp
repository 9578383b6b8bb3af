// Network discovery of a device registered with the stand-in service: the what-is-my-IP
// answer becomes the external address, the service proves the port by dialling it back,
// and a port mapping's external address is proven the same way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/net/addr.h"
#include "message/session.h"
#include "testing/lab/inprocess.h"

namespace larimo::lab {
namespace {

using namespace std::chrono_literals;

// A gateway that maps every port to itself on `ip`.
class SamePortGateway final : public protocol::Device {
 public:
  explicit SamePortGateway(std::string ip) : ip_(std::move(ip)) {}
  Result<int> AddPortMapping(const protocol::Protocol&, int internalPort, int, const std::string&,
                             Duration) override {
    std::lock_guard lock(mu_);
    ++maps_;
    cv_.notify_all();
    return internalPort;
  }
  Result<std::string> GetExternalIPAddress() override { return ip_; }
  std::optional<std::string> GetLocalIPAddress() override { return std::nullopt; }
  std::string ID() override { return "same-port@" + ip_; }
  bool WaitMapped(Duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return maps_ > 0; });
  }

 private:
  std::string ip_;
  std::mutex mu_;
  std::condition_variable cv_;
  int maps_ = 0;
};

TEST(Discovery, ExternalAddressAndProvenPort) {
  auto gw = std::make_shared<SamePortGateway>("127.0.0.1");
  InProcessOptions o;
  o.devices = 1;
  o.serviceOptions.dialCheckAddr = true;
  o.appOptions.natTiming = nat::Timing{30min, 1s, nat::kLease, 10ms};
  o.appOptions.natProviders = std::vector<nat::DiscoverFunc>{
      [gw](Duration, Duration) { return std::vector<nat::DevicePtr>{gw}; }};
  auto lab = InProcessLab::Start(o);
  ASSERT_TRUE(lab.ok()) << lab.error().message();
  auto& dev = (*lab)->Device(0);
  auto ds = dev.app->GetDeviceService();
  const int port = net::SplitHostPort(dev.listenAddr)->port;

  ASSERT_TRUE(ds->NetworkDiscovery().ok());
  ASSERT_TRUE(gw->WaitMapped(10s));
  // The check runs on a task of its own: wait for the service to have asked twice (the
  // same-port check and the mapping's address).
  ASSERT_TRUE((*lab)->Service().service->WaitTlsPath("/device/checkAddr", 2, 15s));
  message::NetInfo info;
  for (int i = 0; i < 100 && info.ExternalIpv4Port == 0; i++) {
    (void)ds->GetLocalNetInfo(&info);
    if (info.ExternalIpv4Port == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(info.ExternalIpv4, "127.0.0.1");
  EXPECT_EQ(info.ExternalIpv4Port, port);
}

}  // namespace
}  // namespace larimo::lab
