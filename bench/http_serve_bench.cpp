// Two uses:
//   http_serve_bench --serve DIR --addr 127.0.0.1:8080   serves DIR with our HTTP server
//     (bench/bench-http drives it beside nginx);
//   http_serve_bench [benchmark flags]                    micro-benchmarks of the router
//     and the content sniffer.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/net/tcp.h"
#include "lib/http/content.h"
#include "lib/http/recorder.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/sniff.h"

namespace {

using namespace larimo;

// Blocks in server.Serve for as long as the server runs. Coming back at all counts as a failure,
// so both ways out return 1.
int Serve(const std::string& dir, const std::string& addr) {
  (void)net::RaiseOpenFileLimit();
  http::Router router;
  http::RouterGet(router, "/*filepath",
                  [dir](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
                    // Catch-all values come as sent: cleaned, ".." cannot leave the folder.
                    http::ServeFile(w, r, dir + http::CleanPath(p.ByName("filepath")));
                  });
  auto l = net::ListenTCP(addr);
  if (!l) {
    std::fprintf(stderr, "listen %s: %s\n", addr.c_str(), l.error().message().c_str());
    return 1;
  }
  // Prints the address really bound, which differs from addr when that asks for port 0. The flush
  // is needed because the next call blocks, and a program reading this through a pipe would
  // otherwise wait for a line still in the buffer.
  std::printf("listening %s\n", (*l)->Addr().c_str());
  std::fflush(stdout);
  http::Server server(router.AsHandler());
  auto st = server.Serve(*l);
  std::fprintf(stderr, "serve: %s\n", st.error().message().c_str());
  return 1;
}

// Times lookups alone: the handler does nothing and is not called. One iteration makes two of
// them, a GET that ends in a catch-all and a POST to a fixed path, so the reported time is their
// sum.
void BM_RouterLookup(benchmark::State& state) {
  http::Router router;
  auto h = [](http::ResponseWriter&, http::Request&, const http::Params&) {};
  for (const char* p : {"/api/file/basic/list/", "/api/file/basic/remove/", "/api/device/list/",
                        "/api/recent/actionGroup/:groupId/", "/api/task/list/:taskType"}) {
    router.POST(p, h);
  }
  http::RouterGet(router, "/fileserve/*filepath", h);
  http::Params params;
  for (auto _ : state) {
    benchmark::DoNotOptimize(router.Lookup("GET", "/fileserve/PC-1/private/a/b/c.txt", &params));
    benchmark::DoNotOptimize(router.Lookup("POST", "/api/file/basic/remove/", &params));
  }
}
BENCHMARK(BM_RouterLookup);

// The text is built once outside the loop, so its allocation stays out of the figure.
void BM_DetectContentType(benchmark::State& state) {
  std::string text(512, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(http::DetectContentType(AsBytes(text)));
}
BENCHMARK(BM_DetectContentType);

}  // namespace

int main(int argc, char** argv) {
  std::string dir, addr = "127.0.0.1:8080";
  bool serve = false;
  // Steps one argument at a time and passes over what it doesn't know, since benchmark flags may
  // stand among these and are read later by Initialize.
  for (int i = 1; i < argc; ++i) {
    // Without a folder after it, --serve is passed over and the micro-benchmarks run.
    if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) {
      serve = true;
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--addr") == 0 && i + 1 < argc) {
      addr = argv[++i];
    }
  }
  if (serve) return Serve(dir, addr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
