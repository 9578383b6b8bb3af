// The network half of the UPnP client: SSDP searches, description fetches and SOAP calls.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/net/addr.h"
#include "base/net/tcp.h"
#include "base/net/udp.h"
#include "base/task.h"
#include "lib/http/client.h"
#include "lib/logger/logger.h"
#include "lib/upnp/upnp.h"

namespace larimo::upnp {

namespace {

const logger::Logger& Log() {
  static const logger::Logger l = logger::Facility("upnp", "UPnP discovery and port mapping");
  return l;
}

// "host:port" of an http URL's authority, port 80 when none is written.
Result<std::string> DialAddr(const http::Request& req) {
  // A host that already splits into host and port is used as it stands; "router" alone is joined
  // with port 80.
  if (net::SplitHostPort(req.host).ok()) return req.host;
  return net::JoinHostPort(req.host, 80);
}

Result<http::Request> HttpRequest(std::string_view method, std::string_view url,
                                  http::BodyPtr body) {
  if (!AsciiLower(url.substr(0, 7)).starts_with("http://")) {
    return Errorf("unsupported URL scheme in \"{}\"", url);
  }
  return http::NewRequest(method, url, std::move(body));
}

// Holds an answer of whatever status: a 404 is a value here, not an error, and the callers test
// for 400 and above themselves.
struct Fetched {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;
};

// One exchange on a fresh connection, bounded in time and size.
Result<Fetched> Exchange(const http::Request& req) {
  LARIMO_ASSIGN_OR_RETURN(auto addr, DialAddr(req));
  // Taken before dialling, so connecting uses up part of the same allowance: if the dial takes 2
  // s, the request and its answer have 2 s less.
  const MonoTime deadline = net::DeadlineIn(kFetchTimeout);
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, net::DialTCP(addr, kFetchTimeout));
  (void)c->SetDeadline(deadline);
  auto resp = http::RoundTrip(c, req);
  if (!resp.ok()) {
    (void)c->Close();
    return resp.error();
  }
  auto body = ReadAll(*resp->body, kMaxBody);
  (void)resp->body->Close();
  if (!body.ok()) return body.error();
  return Fetched{resp->status, fmt::format("{} {}", resp->status, resp->reason), *body};
}

// Finds the local address the system uses to reach the device, by connecting to it and reading the
// socket's own end. Nothing is sent; the request is built just to get the host out of the URL. If
// the connection fails, so does HandleAnswer, and the device's services are not reported.
Result<std::string> LocalIPTowards(const std::string& location) {
  LARIMO_ASSIGN_OR_RETURN(auto req, http::NewRequest("GET", location));
  LARIMO_ASSIGN_OR_RETURN(auto addr, DialAddr(req));
  LARIMO_ASSIGN_OR_RETURN(net::ConnPtr c, net::DialTCP(addr, kLocalIPDialTimeout));
  const std::string local = c->LocalAddr();
  (void)c->Close();
  // Drops the port, which belongs to this one connection.
  LARIMO_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(local));
  return hp.host;
}

struct Iface {
  std::string name;
  int index = 0;
};

// Lists the interfaces that are up, loopback included. getifaddrs gives an entry per address, so
// an interface with an IPv4 and an IPv6 address turns up more than once, and the set of seen names
// lets the first through.
Result<std::vector<Iface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError(errno, "getifaddrs");
  std::vector<Iface> out;
  std::set<std::string> seen;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || !seen.insert(a->ifa_name).second) continue;
    // if_nametoindex gives 0 when it cannot find the name; Search then skips JoinOn and leaves the
    // choice of interface to the system. The name is copied into a string because freeifaddrs
    // releases the original.
    out.push_back({a->ifa_name, static_cast<int>(if_nametoindex(a->ifa_name))});
  }
  freeifaddrs(list);
  return out;
}

// Has the socket take part in the search group on one interface and send there.
Status JoinOn(int fd, int ifindex) {
  // One structure serves both calls: the first needs the index alone, and the group address is
  // filled in afterwards for the membership.
  ip_mreqn m{};
  m.imr_ifindex = ifindex;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
    return ErrnoError(errno, "setsockopt IP_MULTICAST_IF");
  }
  inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    return ErrnoError(errno, "setsockopt IP_ADD_MEMBERSHIP");
  }
  return {};
}

}  // namespace

// Turns one search answer into services: it parses the datagram, fetches the description it points
// to, finds the local address towards that host and reads the services out. The first step to fail
// ends it with that step's error. The unsupported flag is handed to ParseSearchAnswer, and Search
// picks the log level by it.
Result<std::vector<IGDServicePtr>> HandleAnswer(std::string_view deviceType, Bytes datagram,
                                                bool* unsupported) {
  Log().Debugf("Handling UPnP response:\n\n{}",
               std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  LARIMO_ASSIGN_OR_RETURN(auto a, ParseSearchAnswer(deviceType, datagram, unsupported));
  auto req = HttpRequest("GET", a.location, nullptr);
  if (!req.ok()) {
    Log().Infof("Invalid IGD location: {}", req.error().message());
    return req.error();
  }
  LARIMO_ASSIGN_OR_RETURN(auto got, Exchange(*req));
  // Exchange also succeeds for error pages, whose body would otherwise be parsed as a description.
  if (got.status >= 400) return NewError("bad status code:" + got.statusText);
  LARIMO_ASSIGN_OR_RETURN(auto root, ParseDescription(got.body));
  LARIMO_ASSIGN_OR_RETURN(auto localIP, LocalIPTowards(a.location));
  return ServicesOf(a.uuid, localIP, a.location, root);
}

// Walks from the root through WAN devices and connection devices to services. A root without a WAN
// device gives an empty list and no error, while one with a WAN device but no usable service is an
// error. A service without a control URL is logged and skipped, so it does not spoil the others.
Result<std::vector<IGDServicePtr>> ServicesOf(std::string_view uuid, std::string_view localIP,
                                              std::string_view location, const UpnpDevice& root) {
  const IGDTypes* row = nullptr;
  for (const IGDTypes* t : {&kIGDv1, &kIGDv2}) {
    // The root's type settles the row, and nested types are then compared with that row alone.
    if (root.deviceType == t->root) row = t;
  }
  if (row == nullptr) {
    return Errorf("[{}] Malformed root device description: not an InternetGatewayDevice.",
                  location);
  }
  std::vector<IGDServicePtr> out;
  bool anyWan = false;
  for (const UpnpDevice& wan : root.devices) {
    if (wan.deviceType != row->wanDevice) continue;
    anyWan = true;
    bool anyConn = false;
    for (const UpnpDevice& conn : wan.devices) {
      if (conn.deviceType != row->connectionDevice) continue;
      anyConn = true;
      // The row's order comes before the document's: if the row lists A, B and a connection device
      // lists B, A, then A comes out first.
      for (std::string_view type : row->services) {
        for (const UpnpService& s : conn.services) {
          if (s.serviceType != type) continue;
          if (s.controlURL.empty()) {
            Log().Infoln(location, "- malformed", type, "description: no control URL.");
            continue;
          }
          auto svc = std::make_shared<IGDService>();
          svc->UUID = std::string(uuid);
          // Keeps the WAN device rather than the root, so ID() uses the WAN device's friendly
          // name.
          svc->Device = wan;
          svc->ServiceID = s.serviceId;
          svc->URL = ResolveControlURL(location, s.controlURL);
          svc->URN = std::string(type);
          svc->LocalIP = std::string(localIP);
          Log().Debugln(location, "- found", type, "with URL", svc->URL);
          out.push_back(std::move(svc));
        }
      }
    }
    if (!anyConn) {
      Log().Infoln(location, "- malformed ", row->wanDevice,
                   "description: no WANConnectionDevices specified.");
    }
  }
  if (!anyWan) {
    Log().Infoln(location,
                 "- malformed InternetGatewayDevice description: no WANDevices specified.");
    return out;
  }
  if (out.empty()) {
    return Errorf("[{}] Malformed device description: no compatible service descriptions found.",
                  location);
  }
  return out;
}

// Sends one search and handles answers until the deadline, calling found on its own task for each
// service. Failures are logged, not returned. The deadline is set once, so answers do not extend
// it, but descriptions are fetched between reads and the call can therefore last longer than
// timeout.
void Search(std::string_view ifaceName, int ifindex, std::string_view deviceType, Duration timeout,
            const net::UdpAddr& target, const std::function<void(IGDServicePtr)>& found) {
  const std::string request = SearchRequest(deviceType, timeout);
  Log().Debugln("Starting discovery of device type", deviceType, "on", ifaceName);
  // The answers come back by unicast to the sending port, so an ephemeral port serves, and
  // searches running at once on one machine never take each other's answers.
  auto sock = net::ListenUDP("0.0.0.0:0");
  // One status carries the failure of either step, so both share the log line below, and JoinOn is
  // reached with an open socket.
  Status st = sock.ok() ? Status() : Status(sock.error());
  if (st && ifindex > 0) st = JoinOn((*sock)->Fd(), ifindex);
  if (!st) {
    Log().Debugln("UPnP discovery: listening to udp multicast:", st.error().message());
    return;
  }
  auto conn = *sock;
  if (auto st2 = conn->SetDeadline(net::DeadlineIn(timeout)); !st2) {
    Log().Debugln("UPnP discovery: setting socket deadline:", st2.error().message());
    (void)conn->Close();
    return;
  }
  Log().Debugln("Sending search request for device type", deviceType, "on", ifaceName);
  if (auto st3 = conn->WriteTo(AsBytes(request), target); !st3) {
    if (!Is(st3.error(), ErrTimeout)) {
      Log().Debugln("UPnP discovery: sending search request:", st3.error().message());
    }
    (void)conn->Close();
    return;
  }
  Log().Debugln("Listening for UPnP response for device type", deviceType, "on", ifaceName);
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    auto got = conn->ReadFrom(buf);
    if (!got.ok()) {
      // A time-out is the normal end of a search. Any other read error ends it too, but is logged.
      if (!Is(got.error(), ErrTimeout)) Log().Infoln("UPnP read:", got.error().message());
      break;
    }
    bool unsupported = false;
    // The buffer is reused for each datagram, so just the first got->first bytes belong to this
    // answer.
    auto services = HandleAnswer(deviceType, Bytes(buf.data(), got->first), &unsupported);
    if (!services.ok()) {
      if (unsupported) {
        Log().Debugln(services.error().message());
      } else {
        Log().Infoln("UPnP parse:", services.error().message());
      }
      // One bad answer does not end the search, as other devices may still reply.
      continue;
    }
    for (auto& s : *services) found(std::move(s));
  }
  Log().Debugln("Discovery for device type", deviceType, "on", ifaceName, "finished.");
  (void)conn->Close();
}

// Runs two searches per interface at once: three interfaces make six tasks, yet the listening time
// stays near one timeout. The renewal interval is not used. If the interfaces cannot be listed,
// the result is empty.
std::vector<std::shared_ptr<protocol::Device>> Discover(Duration /*renewal*/, Duration timeout) {
  auto ifaces = Interfaces();
  if (!ifaces.ok()) {
    Log().Infoln("Listing network interfaces:", ifaces.error().message());
    return {};
  }
  const net::UdpAddr target = *net::UdpAddr::Parse(kSSDPAddr);
  std::mutex mu;  // guards the two below
  std::vector<std::shared_ptr<protocol::Device>> out;
  std::set<std::string> ids;
  WaitGroup wg;
  for (const Iface& i : *ifaces) {
    for (const IGDTypes* t : {&kIGDv1, &kIGDv2}) {
      // Counted before the task starts, so Wait cannot return while a search has yet to begin.
      wg.Add();
      // The loop variables i and t are copied because they change with each round. Everything else
      // is captured by reference, which is valid because wg.Wait() keeps this frame alive until
      // the tasks are done.
      Go("upnp-search", [&, i, t] {
        Search(i.name, i.index, t->root, timeout, target, [&](IGDServicePtr s) {
          std::lock_guard lock(mu);
          const std::string id = s->ID();
          // A gateway reached through several interfaces can yield the same service again. The
          // first result stays, with its LocalIP, since that address is not part of ID().
          if (!ids.insert(id).second) {
            Log().Debugf("Skipping duplicate result {}", id);
            return;
          }
          Log().Debugf("UPnP discovery result {}", id);
          out.push_back(std::move(s));
        });
        wg.Done();
      });
    }
  }
  wg.Wait();
  return out;
}

// Posts one action to the control URL and returns the answer's body unparsed. errBody is written
// when the status is 400 or more; after a failed connection it keeps what the caller put there.
Result<std::string> IGDService::Soap(std::string_view action, std::string_view body,
                                     std::string* errBody) {
  const std::string envelope = SoapEnvelope(body);
  LARIMO_ASSIGN_OR_RETURN(auto req, HttpRequest("POST", URL, http::NewStringBody(envelope)));
  req.contentLength = static_cast<int64_t>(envelope.size());
  // The quotes are part of the header value, which has the form "URN#action".
  const std::string soapAction = fmt::format("\"{}#{}\"", URN, action);
  req.header.Set("Content-Type", "text/xml; charset=\"utf-8\"");
  req.header.Set("User-Agent", kUserAgent);
  req.header.Set("SOAPAction", soapAction);
  req.header.Set("Connection", "Close");
  req.header.Set("Cache-Control", "no-cache");
  req.header.Set("Pragma", "no-cache");
  req.close = true;
  Log().Debugln("SOAP Request URL: " + URL);
  Log().Debugln("SOAP Action: " + soapAction);
  Log().Debugln("SOAP Request:", envelope);
  auto got = Exchange(req);
  if (!got.ok()) {
    Log().Debugln("SOAP do:", got.error().message());
    return got.error();
  }
  Log().Debugf("SOAP Response: {} {}", got->statusText, got->body);
  if (got->status >= 400) {
    if (errBody != nullptr) *errBody = got->body;
    return Errorf("{}: {}", action, got->statusText);
  }
  return got->body;
}

// Asks for the mapping with the given lease and, if the gateway takes permanent mappings alone,
// asks again without one. The port returned is the one requested, not one read from the answer.
Result<int> IGDService::AddPortMapping(const protocol::Protocol& protocol, int internalPort,
                                       int externalPort, const std::string& description,
                                       Duration lease) {
  // Rounds toward zero: 90.5 s is sent as 90, and less than a second as 0, the value the retry
  // uses for a permanent mapping.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  std::string errBody;
  auto r = Soap(
      "AddPortMapping",
      AddPortMappingBody(URN, externalPort, protocol, internalPort, LocalIP, description, secs),
      &errBody);
  if (!r.ok() && secs > 0) {
    LARIMO_ASSIGN_OR_RETURN(auto fault, ParseErrorAnswer(errBody));
    // The gateway only accepts permanent mappings.
    if (fault.errorCode == 725) {
      // The zero lease makes secs 0, so this branch cannot be entered again and there is at most
      // one retry.
      return AddPortMapping(protocol, internalPort, externalPort, description, Duration{});
    }
  }
  if (!r.ok()) return r.error();
  return externalPort;
}

// An answer that holds no numeric address counts as success with an empty string, so callers must
// test for empty as well as for an error.
Result<std::string> IGDService::GetExternalIPAddress() {
  LARIMO_ASSIGN_OR_RETURN(auto body,
                          Soap("GetExternalIPAddress", GetExternalIPAddressBody(URN), nullptr));
  LARIMO_ASSIGN_OR_RETURN(auto ip, ParseExternalIPAnswer(body));
  const auto first = ip.find_first_not_of(" \t\r\n");
  // Trims blanks at both ends: for " ab\n" first is 1 and the last kept index is 2, so 2 + 1 - 1 =
  // 2 characters remain. Text that is all blank needs its own case, because substr throws when it
  // starts at npos.
  ip = first == std::string::npos ? ""
                                  : ip.substr(first, ip.find_last_not_of(" \t\r\n") + 1 - first);
  if (!net::IsNumericIP(ip)) return std::string();
  return ip;
}

std::optional<std::string> IGDService::GetLocalIPAddress() {
  if (LocalIP.empty()) return std::nullopt;
  return LocalIP;
}

Status IGDService::DeletePortMapping(const protocol::Protocol& protocol, int externalPort) {
  // No errBody is passed, so when the gateway refuses, the caller learns the action and status
  // text but not the fault inside the answer.
  auto r = Soap("DeletePortMapping", DeletePortMappingBody(URN, externalPort, protocol), nullptr);
  if (!r.ok()) return r.error();
  return {};
}

// Discover drops duplicates by this text. Adding a part that differs between interfaces, such as
// LocalIP, would let one service through several times.
std::string IGDService::ID() {
  return fmt::format("{}/{}/{}/{}/{}", UUID, Device.friendlyName, ServiceID, URN, URL);
}

}  // namespace larimo::upnp
