// Two larimowin processes of one user in homes whose routers grant port mappings (a router
// stand-in in each router's namespace), the stand-in service proving by dialling back the
// addresses the devices report: the public TCP path through the mapped ports; a race whose
// TCP paths cannot finish, where the forwarder joins at the 5-second mark; and a long
// download that starts on the forwarder and moves onto the public path while it runs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/net/tcp.h"
#include "base/select.h"
#include "base/signal.h"
#include "lib/http/client.h"
#include "lib/json/reader.h"
#include "testing/lab/lab.h"
#include "testing/netlab/link_status.h"
#include "testing/netlab/netlab.h"
#include "testing/netlab/router.h"
#include "testing/service/forwarder.h"
#include "testing/service/stun_server.h"

namespace larimo::netlab {
namespace {

using namespace std::chrono_literals;

constexpr int kPublicTcp = 1;
constexpr int kForwarder = 4;
// Device start, the device's router discovery (a search listens up to 10 s) and the
// service's check of the mapped address.
constexpr Duration kMappingWait = 45s;
constexpr Duration kSettle = 30s;
// A race lets its TCP paths run this long before the forwarder joins.
constexpr Duration kForwarderMark = 5s;
// Beyond the mark: the handshake before the race, and the forwarder reading the
// registration.
constexpr Duration kMarkSlack = 3s;
// The forwarder carries the streams within this after it joined.
constexpr Duration kForwarderCarries = 10s;
constexpr Duration kDownloadWait = 120s;
constexpr size_t kDownloadBytes = size_t{100} << 20;
// The download through the forwarder alone would last 25 s: long enough to still run when
// the direct path comes up.
constexpr size_t kForwarderRate = size_t{4} << 20;  // bytes per second
// What the download has carried through the forwarder when the lab opens the direct path.
constexpr size_t kBeforeOpening = size_t{1} << 20;

// Loads an nftables script into namespace `ns`.
Status Nft(const std::string& ns, const std::string& script) {
  char path[] = "/tmp/netlab-test-nft-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return NewError("nft script file");
  close(fd);
  std::ofstream(path) << script;
  Status st = Lab::Exec(ns, {"nft", "-f", path});
  unlink(path);
  return st;
}

// The router of `h` drops the TCP connections that `from` (a far home's router) opens, so
// a public path from that home can start but never connect; answers to the home's own
// connections still pass, and the service's address checks come from elsewhere.
Status DropTcpFrom(const Home& h, const std::string& from) {
  return Nft(h.routerNs,
             fmt::format("table ip block {{\n  chain pre {{\n"
                         "    type filter hook prerouting priority -300;\n"
                         "    iifname \"wan0\" ip saddr {} tcp flags & (syn | ack) == syn drop\n"
                         "  }}\n}}\n",
                         from));
}

// Copies until either side ends, then ends the destination's sending direction.
void Pump(net::Conn& dst, net::Conn& src) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto r = src.Read(buf);
    if (!r.ok() || !dst.Write(Bytes(buf.data(), *r)).ok()) break;
  }
  (void)dst.CloseWrite();
}

// A door in front of a home's host: connections from `from` (a far home's router) to the
// host's port, led in by the router's mapping, are diverted to the gate and held there,
// their bytes unread, until Open; then each is joined to the host's port as if nothing had
// stood between. A connection made while the door is shut therefore succeeds, and an
// exchange on it waits. (It sits in the home, not in the router: there the mapping's own
// nat rule would take the connection first.)
class Gate {
 public:
  static Result<std::unique_ptr<Gate>> Start(const Home& h, const std::string& from, int port) {
    std::unique_ptr<Gate> g(new Gate);
    g->home_ = h;
    g->target_ = fmt::format("{}:{}", h.ip, port);
    Result<std::shared_ptr<net::TcpListener>> l = NewError("no listener");
    LARIMO_RETURN_IF_ERROR(Lab::InNamespace(h.ns, [&] { l = net::ListenTCP("0.0.0.0:0"); }));
    if (!l.ok()) return l.error();
    g->listener_ = *l;
    LARIMO_RETURN_IF_ERROR(Nft(h.ns, fmt::format("table ip gate {{\n  chain pre {{\n"
                                                 "    type nat hook prerouting priority dstnat;\n"
                                                 "    ip saddr {} tcp dport {} redirect to :{}\n"
                                                 "  }}\n}}\n",
                                                 from, port, g->listener_->Port())));
    g->threads_.emplace_back([p = g.get()] { p->Accept(); });
    return g;
  }
  ~Gate() {
    closed_.Set();
    (void)listener_->Close();
    {
      std::lock_guard l(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    // Threads start threads: join until none is left.
    for (;;) {
      std::vector<std::thread> ts;
      {
        std::lock_guard l(mu_);
        ts.swap(threads_);
      }
      if (ts.empty()) break;
      for (auto& t : ts) t.join();
    }
  }
  void Open() { open_.Set(); }
  size_t Held() {
    std::lock_guard l(mu_);
    return held_;
  }

 private:
  Gate() = default;
  void Accept() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      std::lock_guard l(mu_);
      if (closed_.IsSet()) {
        (void)(*c)->Close();
        return;
      }
      held_++;
      conns_.push_back(*c);
      threads_.emplace_back([this, c = *c] { Serve(c); });
    }
  }
  void Serve(net::ConnPtr c) {
    bool open = false;
    Select().On(open_, [&] { open = true; }).On(closed_, [] {}).Run();
    if (!open) return;
    Result<net::ConnPtr> to = NewError("no dial");
    (void)Lab::InNamespace(home_.ns, [&] { to = net::DialTCP(target_, 5s); });
    if (!to.ok()) {
      (void)c->Close();
      return;
    }
    {
      std::lock_guard l(mu_);
      conns_.push_back(*to);
    }
    std::thread back([c, t = *to] { Pump(*c, *t); });
    Pump(**to, *c);
    back.join();
    (void)c->Close();
    (void)(*to)->Close();
  }

  Home home_;
  std::string target_;
  std::shared_ptr<net::TcpListener> listener_;
  Signal open_, closed_;
  std::mutex mu_;  // guards the three below
  std::vector<net::ConnPtr> conns_;
  std::vector<std::thread> threads_;
  size_t held_ = 0;
};

struct External {
  std::string ip;
  int port = 0;
};

// The external address device i reports on its device route.
Result<External> ExternalOf(lab::Lab& l, size_t i) {
  LARIMO_ASSIGN_OR_RETURN(auto a,
                          l.Request(i, "GET", "/api/device/info/", "", l.Device(i).sessionId));
  if (a.status != 200) return Errorf("device info: {} {}", a.status, a.body);
  LARIMO_ASSIGN_OR_RETURN(json::Value v, json::Parse(a.body));
  LARIMO_ASSIGN_OR_RETURN(auto top, json::ObjectReader::From(v));
  const json::Value* result = top.Find("result");
  if (result == nullptr) return Errorf("device info: {}", a.body);
  LARIMO_ASSIGN_OR_RETURN(auto r, json::ObjectReader::From(*result));
  External e;
  int64_t port = 0;
  LARIMO_RETURN_IF_ERROR(r.Text("externalIpv4", &e.ip));
  LARIMO_RETURN_IF_ERROR(r.Int64("externalIpv4Port", &port));
  e.port = static_cast<int>(port);
  return e;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += fmt::format("{:02x}", p[i]);
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    uint8_t out[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return netlab::Hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Two symmetric-NAT homes (so hole punching cannot connect them) whose routers grant
// mappings, the service, its STUN server and a forwarder on the wan, and a device in each
// home once its mapped address is proven.
class MappedHomes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = CanBuildLabs(); !st) {
      if (InCI()) FAIL() << st.error().message();
      GTEST_SKIP() << st.error().message();
    }
  }
  void TearDown() override {
    gate_.reset();
    devices_.reset();
    for (auto& r : routers_) r.reset();
    if (forwarder_) forwarder_->Close();
    if (stun_) stun_->Close();
    lab_.reset();
  }

  // Builds the lab; the forwarder passes at most `forwarderRate` bytes a second (0: no limit).
  void Start(size_t forwarderRate) {
    auto nl = Lab::Make();
    ASSERT_TRUE(nl.ok()) << nl.error().message();
    lab_ = std::move(*nl);
    ASSERT_TRUE(Lab::InNamespace(lab_->wanNs(), [&] {
                  auto s = service::StunServer::Start({fmt::format("{}:3478", Lab::kServiceIP1),
                                                       fmt::format("{}:3478", Lab::kServiceIP2)});
                  if (s.ok()) stun_ = std::move(*s);
                  service::ForwarderOptions fo;
                  fo.listen = fmt::format("{}:0", Lab::kServiceIP2);
                  fo.bytesPerSecond = forwarderRate;
                  auto f = service::Forwarder::Start(fo);
                  if (f.ok()) forwarder_ = std::move(*f);
                }).ok());
    ASSERT_NE(stun_, nullptr);
    ASSERT_NE(forwarder_, nullptr);
    for (int i = 0; i < 2; i++) {
      auto h = lab_->AddHome(NatKind::kSymmetric);
      ASSERT_TRUE(h.ok()) << h.error().message();
      homes_[i] = *h;
      RouterOptions o;
      o.lanIP = fmt::format("10.{}.0.1", i + 1);
      o.wanIP = h->routerWan;
      o.ssdpBind = "0.0.0.0:1900";
      o.ssdpIface = "lan0";
      o.pmpPort = 0;
      o.ns = h->routerNs;
      ASSERT_TRUE(Lab::InNamespace(h->routerNs, [&] {
                    auto r = RouterStandIn::Start(o);
                    ASSERT_TRUE(r.ok()) << r.error().message();
                    routers_[i] = std::move(*r);
                  }).ok());
      routers_[i]->SetPmp(false);
    }

    lab::LabOptions o;
    o.larimowin = LARIMOWIN_PATH;
    o.serviceNs = lab_->wanNs();
    o.serviceIp = std::string(Lab::kServiceIP1);
    o.deviceNs = {homes_[0].ns, homes_[1].ns};
    o.deviceIps = {homes_[0].ip, homes_[1].ip};
    o.dialCheckAddr = true;
    auto l = lab::Lab::Start(o);
    ASSERT_TRUE(l.ok()) << l.error().message();
    devices_ = std::move(*l);
    devices_->Service().SetForwarders("OK", {forwarder_->Info()});
    for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(WaitProven(i));
  }

  // Waits until device i's router granted the mapping of its local port, the service's
  // check of the mapped address passed, and the device reports that address.
  void WaitProven(int i) {
    const Home& h = homes_[i];
    const int port = devices_->Device(i).port;
    ASSERT_TRUE(routers_[i]->WaitLeases(
        [&](const std::vector<Lease>& ls) {
          for (const Lease& l : ls) {
            if (l.client == h.ip && l.internalPort == port) return true;
          }
          return false;
        },
        kMappingWait))
        << "no mapping for " << h.ip << ":" << port;
    for (const Lease& l : routers_[i]->Leases()) {
      if (l.client == h.ip && l.internalPort == port) mapped_[i] = l.externalPort;
    }
    const std::string addr = fmt::format("{}:{}", h.routerWan, mapped_[i]);
    const MonoTime until = net::DeadlineIn(kMappingWait);
    External e;
    for (;;) {
      auto got = ExternalOf(*devices_, i);
      ASSERT_TRUE(got.ok()) << got.error().message();
      e = *got;
      if (e.port == mapped_[i] || std::chrono::steady_clock::now() > until) break;
      Select().After(200ms, [] {}).Run();
    }
    EXPECT_EQ(e.ip, h.routerWan);  // what the service saw (what-is-my-IP)
    ASSERT_EQ(e.port, mapped_[i]);
    // The router carries the mapping as a rule, and the service proved the address.
    EXPECT_NE(Lab::Capture(h.routerNs, "nft list ruleset")
                  .find(fmt::format("tcp dport {} dnat to {}:{}", mapped_[i], h.ip, port)),
              std::string::npos);
    bool proven = false;
    for (const auto& c : devices_->Service().AddrChecks()) {
      if (c.deviceId == devices_->Device(i).deviceId && c.addr == addr) {
        proven = proven || c.status == "OK";
      }
    }
    EXPECT_TRUE(proven) << addr;
  }

  // The best path of A's link to B, polled until it is `want` or `limit` passed.
  int WaitSlot(int want, Duration limit) {
    const MonoTime until = net::DeadlineIn(limit);
    for (;;) {
      auto best = BestSlot(*devices_, B());
      EXPECT_TRUE(best.ok()) << best.error().message();
      if (!best.ok() || *best == want || std::chrono::steady_clock::now() > until) {
        return best.ok() ? *best : -1;
      }
      Select().After(100ms, [] {}).Run();
    }
  }

  const std::string& B() { return devices_->Device(1).deviceId; }

  // A folder of B's with a small file; gives the listing request's body.
  std::string FolderOnB() {
    const std::string dir = devices_->Device(1).dir + "/files";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/a.txt") << "alpha";
    return R"({"path":"/)" + B() + "/abs" + dir + R"("})";
  }
  Result<lab::Lab::Answer> List(size_t i, const std::string& body) {
    const std::string path =
        i == 0 ? "/api/file/basic/list/?deviceId=" + B() : "/api/file/basic/list/";
    return devices_->Request(i, "POST", path, body, devices_->Device(i).sessionId);
  }

  std::unique_ptr<Lab> lab_;
  std::unique_ptr<service::StunServer> stun_;
  std::unique_ptr<service::Forwarder> forwarder_;
  Home homes_[2];
  std::unique_ptr<RouterStandIn> routers_[2];
  int mapped_[2] = {0, 0};
  std::unique_ptr<lab::Lab> devices_;
  std::unique_ptr<Gate> gate_;
};

// Both homes are behind symmetric NATs, so punching cannot join them; the mapped ports can.
TEST_F(MappedHomes, PublicTcpPathThroughTheMappedPorts) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  const std::string body = FolderOnB();
  auto own = List(1, body);
  ASSERT_TRUE(own.ok()) << own.error().message();
  ASSERT_NE(own->body.find("a.txt"), std::string::npos) << own->body;
  auto first = List(0, body);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->body, own->body);

  EXPECT_EQ(WaitSlot(kPublicTcp, kSettle), kPublicTcp);
  auto link = LinkTo(*devices_, 0, B());
  ASSERT_TRUE(link.ok()) << link.error().message();
  // The handshake carried B's mapped address, and one side reached the other's.
  ASSERT_TRUE(link->ShakeInfo && link->ShakeInfo->RemoteNet && link->ShakeInfo->LocalNetStatus &&
              link->ShakeInfo->RemoteNetStatus);
  EXPECT_EQ(link->ShakeInfo->RemoteNet->ExternalIpv4, homes_[1].routerWan);
  EXPECT_EQ(link->ShakeInfo->RemoteNet->ExternalIpv4Port, mapped_[1]);
  EXPECT_TRUE(link->ShakeInfo->LocalNetStatus->Ipv4Ping ||
              link->ShakeInfo->RemoteNetStatus->Ipv4Ping);
  for (const auto& p : link->Peers) {
    if (p.PeerType != kPublicTcp) continue;
    std::printf("  public TCP path: %s -> %s\n", p.LocalAddr.c_str(), p.RemoteAddr.c_str());
    const bool aDialled = p.RemoteAddr == fmt::format("{}:{}", homes_[1].routerWan, mapped_[1]);
    const bool bDialled =
        p.LocalAddr == fmt::format("{}:{}", homes_[0].ip, devices_->Device(0).port);
    EXPECT_TRUE(aDialled || bDialled) << p.LocalAddr << " " << p.RemoteAddr;
  }
  // The next listing goes over it: nothing through the forwarder.
  const uint64_t carried = forwarder_->BytesCarried();
  auto again = List(0, body);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, own->body);
  EXPECT_LT(forwarder_->BytesCarried() - carried, again->body.size());
}

// The mapped addresses are proven, so the race starts its public TCP paths; the routers
// drop each other's TCP, so those run to their limits. The forwarder joins when the TCP
// paths have had their 5 seconds, not before, and carries the streams; the relay answers
// until then.
TEST_F(MappedHomes, ForwarderJoinsAtTheFiveSecondMark) {
  ASSERT_NO_FATAL_FAILURE(Start(0));
  ASSERT_TRUE(DropTcpFrom(homes_[0], homes_[1].routerWan).ok());
  ASSERT_TRUE(DropTcpFrom(homes_[1], homes_[0].routerWan).ok());
  const std::string body = FolderOnB();
  auto own = List(1, body);
  ASSERT_TRUE(own.ok()) << own.error().message();

  const MonoTime asked = std::chrono::steady_clock::now();
  auto first = List(0, body);  // through the relay; the race starts behind it
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->body, own->body);
  EXPECT_EQ(WaitSlot(kForwarder, kForwarderMark + kMarkSlack + kForwarderCarries), kForwarder);
  const auto at = forwarder_->RegisteredAt();
  ASSERT_FALSE(at.empty());
  const Duration joined = at.front() - asked;
  std::printf("  forwarder registration %.2f s after the request\n",
              std::chrono::duration<double>(joined).count());
  EXPECT_GE(joined, kForwarderMark);
  EXPECT_LT(joined, kForwarderMark + kMarkSlack);
  EXPECT_LT(std::chrono::steady_clock::now() - at.front(), kForwarderCarries);
  auto link = LinkTo(*devices_, 0, B());
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link->ShakeInfo && link->ShakeInfo->RemoteNet);
  EXPECT_EQ(link->ShakeInfo->RemoteNet->ExternalIpv4Port, mapped_[1]);

  const uint64_t carried = forwarder_->BytesCarried();
  auto again = List(0, body);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, own->body);
  EXPECT_GT(forwarder_->BytesCarried(), carried + again->body.size());
}

// A 100 MiB download from B starts over the forwarder while A's public path to B is held
// at B's router; the lab then opens it. The path of the same race that was waiting for its
// probe's answer connects, storing a direct dialer moves the download onto it mid-transfer,
// and it arrives whole; later streams go direct.
TEST_F(MappedHomes, DownloadMovesFromTheForwarderOntoThePublicPath) {
  ASSERT_NO_FATAL_FAILURE(Start(kForwarderRate));
  // B's reverse dial to A stays dropped; A's dial to B is held at B's door.
  ASSERT_TRUE(DropTcpFrom(homes_[0], homes_[1].routerWan).ok());
  auto gate = Gate::Start(homes_[1], homes_[0].routerWan, devices_->Device(1).port);
  ASSERT_TRUE(gate.ok()) << gate.error().message();
  gate_ = std::move(*gate);

  // B's file, of bytes that show any loss or reordering.
  const std::string dir = devices_->Device(1).dir + "/files";
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/big.bin";
  std::string want;
  {
    Sha256 h;
    std::ofstream out(file, std::ios::binary);
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t off = 0; off < kDownloadBytes; off += chunk.size()) {
      for (auto& b : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
      }
      out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      h.Add(chunk.data(), chunk.size());
    }
    want = h.Hex();
  }
  const std::string body = R"({"path":"/)" + B() + "/abs" + dir + R"("})";

  auto first = List(0, body);  // through the relay; the race starts behind it
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(WaitSlot(kForwarder, kForwarderMark + kMarkSlack + kForwarderCarries), kForwarder);
  EXPECT_GE(gate_->Held(), 1u);  // A's probe of B's mapped port waits in the gate

  // The download, through A's API from B, read as it comes.
  std::atomic<size_t> got{0};
  std::string hash, error;
  int status = 0;
  std::thread reader([&] {
    auto c = devices_->Dial(0);
    if (!c.ok()) {
      error = c.error().message();
      return;
    }
    (void)(*c)->SetDeadline(net::DeadlineIn(kDownloadWait));
    auto req = http::NewRequest("GET", fmt::format("{}/fileserve/{}/abs{}?deviceId={}",
                                                   devices_->Device(0).url, B(), file, B()));
    if (!req.ok()) return;
    req->header.Set("SESSIONID", devices_->Device(0).sessionId);
    auto resp = http::RoundTrip(*c, *req);
    if (!resp.ok()) {
      error = resp.error().message();
      return;
    }
    status = resp->status;
    Sha256 h;
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      auto r = resp->body->Read(buf);
      if (!r.ok()) {
        if (!Is(r.error(), ErrEOF)) error = r.error().message();
        break;
      }
      h.Add(buf.data(), *r);
      got += *r;
    }
    (void)resp->body->Close();
    hash = h.Hex();
  });
  const MonoTime until = net::DeadlineIn(kForwarderCarries);
  while (got < kBeforeOpening && std::chrono::steady_clock::now() < until) {
    Select().After(20ms, [] {}).Run();
  }
  const size_t atOpening = got;
  const uint64_t relayedAtOpening = forwarder_->BytesCarried();
  gate_->Open();
  reader.join();
  std::printf(
      "  %zu bytes had come through the forwarder when the gate opened; it carried "
      "%llu bytes in all\n",
      atOpening, static_cast<unsigned long long>(forwarder_->BytesCarried()));
  EXPECT_GE(atOpening, kBeforeOpening);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, kDownloadBytes);
  EXPECT_EQ(hash, want);
  // Most of it came the other way.
  EXPECT_LT(forwarder_->BytesCarried(), relayedAtOpening + kDownloadBytes / 2);
  EXPECT_EQ(WaitSlot(kPublicTcp, 1s), kPublicTcp);

  // A later stream goes direct.
  const uint64_t carried = forwarder_->BytesCarried();
  auto again = List(0, body);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->body.find("big.bin"), std::string::npos);
  EXPECT_LT(forwarder_->BytesCarried() - carried, again->body.size());
}

}  // namespace
}  // namespace larimo::netlab
