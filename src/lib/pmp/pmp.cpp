/*
 * Finds a NAT-PMP gateway and asks it for port mappings over UDP. Discover takes the default
 * gateway from the routing table, probes it with an external-address request and wraps a client
 * for it as a Device. Client requests share one path: the bytes are built, Ask sends them and
 * waits for the matching answer, a parser checks size, version and opcode, and CheckResult turns a
 * nonzero result code into an error before a field is used.
 */
#include "lib/pmp/pmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/net/addr.h"
#include "base/net/udp.h"
#include "lib/logger/logger.h"

namespace larimo::pmp {

// Allocated and never freed, so it can still be compared while statics are destroyed at exit. Ask
// returns it, and DiscoverGateway takes it to mean no NAT-PMP.
const Error& ErrTimedOut = *new Error(NewError("Timed out trying to contact gateway"));

namespace {

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("pmp", "NAT-PMP discovery and port mapping");
  return l;
}

// Numbers travel with the high byte first: 8896 is 0x22, 0xC0. The caller must have checked the
// length.
uint16_t Get16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Get32(Bytes b, size_t at) {
  // Widened before the shift, since a byte of 0x80 or more moved up 24 bits would not fit an int.
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(v >> 8);
  out.push_back(v & 0xff);
}

// The size is a minimum and is checked first, so d[0] and d[1] exist and the parsers can read
// fields up to it. Longer answers pass.
Status CheckHead(Bytes d, size_t size, uint8_t op) {
  if (d.size() < size) return Errorf("NAT-PMP: answer of {} bytes, want {}", d.size(), size);
  if (d[0] != 0) return Errorf("NAT-PMP: unknown version {}", d[0]);
  if (d[1] != op) return Errorf("NAT-PMP: unexpected opcode {}", d[1]);
  return {};
}

Status CheckResult(uint16_t result) {
  if (result != 0) return Errorf("NAT-PMP: result code {}", result);
  return {};
}

// The IP the PC uses on its way to `addr`; a connected UDP socket sends nothing.
std::optional<std::string> LocalIPTowards(const std::string& hostport) {
  auto a = net::UdpAddr::Parse(hostport);
  if (!a.ok() || a->v6) return std::nullopt;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(a->port);
  std::memcpy(&to.sin_addr, a->ip.data(), 4);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  } else {
    Log().Debugln("Failed to lookup local IP", ErrnoError(errno).message());
  }
  close(fd);
  return out;
}

}  // namespace

std::vector<uint8_t> ExternalAddressRequest() { return {0, kOpExternalAddress}; }

// Builds 12 bytes: version 0, opcode, two zero bytes, both ports and the lifetime. The protocol
// must be in lower case, which is why the Wrapper lowers it.
Result<std::vector<uint8_t>> MapRequest(std::string_view protocol, uint16_t internalPort,
                                        uint16_t suggestedPort, uint32_t lifetime) {
  uint8_t op = 0;
  if (protocol == "udp") {
    op = kOpMapUDP;
  } else if (protocol == "tcp") {
    op = kOpMapTCP;
  } else {
    return Errorf("NAT-PMP: unknown protocol {}", protocol);
  }
  std::vector<uint8_t> out = {0, op, 0, 0};
  Put16(out, internalPort);
  Put16(out, suggestedPort);
  // The lifetime goes out as two halves, the high one first: 3600 becomes 0x0000 and 0x0E10.
  Put16(out, static_cast<uint16_t>(lifetime >> 16));
  Put16(out, static_cast<uint16_t>(lifetime & 0xffff));
  return out;
}

Result<ExternalAddressAnswer> ParseExternalAddressAnswer(Bytes d) {
  LARIMO_RETURN_IF_ERROR(CheckHead(d, 12, 128 + kOpExternalAddress));
  ExternalAddressAnswer a;
  a.result = Get16(d, 2);
  a.epoch = Get32(d, 4);
  std::copy(d.begin() + 8, d.begin() + 12, a.ip.begin());
  return a;
}

// requestOp ties the answer to the request, so a UDP answer does not pass for a TCP one. The 16
// bytes reach to the end of the lifetime, at 12 to 15.
Result<MapAnswer> ParseMapAnswer(Bytes d, uint8_t requestOp) {
  LARIMO_RETURN_IF_ERROR(CheckHead(d, 16, 128 + requestOp));
  MapAnswer a;
  a.op = d[1];
  a.result = Get16(d, 2);
  a.epoch = Get32(d, 4);
  a.internalPort = Get16(d, 8);
  a.externalPort = Get16(d, 10);
  a.lifetime = Get32(d, 12);
  return a;
}

Result<std::string> DefaultGateway(const std::string& routeTable) {
  std::ifstream in(routeTable);
  if (!in) return Errorf("open {}: no routing table", routeTable);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags;
    if (!(fields >> iface >> dest >> gw >> flags)) continue;
    constexpr unsigned kRouteGateway = 0x2;
    // A destination of zeros marks the default route. Eight hex digits are 32 bits, so the cast
    // below loses nothing.
    if (dest != "00000000" || gw.size() != 8) continue;
    unsigned long f = 0, g = 0;
    try {
      f = std::stoul(flags, nullptr, 16);
      g = std::stoul(gw, nullptr, 16);
    } catch (...) {
      // stoul throws on text that is not a number; such a row is skipped and the search goes on.
      continue;
    }
    if ((f & kRouteGateway) == 0) continue;
    // The table prints the address in the machine's byte order.
    in_addr a{};
    // On a little-endian machine 0101A8C0 is stored as C0 A8 01 01, the network order that s_addr
    // needs.
    a.s_addr = static_cast<uint32_t>(g);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text);
  }
  return NewError("no default gateway");
}

// Sends the request with doubling waits until an answer with answerOp comes, another error occurs
// or timeout_ is over. With a timeout of zero nothing is sent and the result is ErrTimedOut.
Result<std::vector<uint8_t>> Client::Ask(const std::vector<uint8_t>& request, uint8_t answerOp) {
  LARIMO_ASSIGN_OR_RETURN(auto sock, net::ListenUDP("0.0.0.0:0"));
  const MonoTime end = std::chrono::steady_clock::now() + timeout_;
  Duration wait = kFirstRetry;
  std::vector<uint8_t> buf(64);
  // Also the loop's state: as long as this is still ErrTimedOut, the request may be sent again.
  Result<std::vector<uint8_t>> out = ErrTimedOut;
  while (std::chrono::steady_clock::now() < end) {
    if (auto st = sock->WriteTo(request, gateway_); !st) {
      out = st.error();
      break;
    }
    const MonoTime next = std::min(end, std::chrono::steady_clock::now() + wait);
    (void)sock->SetReadDeadline(next);
    bool answered = false;
    while (!answered) {
      // buf keeps bytes of earlier datagrams, so the length is tested before buf[1] is read.
      auto got = sock->ReadFrom(buf);
      if (!got.ok()) {
        // A read that reaches its deadline leaves out unchanged, so the request is sent again;
        // another error ends the loop.
        if (!Is(got.error(), ErrTimeout)) out = got.error();
        break;
      }
      // Only the gateway's answer to this request counts.
      if (got->second.ip != gateway_.ip || got->first < 2 || buf[1] != answerOp) continue;
      out = std::vector<uint8_t>(buf.begin(), buf.begin() + got->first);
      answered = true;
    }
    // Tested in this order because an answered out holds a value and no error.
    if (answered || !Is(out.error(), ErrTimedOut)) break;
    wait *= 2;
  }
  (void)sock->Close();
  return out;
}

Result<std::array<uint8_t, 4>> Client::GetExternalAddress() {
  LARIMO_ASSIGN_OR_RETURN(auto d, Ask(ExternalAddressRequest(), 128 + kOpExternalAddress));
  LARIMO_ASSIGN_OR_RETURN(auto a, ParseExternalAddressAnswer(d));
  LARIMO_RETURN_IF_ERROR(CheckResult(a.result));
  return a.ip;
}

Result<MapAnswer> Client::AddPortMapping(std::string_view protocol, int internalPort,
                                         int suggestedPort, uint32_t lifetime) {
  // The casts keep the low 16 bits, so ports must lie in 0 to 65535.
  LARIMO_ASSIGN_OR_RETURN(auto req, MapRequest(protocol, static_cast<uint16_t>(internalPort),
                                               static_cast<uint16_t>(suggestedPort), lifetime));
  LARIMO_ASSIGN_OR_RETURN(auto d, Ask(req, 128 + req[1]));
  LARIMO_ASSIGN_OR_RETURN(auto a, ParseMapAnswer(d, req[1]));
  LARIMO_RETURN_IF_ERROR(CheckResult(a.result));
  return a;
}

Wrapper::Wrapper(Duration renewal, std::optional<std::string> localIP, std::string gatewayIP,
                 std::shared_ptr<Client> client)
    : renewal_(renewal),
      localIP_(std::move(localIP)),
      gatewayIP_(std::move(gatewayIP)),
      client_(std::move(client)) {}

Result<int> Wrapper::AddPortMapping(const protocol::Protocol& protocol, int internalPort,
                                    int externalPort, const std::string& /*description*/,
                                    Duration lease) {
  // A zero lease takes the renewal time. Parts of a second are dropped below, so 90.5 s asks for
  // 90.
  if (lease == Duration{}) lease = renewal_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  LARIMO_ASSIGN_OR_RETURN(auto a,
                          client_->AddPortMapping(AsciiLower(protocol), internalPort, externalPort,
                                                  static_cast<uint32_t>(secs)));
  // The gateway may grant another port than the suggested one, so its answer is returned and not
  // externalPort.
  return static_cast<int>(a.externalPort);
}

Result<std::string> Wrapper::GetExternalIPAddress() {
  LARIMO_ASSIGN_OR_RETURN(auto ip, client_->GetExternalAddress());
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::vector<std::shared_ptr<protocol::Device>> DiscoverGateway(const Result<std::string>& gateway,
                                                               uint16_t port, Duration renewal,
                                                               Duration timeout) {
  if (!gateway.ok()) {
    Log().Debugln("Failed to discover gateway", gateway.error().message());
    return {};
  }
  auto addr = net::UdpAddr::Parse(net::JoinHostPort(*gateway, port));
  if (!addr.ok() || addr->ip == net::UdpAddr{}.ip) return {};
  Log().Debugln("Discovered gateway at", *gateway);
  auto client = std::make_shared<Client>(*addr, timeout);
  // Only a timeout counts as no NAT-PMP. A nonzero result code fails the probe too, yet it shows
  // that something answered, so the gateway is kept.
  if (auto probe = client->GetExternalAddress(); !probe.ok() && Is(probe.error(), ErrTimedOut)) {
    Log().Debugln("Timeout trying to get external address, assume no NAT-PMP available");
    return {};
  }
  auto local = LocalIPTowards(net::JoinHostPort(*gateway, kPort));
  return {std::make_shared<Wrapper>(renewal, std::move(local), *gateway, std::move(client))};
}

std::vector<std::shared_ptr<protocol::Device>> Discover(Duration renewal, Duration timeout) {
  return DiscoverGateway(DefaultGateway(), kPort, renewal, timeout);
}

}  // namespace larimo::pmp
