// Address helpers of the device service's discovery, and an idle time-out connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/result.h"
#include "lib/http/curl_client.h"

namespace larimo::utils {

// Where GetOutboundIP aims its unconnected probe (no datagram is sent).
inline constexpr const char* kDefaultOutboundResolver = "114.114.114.114:53";
// A what-is-my-IP service that answers a GET with the caller's address as plain text.
inline constexpr const char* kDefaultDDNSUrl = "https://api.ipify.org";

// True for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 127.0.0.0/8, in plain and in
// IPv4-mapped IPv6 form; false for every other address and for text that is no address.
bool IsPrivateIP(std::string_view ip);

// The local address the system would use to reach `resolver` ("ip:port").
Result<std::string> GetOutboundIP(std::string_view resolver = kDefaultOutboundResolver);

// The public IPv4 address as the service at `url` reports it: "got ip failed" for a status
// other than 200, "ip parse failed:<body>$" for a body that is no address (blanks are
// trimmed before line feeds).
Result<std::string> GetDDNSIP(http::CurlClient& client, std::string_view url = kDefaultDDNSUrl);

// A connection that moves its read (write) deadline `readSeconds` (`writeSeconds`) ahead
// before each read (write); 0 or less means no deadline. Everything else is the wrapped
// connection's. One reader and one writer at a time, like the wrapped connection.
class IdleConn final : public net::WrappedConn {
 public:
  IdleConn(net::ConnPtr conn, int readSeconds, int writeSeconds)
      : WrappedConn(std::move(conn)), r_(readSeconds), w_(writeSeconds) {}
  using Writer::Write;
  Result<size_t> Read(MutableBytes buf) override;
  Status Write(Bytes data) override;

 private:
  int r_;
  int w_;
};

std::shared_ptr<IdleConn> NewIdleConn(net::ConnPtr conn, int readSeconds, int writeSeconds);

}  // namespace larimo::utils
