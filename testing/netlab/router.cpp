/*
 * Answers port-mapping clients on three sockets (SSDP search, HTTP with SOAP, NAT-PMP) and records
 * what it grants as leases. Start opens the sockets, then runs one thread per protocol and one
 * that ends leases. SOAP and NAT-PMP requests both go through Grant and Drop, which edit one lease
 * list, rewrite the nftables table when a namespace is set, and signal changed_ to wake the expiry
 * thread and WaitLeases. The switches, scripted faults, request logs and leases share mu_, which
 * Grant, Drop and ApplyRules expect the caller to hold.
 */
#include "testing/netlab/router.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <pugixml.hpp>

#include "base/io.h"
#include "lib/http/server.h"
#include "testing/netlab/netlab.h"

namespace larimo::netlab {

namespace {

constexpr char kUUID[] = "5a1b0c2d-0000-4000-8000-00000000a001";
constexpr char kDescPath[] = "/rootDesc.xml";

// Cuts the namespace prefix: "s:Body" becomes "Body", and a name without a colon stays whole.
// pugixml does not resolve namespaces, so this lets a client choose its own prefixes. The result
// is a view into the name passed in.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  if (auto c = n.find(':'); c != std::string_view::npos) n.remove_prefix(c + 1);
  return n;
}

// The action element inside the envelope's Body.
pugi::xml_node ActionOf(const pugi::xml_document& doc) {
  for (auto body : doc.document_element().children()) {
    // pugixml drops whitespace-only text by default, so the first child is the action element even
    // when the envelope is indented.
    if (LocalName(body.name()) == "Body") return body.first_child();
  }
  // A null node has an empty name and no children, so an envelope without a Body ends up answered
  // as error 401.
  return {};
}

// Looks at direct children only. A missing argument and an empty one both give "", which Int then
// turns into -1.
std::string Arg(const pugi::xml_node& action, std::string_view name) {
  for (auto c : action.children()) {
    if (LocalName(c.name()) == name) return c.child_value();
  }
  return "";
}

// Text that does not start with a number, or a number too big for int, gives -1, which the
// AddPortMapping checks refuse. stoi stops at the first non-digit, so "80x" gives 80.
int Int(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return -1;
  }
}

std::string Fault(int code, std::string_view text) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
      "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body>"
      "</s:Envelope>\n",
      code, text);
}

// The response element is named after the action and bound to the service's namespace. The inner
// text is pasted in as XML, so the caller passes finished elements, or "" when the action returns
// no values.
std::string Answer(std::string_view action, std::string_view urn, std::string_view inner) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:{0}Response xmlns:u=\"{1}\">{2}</u:{0}Response></s:Body></s:Envelope>\n",
      action, urn, inner);
}

// Writes network byte order and keeps only the low 16 bits: 8080 (0x1f90) becomes the bytes 1f 90.
void Put16(std::vector<uint8_t>& o, uint32_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  Put16(o, v >> 16);
  Put16(o, v & 0xffff);
}

}  // namespace

Result<std::unique_ptr<RouterStandIn>> RouterStandIn::Start(RouterOptions opts) {
  std::unique_ptr<RouterStandIn> r(new RouterStandIn(std::move(opts)));
  LARIMO_ASSIGN_OR_RETURN(r->ssdp_, net::ListenUDP(r->opts_.ssdpBind));
  // Joining the group is what brings multicast searches to the socket. With no interface named the
  // step is skipped, and a client sends its search straight to SsdpAddr.
  if (!r->opts_.ssdpIface.empty()) {
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(if_nametoindex(r->opts_.ssdpIface.c_str()));
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    if (setsockopt(r->ssdp_->Fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      return ErrnoError(errno, "router: join the SSDP group");
    }
  }
  LARIMO_ASSIGN_OR_RETURN(r->pmp_,
                          net::ListenUDP(fmt::format("{}:{}", r->opts_.lanIP, r->opts_.pmpPort)));
  // Port 0 lets the kernel choose; Location reads the chosen port back from the listener.
  LARIMO_ASSIGN_OR_RETURN(r->http_, net::ListenTCP(r->opts_.lanIP + ":0"));
  // The handler and the threads hold a bare pointer because r itself is moved out to the caller.
  // The object stays at the same heap address, and Close joins the threads before its fields are
  // destroyed.
  RouterStandIn* self = r.get();
  r->server_ = std::make_unique<http::Server>([self](http::ResponseWriter& w, http::Request& req) {
    const std::string urn =
        fmt::format("urn:schemas-upnp-org:service:WANIPConnection:{}", self->opts_.igdVersion);
    if (req.method == "GET" && req.path == kDescPath) {
      int status = 0;
      {
        // Only the two switches need the lock. Description reads nothing but opts_, so the reply
        // is written after the lock is released.
        std::lock_guard lock(self->mu_);
        status = self->upnp_ ? self->descStatus_ : 404;
      }
      if (status != 200) {
        w.WriteHeader(status);
        return;
      }
      w.Headers().Set("Content-Type", "text/xml");
      (void)w.Write(self->Description());
      return;
    }
    // Read before mu_ is taken, so a slow client does not hold up the other threads. A failed read
    // is logged as an empty body, which does not parse and so gets 404.
    auto body = ReadAll(*req.body, 1 << 20);
    // The path is recorded but not checked: an action is accepted at any path, and a test compares
    // the path with controlURL itself.
    SoapCall call{req.path,
                  req.header.Get("SOAPAction"),
                  req.header.Get("Content-Type"),
                  req.header.Get("User-Agent"),
                  req.header.Get("Connection"),
                  req.header.Get("Cache-Control"),
                  req.header.Get("Pragma"),
                  body.ok() ? *body : ""};
    pugi::xml_document doc;
    const bool parsed = doc.load_string(call.body.c_str());
    const auto action = ActionOf(doc);
    const std::string name(LocalName(action.name()));
    std::string out;
    int status = 200;
    {
      std::lock_guard lock(self->mu_);
      // Logged before any check, so refused requests show up in SoapCalls too.
      self->soap_.push_back(call);
      if (!self->upnp_ || !parsed || req.method != "POST") {
        status = 404;
      } else if (name == "GetExternalIPAddress") {
        out = Answer(
            name, urn,
            fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", self->opts_.wanIP));
      } else if (name == "AddPortMapping") {
        // A scripted fault is used up before the arguments are looked at, so it wins even over a
        // malformed request. After ScriptFaults({725, 718}) the first two calls fail with those
        // codes and the third is judged on its arguments.
        if (!self->faults_.empty()) {
          const int code = self->faults_.front();
          self->faults_.pop_front();
          status = 500;
          out = Fault(code, code == 725 ? "OnlyPermanentLeasesSupported" : "Scripted");
        } else {
          Lease l;
          l.via = "upnp";
          l.protocol = Arg(action, "NewProtocol");
          l.externalPort = Int(Arg(action, "NewExternalPort"));
          l.internalPort = Int(Arg(action, "NewInternalPort"));
          l.client = Arg(action, "NewInternalClient");
          l.seconds = Int(Arg(action, "NewLeaseDuration"));
          // A conflict is the same protocol and external port leading somewhere else. If client A
          // holds TCP 8080 to its port 80, client B asking for 8080 gets 718, while A repeating
          // its request passes and Grant replaces the old lease, which renews it.
          bool taken = false;
          for (const Lease& o : self->leases_) {
            taken |= o.protocol == l.protocol && o.externalPort == l.externalPort &&
                     (o.client != l.client || o.internalPort != l.internalPort);
          }
          // Missing or unreadable numbers arrive as -1 and fail here. A duration of 0 passes,
          // since it means a permanent lease.
          if (l.externalPort <= 0 || l.internalPort <= 0 || l.seconds < 0 ||
              (l.protocol != "TCP" && l.protocol != "UDP")) {
            status = 500;
            out = Fault(402, "Invalid Args");
          } else if (taken) {
            status = 500;
            out = Fault(718, "ConflictInMappingEntry");
          } else {
            self->Grant(l);
            out = Answer(name, urn, "");
          }
        }
      } else if (name == "DeletePortMapping") {
        // Drop does not report whether a lease matched, so the answer is the same either way.
        self->Drop(Arg(action, "NewProtocol"), Int(Arg(action, "NewExternalPort")));
        out = Answer(name, urn, "");
      } else {
        status = 500;
        out = Fault(401, "Invalid Action");
      }
    }
    w.Headers().Set("Content-Type", "text/xml; charset=\"utf-8\"");
    w.WriteHeader(status);
    (void)w.Write(out);
  });
  r->server_->SetKeepAlivesEnabled(false);
  // The threads start only once the sockets and the server are in place, since they use them
  // without further checks.
  r->threads_.emplace_back([self] { (void)self->server_->Serve(self->http_); });
  r->threads_.emplace_back([self] { self->ServeSsdp(); });
  r->threads_.emplace_back([self] { self->ServePmp(); });
  r->threads_.emplace_back([self] { self->Expire(); });
  // With no leases yet this installs an empty table, replacing rules an earlier run left under the
  // same name. The lock is needed because the threads already run and may be granting.
  if (!r->opts_.ns.empty()) {
    std::lock_guard lock(r->mu_);
    r->ApplyRules();
  }
  return r;
}

RouterStandIn::RouterStandIn(RouterOptions opts) : opts_(std::move(opts)) {}

RouterStandIn::~RouterStandIn() { Close(); }

void RouterStandIn::Close() {
  {
    // closed_ is set under mu_ so that Expire cannot check it, miss the notify and then sleep. The
    // lock is released before the joins, because the threads need it to finish. A second call
    // returns at once.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
  (void)ssdp_->Close();
  (void)pmp_->Close();
  (void)server_->Close();
  for (auto& t : threads_) t.join();
}

net::UdpAddr RouterStandIn::SsdpAddr() const { return ssdp_->LocalAddr(); }
uint16_t RouterStandIn::PmpPort() const { return pmp_->LocalAddr().port; }

std::string RouterStandIn::Location() const {
  auto hp = net::UdpAddr::Parse(http_->Addr());
  return fmt::format("http://{}:{}{}", opts_.lanIP, hp.ok() ? hp->port : 0, kDescPath);
}

void RouterStandIn::SetUPnP(bool on) {
  std::lock_guard lock(mu_);
  upnp_ = on;
}
void RouterStandIn::SetPmp(bool on) {
  std::lock_guard lock(mu_);
  pmpOn_ = on;
}
void RouterStandIn::ScriptFaults(std::vector<int> codes) {
  std::lock_guard lock(mu_);
  // Replaces codes not yet used rather than adding to them.
  faults_.assign(codes.begin(), codes.end());
}
void RouterStandIn::SetDescriptionStatus(int status) {
  std::lock_guard lock(mu_);
  descStatus_ = status;
}
void RouterStandIn::SetAnswerType(std::string st) {
  std::lock_guard lock(mu_);
  answerType_ = std::move(st);
}
void RouterStandIn::SetPmpPortShift(int shift) {
  std::lock_guard lock(mu_);
  pmpShift_ = shift;
}

std::vector<std::string> RouterStandIn::SearchRequests() const {
  std::lock_guard lock(mu_);
  return searches_;
}
std::vector<SoapCall> RouterStandIn::SoapCalls() const {
  std::lock_guard lock(mu_);
  return soap_;
}
std::vector<std::vector<uint8_t>> RouterStandIn::PmpRequests() const {
  std::lock_guard lock(mu_);
  return pmpRequests_;
}
std::vector<Lease> RouterStandIn::Leases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

// Returns false if `pred` still fails when the limit runs out. `pred` runs with mu_ held, so it
// must look only at the list it is given: calling Leases() or a setter from it would deadlock.
bool RouterStandIn::WaitLeases(const std::function<bool(const std::vector<Lease>&)>& pred,
                               Duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pred(leases_); });
}

std::string RouterStandIn::Description() const {
  const int v = opts_.igdVersion;
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
      "<specVersion><major>1</major><minor>0</minor></specVersion>\n"
      "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:{0}</deviceType>\n"
      "<friendlyName>Lab router</friendlyName><UDN>uuid:{1}</UDN>\n"
      "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:{0}</deviceType>\n"
      "<friendlyName>WANDevice</friendlyName>\n"
      "<deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:{0}</deviceType>\n"
      "<friendlyName>WANConnectionDevice</friendlyName>\n"
      "<serviceList><service>\n"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:{0}</serviceType>\n"
      "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>\n"
      "<controlURL>{2}</controlURL>\n"
      "</service></serviceList></device></deviceList></device></deviceList>\n"
      "</device></root>\n",
      v, kUUID, opts_.controlURL);
}

void RouterStandIn::ServeSsdp() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto got = ssdp_->ReadFrom(buf);
    if (!got.ok()) {
      // Closing the socket is what ends this loop; other read errors are skipped.
      if (Is(got.error(), ErrClosed)) return;
      continue;
    }
    std::string req(reinterpret_cast<const char*>(buf.data()), got->first);
    std::string st;
    // Walks the CRLF-separated lines and keeps the value of the last ST header, without its
    // leading spaces. A final line with no CRLF is still read.
    for (size_t at = 0; at < req.size();) {
      const size_t end = req.find("\r\n", at);
      const std::string line = req.substr(at, end == std::string::npos ? end : end - at);
      if (line.rfind("ST:", 0) == 0 || line.rfind("st:", 0) == 0) {
        st = line.substr(3);
        st.erase(0, st.find_first_not_of(' '));
      }
      if (end == std::string::npos) break;
      at = end + 2;
    }
    std::string answerST;
    {
      std::lock_guard lock(mu_);
      searches_.push_back(req);
      if (!upnp_) continue;
      const std::string mine =
          fmt::format("urn:schemas-upnp-org:device:InternetGatewayDevice:{}", opts_.igdVersion);
      // The version must match exactly: a router with igdVersion 1 stays silent on a search for
      // version 2.
      if (st != mine && st != "ssdp:all") continue;
      answerST = answerType_.empty() ? mine : answerType_;
    }
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\nUSN: uuid:{1}::{0}\r\n"
        "EXT:\r\nSERVER: Debian/12 UPnP/1.1 LabIGD/1.0\r\nLOCATION: {2}\r\n\r\n",
        answerST, kUUID, Location());
    (void)ssdp_->WriteTo(AsBytes(answer), got->second);
  }
}

void RouterStandIn::ServePmp() {
  std::vector<uint8_t> buf(1100);
  for (;;) {
    auto got = pmp_->ReadFrom(buf);
    if (!got.ok()) {
      if (Is(got.error(), ErrClosed)) return;
      continue;
    }
    const std::vector<uint8_t> req(buf.begin(), buf.begin() + got->first);
    std::vector<uint8_t> out;
    {
      std::lock_guard lock(mu_);
      pmpRequests_.push_back(req);
      // Logged above even when it goes unanswered. Fewer than two bytes hold no version and opcode
      // to reply to.
      if (!pmpOn_ || req.size() < 2) continue;
      const auto epoch = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - started_)
                                                   .count());
      const uint8_t op = req[1];
      // The reply opcode is the request's plus 128, so a TCP mapping request (2) is answered with
      // 130.
      out = {0, static_cast<uint8_t>(128 + op)};
      if (req[0] != 0) {
        Put16(out, 1);  // unsupported version
        Put32(out, epoch);
      } else if (op == 0) {
        Put16(out, 0);
        Put32(out, epoch);
        in_addr a{};
        inet_pton(AF_INET, opts_.wanIP.c_str(), &a);
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        out.insert(out.end(), b, b + 4);
      } else if ((op == 1 || op == 2) && req.size() >= 12) {
        const int internal = req[4] << 8 | req[5];
        const int suggested = req[6] << 8 | req[7];
        const uint32_t life =
            static_cast<uint32_t>(req[8]) << 24 | req[9] << 16 | req[10] << 8 | req[11];
        const std::string proto = op == 1 ? "UDP" : "TCP";
        // A suggested port of 0 leaves the choice to the router, which takes the internal port.
        // The shift is added either way: suggested 5000 with shift 3 grants 5003.
        int external = suggested == 0 ? internal : suggested;
        external += pmpShift_;
        if (life == 0) {
          // A delete names the internal port, and its suggested port may differ from the one
          // granted, so the real external port is looked up in the leases. The reply then carries
          // external port 0.
          for (const Lease& l : leases_) {
            if (l.via == "pmp" && l.protocol == proto && l.internalPort == internal) {
              external = l.externalPort;
            }
          }
          Drop(proto, external);
          external = 0;
        } else {
          Lease l;
          l.via = "pmp";
          l.protocol = proto;
          l.externalPort = external;
          l.internalPort = internal;
          l.client = got->second.IPString();
          l.seconds = life;
          Grant(l);
        }
        Put16(out, 0);
        Put32(out, epoch);
        Put16(out, static_cast<uint32_t>(internal));
        Put16(out, static_cast<uint32_t>(external));
        Put32(out, life);
      } else {
        Put16(out, 5);  // unsupported opcode
        Put32(out, epoch);
      }
    }
    (void)pmp_->WriteTo(out, got->second);
  }
}

// Keeps at most one lease per protocol and external port by removing the old one first. It makes
// no conflict check, which is up to the caller. A lease of 0 seconds keeps the zero `expires` that
// marks it permanent.
void RouterStandIn::Grant(Lease l) {
  if (l.seconds > 0) l.expires = std::chrono::steady_clock::now() + std::chrono::seconds(l.seconds);
  std::erase_if(leases_, [&](const Lease& o) {
    return o.protocol == l.protocol && o.externalPort == l.externalPort;
  });
  leases_.push_back(std::move(l));
  ApplyRules();
  changed_.notify_all();
}

void RouterStandIn::Drop(const std::string& protocol, int externalPort) {
  const size_t n = std::erase_if(leases_, [&](const Lease& o) {
    return o.protocol == protocol && o.externalPort == externalPort;
  });
  // Rules are rewritten and waiters woken only when a lease was really removed.
  if (n > 0) {
    ApplyRules();
    changed_.notify_all();
  }
}

// Sleeps until the earliest expiry, or without a deadline when no lease has one. Grant and Drop
// wake it through changed_, so a new lease that ends sooner shortens the wait. Each wake compares
// the leases with the clock again, so an early or spurious one removes nothing.
void RouterStandIn::Expire() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    MonoTime next = MonoTime::max();
    for (const Lease& l : leases_) {
      if (l.expires != MonoTime{}) next = std::min(next, l.expires);
    }
    if (next == MonoTime::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
    const auto now = std::chrono::steady_clock::now();
    const size_t n = std::erase_if(
        leases_, [&](const Lease& l) { return l.expires != MonoTime{} && l.expires <= now; });
    if (n > 0) {
      ApplyRules();
      changed_.notify_all();
    }
  }
}

// Runs with mu_ held until nft returns, so a client gets its answer only after the rules were
// tried. The first line of the script creates the table if it is missing, because deleting an
// absent table would fail the whole transaction.
void RouterStandIn::ApplyRules() {
  if (opts_.ns.empty()) return;
  // The whole table is replaced in one transaction, so the rules always match the leases.
  std::string rules = "table ip igd\ndelete table ip igd\ntable ip igd {\n";
  rules += "  chain pre {\n    type nat hook prerouting priority dstnat;\n";
  // A TCP lease from 8080 to port 80 on wan0 becomes: iifname "wan0" tcp dport 8080 dnat to the
  // client's address and port 80.
  for (const Lease& l : leases_) {
    rules +=
        fmt::format("    iifname \"{}\" {} dport {} dnat to {}:{}\n", opts_.wanIface,
                    l.protocol == "UDP" ? "udp" : "tcp", l.externalPort, l.client, l.internalPort);
  }
  rules += "  }\n}\n";
  // mkstemp writes the final name into this array, so it cannot be a string constant.
  char path[] = "/tmp/netlab-igd-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  {
    // The inner scope closes the stream, which flushes the rules to disk before nft reads the
    // file.
    std::ofstream out(path);
    out << rules;
  }
  if (auto st = Lab::Exec(opts_.ns, {"nft", "-f", path}); !st) {
    fmt::print(stderr, "router: {}\n", st.error().message());
  }
  unlink(path);
}

}  // namespace larimo::netlab
