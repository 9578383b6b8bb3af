// UDP sockets as PacketConns.
#pragma once

#include <memory>
#include <string_view>

#include "base/net/packet_conn.h"
#include "base/net/poll_fd.h"

namespace larimo::net {

// A bound UDP socket. Thread safety as PacketConn; the socket options may be set from any
// thread.
class UdpConn final : public PacketConn {
 public:
  ~UdpConn() override;
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  Result<std::pair<size_t, UdpAddr>> ReadFrom(MutableBytes buf) override;
  Status WriteTo(Bytes data, const UdpAddr& addr) override;
  Status Close() override;
  UdpAddr LocalAddr() const override { return local_; }
  Status SetReadDeadline(MonoTime t) override;
  Status SetWriteDeadline(MonoTime t) override;

  // Time-to-live (hop limit) of datagrams sent from now on.
  Status SetTTL(int ttl);
  // The socket, for options this class does not offer; -1 once closed. Do not close it.
  int Fd() const;

 private:
  friend Result<std::shared_ptr<UdpConn>> ListenUDP(std::string_view addr);
  UdpConn(std::unique_ptr<internal::PollFd> pfd, int family);

  std::unique_ptr<internal::PollFd> pfd_;
  int family_;
  UdpAddr local_;
};

// Binds "ip:port" or ":port" (IPv4 any-address; port 0 picks a free one). A socket bound to
// an IPv6 address sends to IPv4 addresses through mapped addresses.
Result<std::shared_ptr<UdpConn>> ListenUDP(std::string_view addr);

}  // namespace larimo::net
