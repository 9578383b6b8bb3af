/*
 * Turns "host:port" into "ip:port" and dials the result. A dial goes through FixAddr, which tries
 * the cache and then ResolveDNS; that looks in the hosts map and then asks an endpoint through
 * Ask, whose body ParseAnswer checks. Configuration and cache share one reader-writer lock, which
 * is released before any network traffic, so a slow endpoint does not hold up other callers.
 */
#include "lib/httpdns/httpdns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/io.h"
#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/random.h"
#include "lib/http/client.h"
#include "lib/logger/logger.h"

namespace larimo::httpdns {

// The errors are allocated and not freed, so the references stay valid even while static objects
// are destroyed at exit.
const Error& ErrIpNotOk = *new Error(NewError("ip not ok"));
const Error& ErrNoEndpoint = *new Error(NewError("no http dns endpoint"));
const Error& ErrBadName = *new Error(NewError("bad host name"));

namespace {

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("httpdns", "http dns resolver");
  return l;
}

struct Cached {
  MonoTime at;
  std::string addr;
};

struct State {
  std::shared_mutex mu;  // guards everything below
  Config config;
  // std::less<> allows a lookup by string_view without building a std::string.
  std::map<std::string, Cached, std::less<>> cache;
};

State& Global() {
  static State* s = new State();  // lives for the process; used by tasks until exit
  return *s;
}

// Host names go into the request line unescaped: only the characters of a DNS name may.
bool IsHostName(std::string_view host) {
  // 253 characters is the longest DNS name in text form.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool IsIP(const std::string& s, bool* v6) {
  // inet_pton stops at a NUL byte: "1.2.3.4\0junk" would pass whole.
  if (s.find('\0') != std::string::npos) return false;
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    *v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    *v6 = true;
    return true;
  }
  return false;
}

std::string EndpointAddr(const std::string& endpoint) {
  return endpoint.find(':') == std::string::npos ? endpoint + ":80" : endpoint;
}

Result<std::string> Ask(const std::string& endpoint, std::string_view host, Duration limit) {
  std::string url = "http://" + endpoint + "/d?dn=" + std::string(host);
  LARIMO_ASSIGN_OR_RETURN(auto req, http::NewRequest("GET", url));
  // Taken before the dial, so connecting uses up part of the same time limit as the exchange.
  MonoTime deadline = net::DeadlineIn(limit);
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, net::DialTCP(EndpointAddr(endpoint), limit));
  (void)c->SetDeadline(deadline);
  auto resp = http::RoundTrip(c, req);
  if (!resp.ok()) {
    (void)c->Close();
    return resp.error();
  }
  // Asks for one byte beyond the limit, so that an answer of exactly 4096 bytes can be told from a
  // longer one.
  auto body = ReadAll(*resp->body, kMaxAnswer + 1);
  (void)resp->body->Close();
  if (!body.ok()) return body.error();
  if (body->size() > kMaxAnswer) return ErrIpNotOk;
  return *body;
}

}  // namespace

void Init(Config config) {
  State& s = Global();
  std::map<std::string, std::string> hosts;
  // Keys are lowered to suit the lookup in ResolveDNS. emplace keeps the first of two names that
  // differ only in case.
  for (auto& [name, addr] : config.hosts) hosts.emplace(AsciiLower(name), addr);
  config.hosts = std::move(hosts);
  std::unique_lock lock(s.mu);
  s.config = std::move(config);
  s.cache.clear();
}

Result<std::string> ParseAnswer(std::string_view body) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t semi = body.find(';', start);
    // After the last ";" semi is npos, which as a count means the rest of the body. A body without
    // ";" gives one part, and an empty body one empty part, refused below.
    parts.push_back(body.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string pick(parts.size() == 1 ? parts[0] : parts[RandIntn(static_cast<int>(parts.size()))]);
  bool v6 = false;
  if (pick.empty() || !IsIP(pick, &v6)) return ErrIpNotOk;
  return pick;
}

Result<std::string> ResolveDNS(std::string_view host) {
  State& s = Global();
  std::vector<std::string> endpoints;
  Duration limit;
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.config.hosts.find(AsciiLower(host)); it != s.config.hosts.end())
      return it->second;
    // Copied so that the lock is not held during the requests.
    endpoints = s.config.endpoints;
    limit = s.config.requestTimeout;
  }
  if (!IsHostName(host)) return ErrBadName;
  if (endpoints.empty()) return ErrNoEndpoint;
  // first is 0 or 1, so 1 - first is the other endpoint; entries past the second are not used.
  // Each try gets the full limit, about 10 seconds in all with the default of 5.
  size_t first = endpoints.size() > 1 ? static_cast<size_t>(RandIntn(2)) : 0;
  auto body = Ask(endpoints[first], host, limit);
  if (!body.ok() && endpoints.size() > 1) {
    Log().Debugln("httpdns ", endpoints[first], " failed, err=", body.error());
    body = Ask(endpoints[1 - first], host, limit);
  }
  if (!body.ok()) return body.error();
  return ParseAnswer(*body);
}

std::string FixAddr(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return std::string(addr);
  bool v6 = false;
  if (IsIP(hp->host, &v6)) return std::string(addr);
  State& s = Global();
  Clock* clock;
  {
    std::shared_lock lock(s.mu);
    clock = s.config.clock ? s.config.clock : &SystemClock();
  }
  MonoTime now = clock->Now();
  {
    std::shared_lock lock(s.mu);
    auto it = s.cache.find(addr);
    // An answer stored at 0 s is still used at 299 s but not at 300 s.
    if (it != s.cache.end() && it->second.at > now - kCacheLife) return it->second.addr;
  }
  auto ip = ResolveDNS(hp->host);
  // A failure is not cached, so the next call for this address asks again.
  if (!ip.ok()) {
    Log().Debugln("httpdns resolve ", hp->host, " failed, err=", ip.error());
    return std::string(addr);
  }
  std::string fixed = net::JoinHostPort(*ip, hp->port);
  std::unique_lock lock(s.mu);
  // The key is the whole "host:port", so one host with two ports is resolved separately for each.
  // The entry is dated from before the request.
  s.cache[std::string(addr)] = Cached{now, fixed};
  return fixed;
}

Result<net::ConnPtr> DialTimeout(std::string_view network, std::string_view addr,
                                 Duration timeout) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("dial {}: unknown network {}", addr, network);
  }
  // The timeout covers only the dial; resolving a name that is not cached takes its time before
  // that.
  return net::DialTCP(FixAddr(addr), timeout);
}

Result<net::ConnPtr> Dial(std::string_view network, std::string_view addr) {
  return DialTimeout(network, addr, kDialTimeout);
}

}  // namespace larimo::httpdns
