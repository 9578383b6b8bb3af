// Multiplexer throughput over loopback TCP: one stream, and 16 streams sharing one
// connection, each beside a plain TCP connection (the same Conn) carrying the same bytes
// in the same 32 KiB writes. Runs are interleaved; medians, ratios and the process's CPU
// time per byte are printed. One stream and 16 streams should each keep at least half of
// plain TCP's throughput, 16 streams at no more than 3 times its CPU time per byte.
//
//   plexon_bench [--size-mib N] [--runs N] [--only plain|one|sixteen]  (--only: one run, for
//   profiling)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net/tcp.h"
#include "bench/bench_util.h"
#include "plexon/session.h"
#include "plexon/stream.h"

namespace {

using namespace larimo;

constexpr size_t kWrite = 32 * 1024;
constexpr size_t kReadBuf = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "plexon_bench: %s\n", what.c_str());
  std::exit(1);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::pair<net::ConnPtr, net::ConnPtr> TcpPair() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) Die(ln.error().message());
  net::ConnPtr server;
  std::thread accept([&] {
    auto c = (*ln)->Accept();
    if (!c) Die(c.error().message());
    server = *c;
  });
  auto client = net::DialTCP((*ln)->Addr(), 5s);
  accept.join();
  if (!client) Die(client.error().message());
  (void)(*ln)->Close();
  return {*client, server};
}

// Writes `bytes` in 32 KiB writes and ends the writing side.
void Send(net::Conn& c, size_t bytes) {
  std::vector<uint8_t> chunk(kWrite, 0x5a);
  for (size_t off = 0; off < bytes; off += kWrite) {
    if (auto st = c.Write(chunk); !st) Die(st.error().message());
  }
  if (auto st = c.CloseWrite(); !st) Die(st.error().message());
}

size_t Drain(net::Conn& c) {
  std::vector<uint8_t> buf(kReadBuf);
  size_t got = 0;
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) Die(n.error().message());
      return got;
    }
    got += *n;
  }
}

struct Figures {
  double mib_per_s = 0;
  double cpu_ns_per_byte = 0;
};

template <typename F>
Figures Measure(size_t total, F&& run) {
  const double cpu0 = CpuSeconds();
  const double secs = bench::Seconds(run);
  const double cpu = CpuSeconds() - cpu0;
  return {static_cast<double>(total) / (1024.0 * 1024.0) / secs, cpu * 1e9 / total};
}

Figures PlainRun(size_t total) {
  auto [a, b] = TcpPair();
  size_t got = 0;
  Figures f = Measure(total, [&] {
    std::thread reader([&, b = b] { got = Drain(*b); });
    Send(*a, total);
    reader.join();
  });
  if (got != total) Die("plain: short transfer");
  (void)a->Close();
  (void)b->Close();
  return f;
}

Figures PlexonRun(size_t total, int streams) {
  auto [a, b] = TcpPair();
  auto client = plexon::Client(a);
  auto server = plexon::Server(b);
  if (!client || !server) Die("session");
  const size_t each = total / streams / kWrite * kWrite;
  std::vector<size_t> got(streams);
  Figures f = Measure(each * streams, [&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; i++) {
      ts.emplace_back([&, i] {
        auto s = (*client)->OpenStream();
        if (!s) Die(s.error().message());
        Send(**s, each);
        (void)Drain(**s);  // the reader's FIN
        (void)(*s)->Close();
      });
    }
    for (int i = 0; i < streams; i++) {
      auto s = (*server)->AcceptStream();
      if (!s) Die(s.error().message());
      ts.emplace_back([&, i, s = *s] { got[i] = Drain(*s); });
    }
    for (auto& t : ts) t.join();
  });
  for (size_t g : got) {
    if (g != each) Die("plexon: short transfer");
  }
  (void)(*client)->Close();
  (void)(*server)->Close();
  return f;
}

// `cpu_goal` is the lowest plain-TCP-over-ours ratio of CPU per byte (1/3: at most 3x).
void Compare(const std::string& what, int runs, const std::function<Figures()>& ours,
             const std::function<Figures()>& ref, double goal, double cpu_goal) {
  bench::Comparison tp, cpu;
  cpu.better = bench::Better::kLower;
  for (int i = 0; i < std::max(runs, bench::kMinRuns); i++) {
    Figures o, r;
    if (i % 2 == 0) {
      o = ours();
      r = ref();
    } else {
      r = ref();
      o = ours();
    }
    tp.ours.push_back(o.mib_per_s);
    tp.ref.push_back(r.mib_per_s);
    cpu.ours.push_back(o.cpu_ns_per_byte);
    cpu.ref.push_back(r.cpu_ns_per_byte);
  }
  tp.Print(what + ": throughput", "MiB/s", "plexon", "plain-tcp", goal);
  cpu.Print(what + ": CPU time per byte (all threads)", "ns/B", "plexon", "plain-tcp", cpu_goal);
}

}  // namespace

int main(int argc, char** argv) {
  size_t size_mib = 512;
  int runs = 7;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib") {
      size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--only") {
      only = argv[i + 1];
    } else {
      Die("unknown flag " + flag);
    }
  }
  const size_t total = size_mib * 1024 * 1024 / kWrite * kWrite;
  if (!only.empty()) {
    Figures f = only == "plain" ? PlainRun(total) : PlexonRun(total, only == "one" ? 1 : 16);
    std::printf("%s: %.1f MiB/s, %.2f CPU ns/B\n", only.c_str(), f.mib_per_s, f.cpu_ns_per_byte);
    return 0;
  }
  (void)PlexonRun(total / 8, 1);  // warm up
  (void)PlainRun(total / 8);
  const std::string per = std::to_string(size_mib) + " MiB per run in 32 KiB writes";
  Compare(
      "1 stream, " + per, runs, [&] { return PlexonRun(total, 1); },
      [&] { return PlainRun(total); }, 0.50, 0);
  Compare(
      "16 streams on one connection, " + per, runs, [&] { return PlexonRun(total, 16); },
      [&] { return PlainRun(total); }, 0.50, 1.0 / 3);
  return 0;
}
