// The Salsa20 feedback stream beside memcpy of the same buffers, in 1 MiB calls and in calls
// that start and end off the 1024-byte blocks (message heads, odd-sized writes), and the
// encrypted connection over loopback TCP beside a plain TCP loop with the same 32 KiB writes.
#include <cstring>
#include <string>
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
constexpr size_t kCallBytes = 128u << 20;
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

// Walks kCallBytes through a kBuf buffer in calls of `call` bytes, so most calls start and
// end inside a block; `fn(dst, src, n)` is the work of one call.
template <typename F>
double CallsRun(size_t call, F&& fn) {
  std::vector<uint8_t> in(kBuf, 7), out(kBuf);
  double t = bench::Seconds([&] {
    size_t off = 0;
    for (size_t done = 0; done < kCallBytes; done += call) {
      if (off + call > kBuf) off = 0;
      fn(out.data() + off, in.data() + off, call);
      off += call;
    }
  });
  return MiBs(kCallBytes, t);
}

double StreamCallsRun(size_t call) {
  uint8_t key[32] = {1}, nonce[8] = {2}, seed[16] = {3};
  auto s = salsa20stream::NewSalsa20Stream(key, nonce, seed, kSalt, true);
  return CallsRun(call, [&](uint8_t* d, const uint8_t* p, size_t n) { s->XORKeyStream(d, p, n); });
}

double MemcpyCallsRun(size_t call) {
  return CallsRun(call, [](uint8_t* d, const uint8_t* p, size_t n) {
    std::memcpy(d, p, n);
    asm volatile("" : : "r"(d) : "memory");
  });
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
  for (size_t call : {size_t(7), size_t(33), size_t(58), size_t(12300)}) {
    bench::Interleave(
        5, [&] { return StreamCallsRun(call); }, [&] { return MemcpyCallsRun(call); })
        .Print("salsa20 feedback stream, " + std::to_string(call) + "-byte calls", "MiB/s",
               "salsa20", "memcpy");
  }
  bench::Interleave(
      5, [] { return ConnRun(true); }, [] { return ConnRun(false); })
      .Print("loopback TCP, 32 KiB writes", "MiB/s", "encrypted", "plain");
  return 0;
}
