// UDP hole punching between two devices that may both sit behind NAT routers. Each side
// gathers its candidates (interface addresses and the reflexive address the service's STUN
// server sees), hands them over through the caller's exchange function, probes every far
// candidate with STUN binding requests and answers the far side's probes. The initiator
// picks the best pair that answered after Config::DecisionTime and confirms it with a
// USE-CANDIDATE probe; both sides then hold a Conn bound to the chosen far address.
//
// An engine runs entirely on its caller's task (the exchange and sync functions included),
// holds no lock and is used once. The socket stays the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/services.h"
#include "base/net/udp.h"
#include "peer/candidate.h"

namespace larimo::peer {

// This side's candidate JSON in, the far side's back; empty bytes mean the exchange failed.
using ExchangeCandidatesFun = std::function<std::string(const std::string&)>;
// With true: wait for the far side's token; with false: send ours.
using PeerSyncFun = std::function<Status(bool wait)>;

// Limit of the reflexive-address query.
inline constexpr Duration kStunQueryTimeout = std::chrono::seconds(5);
// Time-to-live of the first probes (they open our NAT mapping without reaching the far
// NAT), then the ordinary one.
inline constexpr int kFirstProbeTTL = 6;
inline constexpr int kNormalTTL = 128;

// The punched path: datagrams to and from the chosen far address only. Safe as a Conn.
class Conn final : public net::Conn {
 public:
  using Writer::Write;
  Conn(std::shared_ptr<net::UdpConn> sock, net::UdpAddr local, net::UdpAddr remote)
      : sock_(std::move(sock)), local_(local), remote_(remote) {}
  // Datagrams from other sources are dropped.
  Result<size_t> Read(MutableBytes buf) override;
  Status Write(Bytes data) override { return sock_->WriteTo(data, remote_); }
  Status Close() override { return sock_->Close(); }
  Status CloseWrite() override;
  Status SetReadDeadline(MonoTime t) override { return sock_->SetReadDeadline(t); }
  Status SetWriteDeadline(MonoTime t) override { return sock_->SetWriteDeadline(t); }
  // This side's address as the far side saw it.
  std::string LocalAddr() const override { return local_.String(); }
  std::string RemoteAddr() const override { return remote_.String(); }
  const net::UdpAddr& remote() const { return remote_; }

 private:
  std::shared_ptr<net::UdpConn> sock_;
  net::UdpAddr local_, remote_;
};

// This side's candidates on `sock`: interface addresses (all global unicast ones when the
// socket is bound to the unspecified address), then the reflexive address R from the STUN
// server at `stunServer` and R's IP with the socket's port; priorities set.
Result<std::vector<Candidate>> GatherCandidates(const std::shared_ptr<net::UdpConn>& sock,
                                                const std::string& stunServer);

// Punches a path on `sock` (see the file comment); the STUN server's name goes through the
// service's own name resolution.
Result<std::shared_ptr<Conn>> ConnectSockOpt(const std::shared_ptr<net::UdpConn>& sock,
                                             ExchangeCandidatesFun xchg, PeerSyncFun syn,
                                             bool initiator, const Config& cfg);

}  // namespace larimo::peer
