// Serves one folder through the file routes of a user whose "private" root is that folder,
// for bench/bench-listing:  listing_bench --serve <folder> --addr 127.0.0.1:<port>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/net/tcp.h"
#include "device/explorer.h"
#include "fileserve/fileserve.h"
#include "lib/http/server.h"

using namespace larimo;

int main(int argc, char** argv) {
  std::string folder, addr = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--serve") == 0) folder = argv[i + 1];
    if (std::strcmp(argv[i], "--addr") == 0) addr = argv[i + 1];
  }
  if (folder.empty()) {
    // make bench runs every program; this one only serves for bench/bench-listing.
    std::printf(
        "listing_bench: a server for bench/bench-listing (--serve <folder> --addr "
        "<ip:port>); nothing to measure alone\n");
    return 0;
  }
  api::RootTable table;
  table["private"].Name = "private";
  table["private"].AbsPath = folder;
  auto explorer = std::make_shared<device::DeviceExplorer>(
      "1A2B3C4D", "bench", std::make_shared<const api::RootTable>(table), nullptr, nullptr);
  auto router = fileserve::NewFileRouter(explorer);
  http::Server server(router->AsHandler());
  auto l = net::ListenTCP(addr);
  if (!l.ok()) {
    std::fprintf(stderr, "listen %s: %s\n", addr.c_str(), l.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*l)->Addr().c_str());
  std::fflush(stdout);
  (void)server.Serve(*l);
  return 0;
}
