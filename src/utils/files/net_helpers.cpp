/*
 * Classifies addresses as private, finds this machine's local and public address, and wraps a
 * connection with idle time-outs. GetOutboundIP lets the kernel choose a route and reads the
 * chosen source address back, while GetDDNSIP asks an HTTP service and accepts its answer if it
 * parses as an address. IdleConn renews a deadline on the wrapped connection before it passes a
 * read or write on.
 */
#include "utils/files/net_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/net/addr.h"

namespace larimo::utils {
namespace {

// Bytes of a what-is-my-IP answer that are read, at most.
constexpr size_t kMaxIpBody = 4096;

bool PrivateV4(const uint8_t b[4]) {
  // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, but 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] == 127;
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsPrivateIP(std::string_view ip) {
  std::string text(ip);
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return PrivateV4(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  // The prefix of an IPv4-mapped IPv6 address; the IPv4 address is in the last four bytes. Other
  // IPv6 addresses, ::1 included, are not private here.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) != 0) return false;
  return PrivateV4(v6.s6_addr + 12);
}

Result<std::string> GetOutboundIP(std::string_view resolver) {
  LARIMO_ASSIGN_OR_RETURN(net::HostPort hp, net::SplitHostPort(resolver));
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // inet_pton both tests the text and stores the address, so the branch has just the family, port
  // and length left to fill in.
  if (inet_pton(AF_INET, hp.host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(hp.port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, hp.host.c_str(),
                       &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(hp.port);
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    // Host names are refused rather than looked up.
    return Errorf("dial udp {}: not a numeric address", resolver);
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno, "socket");
  // Closes the socket on all the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Connecting a UDP socket fixes its peer and source address without sending anything;
  // getsockname then reads that source.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return ErrnoError(errno, fmt::format("dial udp {}", resolver));
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
    return ErrnoError(errno, "getsockname");
  char buf[INET6_ADDRSTRLEN] = {};
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, buf, sizeof buf);
  }
  return std::string(buf);
}

Result<std::string> GetDDNSIP(http::CurlClient& client, std::string_view url) {
  LARIMO_ASSIGN_OR_RETURN(http::Request req, http::NewRequest("GET", url));
  LARIMO_ASSIGN_OR_RETURN(http::Response resp, client.Do(req));
  struct BodyCloser {
    http::BodyPtr body;
    ~BodyCloser() { body->Close().IgnoreError(); }  // the answer is read or given up

  } closer{resp.body};
  if (resp.status != 200) return NewError("got ip failed");
  LARIMO_ASSIGN_OR_RETURN(std::string body, ReadAll(*resp.body, kMaxIpBody));
  std::string text(Trim(Trim(body, ' '), '\n'));
  // Sixteen bytes hold an address of either family; the parsed bytes are not used.
  uint8_t addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1)
    return text;
  return Errorf("ip parse failed:{}$", text);
}

Result<size_t> IdleConn::Read(MutableBytes buf) {
  // With r_ at 0 or below, the wrapped connection's deadline is left as it is.
  if (r_ > 0)
    (void)inner_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(r_));
  return inner_->Read(buf);
}

Status IdleConn::Write(Bytes data) {
  if (w_ > 0)
    (void)inner_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(w_));
  return inner_->Write(data);
}

std::shared_ptr<IdleConn> NewIdleConn(net::ConnPtr conn, int readSeconds, int writeSeconds) {
  return std::make_shared<IdleConn>(std::move(conn), readSeconds, writeSeconds);
}

}  // namespace larimo::utils
