// The service's STUN server, stood in: answers every disguised binding request with a
// binding success response whose XOR-MAPPED-ADDRESS is the request's source, so a client
// learns its reflexive address; in the classic layout it also runs the NAT-type tests.
// Runs one thread per address.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/udp.h"

namespace larimo::service {

class StunServer {
 public:
  // Listens on every address of `addrs` ("ip:port", port 0 picks one); the disguise key and
  // IV are the deployment settings'.
  static Result<std::unique_ptr<StunServer>> Start(const std::vector<std::string>& addrs);
  // The classic layout of NAT-type tests: both ports on both IPs (port 0 picks one, the
  // same on both IPs); answers carry OTHER-ADDRESS and honour CHANGE-REQUEST.
  static Result<std::unique_ptr<StunServer>> StartClassic(const std::string& ip1,
                                                          const std::string& ip2, uint16_t port1,
                                                          uint16_t port2);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  std::vector<net::UdpAddr> Addrs() const;
  void Close();

 private:
  StunServer() = default;
  static Result<std::unique_ptr<StunServer>> Open(const std::vector<std::string>& addrs,
                                                  bool classic);
  std::vector<std::shared_ptr<net::UdpConn>> socks_;
  std::vector<std::thread> threads_;
};

}  // namespace larimo::service
