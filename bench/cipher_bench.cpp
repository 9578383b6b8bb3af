// The Salsa20 feedback stream beside memcpy of the same buffers, and the encrypted
// connection over loopback TCP beside a plain TCP loop with the same 32 KiB writes.
#include <cstring>
#include <thread>
#include <vector>

#include "base/net/tcp.h"
#include "bench/bench_util.h"
#include "conn/salsa20_conn.h"
#include "lib/salsa20stream/salsa20stream.h"

using namespace larimo;

namespace {

constexpr size_t kBuf = 1 << 20;
constexpr size_t kStreamBytes = 512u << 20;
constexpr size_t kWrite = 32 * 1024;
constexpr size_t kConnBytes = 512u << 20;

constexpr std::string_view kSalt = "larimo.cfb.salt!";

double MiBs(size_t bytes, double secs) { return bytes / (1024.0 * 1024.0) / secs; }

double StreamRun() {
  uint8_t key[32] = {1}, nonce[8] = {2}, seed[16] = {3};
  auto s = salsa20stream::NewSalsa20Stream(key, nonce, seed, kSalt, true);
  std::vector<uint8_t> in(kBuf, 7), out(kBuf);
  double t = bench::Seconds([&] {
    for (size_t done = 0; done < kStreamBytes; done += kBuf)
      s->XORKeyStream(out.data(), in.data(), kBuf);
  });
  return MiBs(kStreamBytes, t);
}

double MemcpyRun() {
  std::vector<uint8_t> in(kBuf, 7), out(kBuf);
  double t = bench::Seconds([&] {
    for (size_t done = 0; done < kStreamBytes; done += kBuf) {
      std::memcpy(out.data(), in.data(), kBuf);
      asm volatile("" : : "r"(out.data()) : "memory");
    }
  });
  return MiBs(kStreamBytes, t);
}

// Sends kConnBytes from a writer thread to a reader over one loopback connection.
double ConnRun(bool encrypted) {
  auto l = *net::ListenTCP("127.0.0.1:0");
  net::ConnPtr server;
  std::thread acc([&] { server = *l->Accept(); });
  net::ConnPtr client = *net::DialTCP(l->Addr(), std::chrono::seconds(5));
  acc.join();
  std::string block(56, 'b');
  if (encrypted) {
    client = *conn::NewSalsa20ConnFromBlock(client, block, kSalt);
    server = *conn::NewSalsa20ConnFromBlock(server, block, kSalt);
  }
  std::vector<uint8_t> out(kWrite, 1);
  double t = bench::Seconds([&] {
    std::thread w([&] {
      for (size_t done = 0; done < kConnBytes; done += kWrite) (void)client->Write(out);
    });
    std::vector<uint8_t> in(64 * 1024);
    size_t got = 0;
    while (got < kConnBytes) {
      auto n = server->Read(in);
      if (!n) break;
      got += *n;
    }
    w.join();
  });
  client->Close().IgnoreError();
  server->Close().IgnoreError();
  l->Close().IgnoreError();
  return MiBs(kConnBytes, t);
}

}  // namespace

int main() {
  bench::Interleave(5, StreamRun, MemcpyRun)
      .Print("salsa20 feedback stream, 1 MiB calls", "MiB/s", "salsa20", "memcpy");
  bench::Interleave(
      5, [] { return ConnRun(true); }, [] { return ConnRun(false); })
      .Print("loopback TCP, 32 KiB writes", "MiB/s", "encrypted", "plain");
  return 0;
}
