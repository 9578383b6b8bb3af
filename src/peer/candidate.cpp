/*
 * Ranks, widens and serialises lists of peer addresses. Ranking goes by position and by IsPrivate,
 * widening appends neighbouring ports after the given entries, and the two JSON functions share
 * one layout, so a key changed in one must change in the other. Decoding gives either the whole
 * list or an error, with no partial result.
 */
#include "peer/candidate.h"

#include <fmt/core.h>

#include "lib/json/reader.h"
#include "lib/json/writer.h"

namespace larimo::peer {

std::string Candidate::String() const { return fmt::format("{:#x} {}", Prio, Addr.String()); }

bool IsPrivate(const net::UdpAddr& a) {
  const uint8_t* p = a.ip.data();
  // The mask drops the lowest bit, so first bytes fc and fd both match.
  if (a.v6) return (p[0] & 0xfe) == 0xfc;
  // 172.16 to 172.31 match, since 31 & 0xf0 is 16; 172.32 gives 32 and does not.
  return p[0] == 10 || (p[0] == 172 && (p[1] & 0xf0) == 16) || (p[0] == 192 && p[1] == 168);
}

void SetPriorities(std::vector<Candidate>& list) {
  for (size_t i = 0; i < list.size(); i++) {
    // Overwrites any earlier Prio. A public address at index 2 gets 131072, a private one at index
    // 0 gets 4294967296; being private outweighs position as long as the list has at most 65536
    // entries.
    list[i].Prio = (IsPrivate(list[i].Addr) ? (int64_t(1) << 32) : 0) + 65536 * int64_t(i);
  }
}

std::vector<Candidate> ExpandRanges(const std::vector<Candidate>& list) {
  std::vector<Candidate> out = list;
  auto add = [&out](const Candidate& c, int port) {
    Candidate band;
    band.Addr = c.Addr;
    band.Addr.port = static_cast<uint16_t>(port);
    band.Zone = c.Zone;
    out.push_back(band);
  };
  for (const Candidate& c : list) {
    if (!c.Range) continue;
    const int p = c.Addr.port;
    // Port 5000 adds 4968 to 5031 here, 5000 itself among them, then 5032, 5064, 5096 and 5128
    // below. The arithmetic is in int, so port 10 starts at -22 and the check against 1 drops what
    // a uint16_t would wrap.
    for (int port = p - 32; port < p + 32 && port < 65535; port++) {
      if (port >= 1) add(c, port);
    }
    for (int port = p + 32; port < p + 160 && port < 65535; port += 32) add(c, port);
  }
  return out;
}

std::string EncodeCandidates(const std::vector<Candidate>& list) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const Candidate& c : list) {
    w.BeginObject();
    w.Key("Addr");
    w.BeginObject();
    w.Member("IP", c.Addr.IPString());
    w.MemberInt("Port", c.Addr.port);
    w.Member("Zone", c.Zone);
    w.EndObject();
    w.MemberInt("Prio", c.Prio);
    w.MemberBool("Range", c.Range);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

Result<std::vector<Candidate>> DecodeCandidates(std::string_view text) {
  LARIMO_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  std::vector<Candidate> out;
  if (v.is_null()) return out;
  if (v.kind != json::Value::kArray) return NewError("json: cannot unmarshal into candidates");
  if (v.items.size() > kMaxCandidates) {
    return Errorf("too many candidates: {}", v.items.size());
  }
  for (const json::Value& item : v.items) {
    LARIMO_ASSIGN_OR_RETURN(auto obj, json::ObjectReader::From(item));
    Candidate c;
    std::string ip;
    int64_t port = 0;
    if (const json::Value* addr = obj.Find("Addr")) {
      LARIMO_ASSIGN_OR_RETURN(auto a, json::ObjectReader::From(*addr));
      LARIMO_RETURN_IF_ERROR(a.Text("IP", &ip));
      LARIMO_RETURN_IF_ERROR(a.Int64("Port", &port));
      LARIMO_RETURN_IF_ERROR(a.Text("Zone", &c.Zone));
    }
    if (port < 0 || port > 65535) return Errorf("candidate port {} out of range", port);
    // An IPv6 address needs brackets, or its colons would run into the port's: ::1 and 80 become
    // [::1]:80.
    const std::string hostport = ip.find(':') != std::string::npos
                                     ? fmt::format("[{}]:{}", ip, port)
                                     : fmt::format("{}:{}", ip, port);
    auto addr = net::UdpAddr::Parse(hostport);
    if (!addr.ok()) return Errorf("candidate address {:?} is no IP address", ip);
    c.Addr = *addr;
    LARIMO_RETURN_IF_ERROR(obj.Int64("Prio", &c.Prio));
    LARIMO_RETURN_IF_ERROR(obj.Bool("Range", &c.Range));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace larimo::peer
