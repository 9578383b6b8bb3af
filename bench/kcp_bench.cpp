// One stream over the UDP path's KCP settings through a lab router, beside TCP over the same
// link, at 0% and 2% random loss. The path's windows and interval cap KCP near 8 MB/s; the
// goals are absolute (5 MiB/s lossless, 2 MiB/s at 2% loss); the TCP figure and the ratio
// are printed for comparison. Needs root (network namespaces); exits 77 otherwise.
//
//   kcp_bench [--size-mib N] [--runs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/net/tcp.h"
#include "base/net/udp.h"
#include "bench/bench_util.h"
#include "lib/kcp/session.h"
#include "testing/netlab/impair.h"
#include "testing/netlab/netlab.h"

namespace {

using namespace larimo;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kcp_bench: %s\n", what.c_str());
  std::exit(1);
}

kcp::Config PathConfig() {
  kcp::Config c;
  c.kcp = kcp::Settings{.stream = true,
                        .intervalMs = 40,
                        .fastResend = 3,
                        .noCongestion = true,
                        .mtu = 1300,
                        .sndWnd = 256,
                        .rcvWnd = 512};
  c.writeDelay = true;
  return c;
}

double MiBs(size_t bytes, double s) { return double(bytes) / (1024.0 * 1024.0) / s; }

// Reads `total` bytes from `c`, then answers one byte so the writer can stop its clock.
void Drain(net::Conn& c, size_t total) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t n = 0;
  while (n < total) {
    auto r = c.Read(buf);
    if (!r.ok()) Die("read: " + r.error().message());
    n += *r;
  }
  if (!c.Write(std::string_view("k")).ok()) Die("ack write");
}

double Push(net::Conn& c, size_t total) {
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  return bench::Seconds([&] {
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!c.Write(chunk).ok()) Die("write");
    }
    uint8_t ack;
    (void)c.SetReadDeadline(net::DeadlineIn(120s));
    if (!c.Read(MutableBytes(&ack, 1)).ok()) Die("ack read");
  });
}

struct Link {
  std::string home;  // namespace of the sender
  std::string wan;   // namespace of the receiver, at 203.0.113.1
};

double KcpRun(const Link& l, size_t total) {
  std::shared_ptr<net::UdpConn> rs, ss;
  (void)netlab::Lab::InNamespace(l.wan, [&] { rs = *net::ListenUDP("203.0.113.1:0"); });
  (void)netlab::Lab::InNamespace(l.home, [&] { ss = *net::ListenUDP("0.0.0.0:0"); });
  for (auto* s : {rs.get(), ss.get()}) netlab::SetBuffers(*s, 2 << 20, 512 << 10);
  auto ln = *kcp::Listen(rs, PathConfig());
  auto client = *kcp::Dial(ss, rs->LocalAddr(), PathConfig());
  std::thread recv([&] {
    auto s = ln->AcceptSession();
    if (!s.ok()) Die("accept");
    Drain(**s, total);
    std::this_thread::sleep_for(200ms);  // the ack byte leaves at the next flush
    (void)(*s)->Close();
  });
  const double secs = Push(*client, total);
  recv.join();
  (void)client->Close();
  (void)ln->Close();
  (void)rs->Close();
  (void)ss->Close();
  return MiBs(total, secs);
}

double TcpRun(const Link& l, size_t total) {
  std::shared_ptr<net::Listener> ln;
  (void)netlab::Lab::InNamespace(l.wan, [&] { ln = *net::ListenTCP("203.0.113.1:0"); });
  net::ConnPtr client;
  std::thread recv([&] {
    auto s = ln->Accept();
    if (!s.ok()) Die("tcp accept");
    Drain(**s, total);
    (void)(*s)->Close();
  });
  (void)netlab::Lab::InNamespace(l.home, [&] { client = *net::DialTCP(ln->Addr(), 10s); });
  const double secs = Push(*client, total);
  recv.join();
  (void)client->Close();
  (void)ln->Close();
  return MiBs(total, secs);
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 32;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (auto st = netlab::CanBuildLabs(); !st) {
    std::fprintf(stderr, "kcp_bench: %s\n", st.error().message().c_str());
    return netlab::InCI() ? 1 : netlab::kSkipExitCode;
  }
  bool ok = true;
  for (int loss : {0, 2}) {
    auto lab = netlab::Lab::Make();
    if (!lab.ok()) Die(lab.error().message());
    auto home = (*lab)->AddHome(netlab::NatKind::kFirewall, loss);
    if (!home.ok()) Die(home.error().message());
    const Link link{home->ns, (*lab)->wanNs()};
    const size_t total = sizeMiB << 20;
    auto c = bench::Interleave(
        runs, [&] { return KcpRun(link, total); }, [&] { return TcpRun(link, total); });
    const double goal = loss == 0 ? 5.0 : 2.0;
    c.Print(fmt::format("one stream through a lab router, {}% loss, {} MiB", loss, sizeMiB),
            "MiB/s", "kcp", "tcp");
    const double median = bench::Summarize(c.ours).median;
    std::printf("  kcp goal >= %.1f MiB/s: %s\n", goal, median >= goal ? "pass" : "FAIL");
    ok = ok && median >= goal;
  }
  return ok ? 0 : 2;
}
