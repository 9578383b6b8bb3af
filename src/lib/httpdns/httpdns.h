// Name resolution for the service's host names that does not rely on the PC's resolver: a
// name listed in the hosts file is taken from there, any other is asked of an HTTP DNS
// service over plain HTTP ("GET /d?dn=<name>" at one of its two endpoints), and each answer
// is cached for 5 minutes. FixAddr rewrites "host:port" to "ip:port" before a dial; every
// failure leaves the address as it was, so the dial falls back to the system's resolver.
//
// Process-wide; every operation is safe from any task.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"
#include "base/time.h"

namespace larimo::httpdns {

inline constexpr Duration kRequestTimeout = std::chrono::seconds(5);
inline constexpr Duration kCacheLife = std::chrono::minutes(5);
inline constexpr Duration kDialTimeout = std::chrono::seconds(10);
// An answer is one or a few addresses; anything longer is not one.
inline constexpr size_t kMaxAnswer = 4096;  // bytes

extern const Error& ErrIpNotOk;     // "ip not ok"
extern const Error& ErrNoEndpoint;  // "no http dns endpoint"
extern const Error& ErrBadName;     // "bad host name"

struct Config {
  // The service's endpoints, each an IPv4 address with an optional port (80 when left
  // out); one is picked at random, the other is asked when it fails.
  std::vector<std::string> endpoints;
  // Host name (compared without regard to case) to address text, from the hosts file.
  std::map<std::string, std::string> hosts;
  Duration requestTimeout = kRequestTimeout;
  Clock* clock = nullptr;  // the real clock when null; dates the cache's answers
};

// Sets the endpoints and the hosts map, once at start (tests may call it again; it also
// empties the cache). Before any call, no endpoint is known and the hosts map is empty.
void Init(Config config);

// The address of `host`: its hosts-file entry as written there, else the answer of an HTTP
// DNS endpoint, which must be one IPv4 or IPv6 address (one picked at random from a list
// separated by ";"); ErrIpNotOk otherwise.
Result<std::string> ResolveDNS(std::string_view host);

// "host:port" with the host resolved ("ip:port", "[v6]:port"); the input unchanged when it
// has no port, names an IP already or cannot be resolved. Never fails.
std::string FixAddr(std::string_view addr);

// Dials FixAddr(addr); `network` is "tcp", "tcp4" or "tcp6".
Result<net::ConnPtr> DialTimeout(std::string_view network, std::string_view addr, Duration timeout);
Result<net::ConnPtr> Dial(std::string_view network, std::string_view addr);

// Picks the address from an endpoint's answer body.
Result<std::string> ParseAnswer(std::string_view body);

}  // namespace larimo::httpdns
