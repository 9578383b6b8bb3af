// Candidate addresses of one side of a UDP hole punch, their priorities, the band of ports
// a far candidate may ask to be probed, and the JSON list the two sides exchange:
//   [{"Addr":{"IP":"192.168.1.2","Port":40000,"Zone":""},"Prio":4294967296,"Range":false}]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/packet_conn.h"
#include "base/result.h"

namespace larimo::peer {

// Lists longer than this from the far side are refused: each entry may expand into a band
// of probes.
inline constexpr size_t kMaxCandidates = 64;

struct Candidate {
  net::UdpAddr Addr;
  std::string Zone;  // IPv6 scope; empty for global addresses
  int64_t Prio = 0;
  bool Range = false;  // the owner asks the far side to probe ports around Addr's

  // "0x100000000 192.168.1.2:40000".
  std::string String() const;
  // Same IP and port, whatever the priorities.
  bool Equal(const Candidate& o) const { return Addr == o.Addr; }
};

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and fc00::/7.
bool IsPrivate(const net::UdpAddr& a);

// Sets each candidate's priority: 2^32 inside a private network, plus 65536 times its
// position in the list.
void SetPriorities(std::vector<Candidate>& list);

// The far list as probed: the list unchanged, then for each candidate with Range, in list
// order, ports p-32 .. p+31 and p+32, p+64, p+96, p+128 of its IP (priority 0), each
// while it stays a port (1 .. 65534) and the upper steps below p+160.
std::vector<Candidate> ExpandRanges(const std::vector<Candidate>& list);

std::string EncodeCandidates(const std::vector<Candidate>& list);
// Refuses what is no such list, more than kMaxCandidates entries, or an IP that is not one.
Result<std::vector<Candidate>> DecodeCandidates(std::string_view json);

}  // namespace larimo::peer
