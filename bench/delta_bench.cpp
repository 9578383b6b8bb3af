// Throughput of the sync engine's block-delta engine on a 64 MiB base held in memory: the
// signature, the delta search of a target that differs from the base in 1% of its blocks,
// and the patch that rebuilds the target. References in the same run: SHA-1 over the same
// bytes (the signature and a matching delta search both hash every byte once) and a plain
// copy (what patching amounts to). After Google Benchmark's table the program prints each
// medians' ratio, interleaved run by run.
//
//   delta_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "ostrel/pkg/rsync/engine.h"

namespace {

using namespace larimo;
using namespace larimo::ostrel::rsync;

constexpr size_t kBaseBytes = 64 * 1024 * 1024;
constexpr double kChangedBlockFraction = 0.01;

struct Data {
  std::string base;
  std::string target;
  Signature signature;
  std::vector<Operation> operations;
  Data() {
    std::mt19937_64 rng(1);
    base.resize(kBaseBytes);
    for (size_t i = 0; i < base.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&base[i], &v, 8);
    }
    signature = *BytesSignature(base, 0);
    target = base;
    std::bernoulli_distribution changed(kChangedBlockFraction);
    for (size_t at = 0; at + 100 < target.size(); at += signature.blockSize) {
      if (changed(rng)) target[at + rng() % 100] ^= 0x5a;
    }
    operations = *DeltafyBytes(target, signature, 0);
  }
};

const Data& TheData() {
  static const Data* data = new Data();
  return *data;
}

void Sha1(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha1(), nullptr);
  benchmark::DoNotOptimize(out);
}

void RunSignature() { benchmark::DoNotOptimize(BytesSignature(TheData().base, 0)); }
void RunDeltafy() {
  const Data& d = TheData();
  BytesReader target(d.target);
  Engine engine;
  size_t ops = 0;
  (void)engine.Deltafy(target, d.signature, 0, [&](const Operation&) -> Status {
    ++ops;
    return Ok();
  });
  benchmark::DoNotOptimize(ops);
}
void RunPatch() {
  const Data& d = TheData();
  benchmark::DoNotOptimize(PatchBytes(d.base, d.signature, d.operations));
}
void RunCopy() {
  std::string copy = TheData().target;
  benchmark::DoNotOptimize(copy.data());
}

template <void (*Run)()>
void BM(benchmark::State& state) {
  TheData();
  for (auto _ : state) Run();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBaseBytes));
}

void RunSha1() { Sha1(TheData().target); }

BENCHMARK(BM<RunSignature>)->Name("Signature")->Unit(benchmark::kMillisecond);
BENCHMARK(BM<RunDeltafy>)->Name("Deltafy")->Unit(benchmark::kMillisecond);
BENCHMARK(BM<RunPatch>)->Name("Patch")->Unit(benchmark::kMillisecond);
BENCHMARK(BM<RunSha1>)->Name("SHA-1 reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM<RunCopy>)->Name("copy reference")->Unit(benchmark::kMillisecond);

double MiBPerSecond(void (*run)()) { return kBaseBytes / (1024.0 * 1024.0) / bench::Seconds(run); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  constexpr int kRuns = 7;
  auto sha1 = [] { return MiBPerSecond(RunSha1); };
  bench::Interleave(
      kRuns, [] { return MiBPerSecond(RunSignature); }, sha1)
      .Print("signature of 64 MiB", "MiB/s", "Signature", "SHA-1");
  bench::Interleave(
      kRuns, [] { return MiBPerSecond(RunDeltafy); }, sha1)
      .Print("delta search, 1% of blocks changed", "MiB/s", "Deltafy", "SHA-1");
  bench::Interleave(
      kRuns, [] { return MiBPerSecond(RunPatch); }, [] { return MiBPerSecond(RunCopy); })
      .Print("patch", "MiB/s", "Patch", "copy");
  return 0;
}
