// Reconcile of two 100,000-entry trees against their ancestor, 1% of the files changed on
// each side. The three trees are built separately (as scans and decoded archives are), so
// no sub-tree is shared and every entry is compared.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "ostrel/pkg/sync/reconcile.h"

namespace {

using namespace larimo::ostrel::sync;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 999;  // 100 + 99,900 files + the root: 100,001 entries
constexpr double kChangedFraction = 0.01;

std::string Digest(int dir, int file, int version) {
  std::string d(20, '\0');
  uint64_t v = (static_cast<uint64_t>(dir) << 40) ^ (static_cast<uint64_t>(file) << 8) ^
               static_cast<uint64_t>(version);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<char>(v >> (8 * i));
  return d;
}

// A tree in which the files picked by `changed` carry content version `version`.
template <typename Changed>
EntryPtr BuildTree(Changed changed, int version) {
  auto root = std::make_shared<Entry>();
  root->contents.emplace();
  for (int d = 0; d < kDirectories; ++d) {
    auto dir = std::make_shared<Entry>();
    dir->contents.emplace();
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      auto file = std::make_shared<Entry>();
      file->kind = EntryKind::File;
      file->digest = Digest(d, f, changed(d, f) ? version : 0);
      dir->contents->emplace("file-" + std::to_string(f) + ".dat", std::move(file));
    }
    root->contents->emplace("directory-" + std::to_string(d), std::move(dir));
  }
  return root;
}

struct Trees {
  EntryPtr ancestor, alpha, beta;
  Trees() {
    std::mt19937 rng(1);
    std::bernoulli_distribution pick(kChangedFraction);
    std::vector<bool> alphaChanged(kDirectories * kFilesPerDirectory);
    std::vector<bool> betaChanged(alphaChanged.size());
    for (size_t i = 0; i < alphaChanged.size(); ++i) {
      alphaChanged[i] = pick(rng);
      betaChanged[i] = pick(rng);
    }
    ancestor = BuildTree([](int, int) { return false; }, 0);
    alpha = BuildTree([&](int d, int f) { return alphaChanged[d * kFilesPerDirectory + f]; }, 1);
    beta = BuildTree([&](int d, int f) { return betaChanged[d * kFilesPerDirectory + f]; }, 2);
  }
};

const Trees& SharedTrees() {
  static const Trees trees;
  return trees;
}

void BM_Reconcile(benchmark::State& state) {
  const Trees& t = SharedTrees();
  auto mode = static_cast<SynchronizationMode>(state.range(0));
  uint64_t entries = Count(t.alpha);
  size_t changes = 0;
  for (auto _ : state) {
    ReconcileResult r = Reconcile(t.ancestor, t.alpha, t.beta, mode);
    changes = r.alphaChanges.size() + r.betaChanges.size() + r.conflicts.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(String(mode));
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["changes"] = static_cast<double>(changes);
  // Shown as time per entry.
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(entries),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Reconcile)
    ->Arg(SynchronizationModeTwoWaySafe)
    ->Arg(SynchronizationModeTwoWayResolved)
    ->Arg(SynchronizationModeOneWaySafe)
    ->Arg(SynchronizationModeOneWayReplica)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
