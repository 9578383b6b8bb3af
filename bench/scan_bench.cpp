// Scanning two identical replicas (cp -a) of a tree of files of 1-64 KiB, page cache
// warm: our first scan of both trees (hashing everything) against `find -print0 | xargs
// -0 sha1sum` over both trees, interleaved run by run (goal: within 1.2x of it); then our
// rescan of both with nothing changed (the cache of the first scan, no baseline, so every
// folder is listed and every file examined). Beside them, unison -batch on the same two
// replicas without an archive (it fingerprints both and propagates nothing) and then with
// its archive; unison hashes with another function, so its figures carry no bar, except
// that our rescan should beat its second run.
//
//   scan_bench [--files N] [--runs N] [--dir D]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "ostrel/pkg/sync/scan.h"

extern char** environ;

namespace {

using namespace larimo;
using namespace larimo::ostrel;

// kFanout x kFanout folders holding the files, sizes uniform in 1..64 KiB.
void MakeTree(const std::string& root, int64_t files) {
  constexpr int kFanout = 20;
  std::mt19937_64 rng(42);
  std::string block(64 * 1024, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  const int64_t perLeaf = std::max<int64_t>(1, files / (kFanout * kFanout));
  int64_t made = 0;
  for (int a = 0; a < kFanout && made < files; ++a) {
    std::string da = root + "/d" + std::to_string(a);
    mkdir(da.c_str(), 0755);
    for (int b = 0; b < kFanout && made < files; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      mkdir(db.c_str(), 0755);
      for (int64_t f = 0; f < perLeaf && made < files; ++f, ++made) {
        std::string p = db + "/file-" + std::to_string(f) + ".dat";
        size_t size = 1024 + rng() % (63 * 1024 + 1);
        block[rng() % block.size()] ^= 1;  // no two files alike
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          (void)!write(fd, block.data(), size);
          close(fd);
        }
      }
    }
  }
}

// Runs a command with stdout and stderr to /dev/null and `env` added; seconds taken.
double Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return bench::Seconds([&] {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      std::perror(("spawn " + args[0]).c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status;
    waitpid(pid, &status, 0);
  });
}

struct Scanned {
  std::shared_ptr<const sync::Cache> cache;
  uint64_t entries = 0;
};

// One scan of `root` with `cache` (none: hash everything).
Scanned ScanOnce(const std::string& root, std::shared_ptr<const sync::Cache> cache) {
  auto hasher = sync::NewSHA1Hasher();
  auto r = sync::Scan(root, nullptr, nullptr, *hasher, std::move(cache), {}, nullptr,
                      filesystem::behavior::ProbeModeAssume, sync::SymlinkModePortable);
  if (!r.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return {r->cache, sync::Count(r->root)};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 100000;
  int runs = bench::kMinRuns;
  std::string base = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoll(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  std::string tmpl = base + "/scan-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  std::string a = dir + "/a", b = dir + "/b", unisonHome = dir + "/unison";
  mkdir(a.c_str(), 0755);
  mkdir(unisonHome.c_str(), 0700);
  MakeTree(a, files);
  Run({"cp", "-a", a, b});
  const std::string sha1sum = "find " + a + " " + b + " -type f -print0 | xargs -0 sha1sum";

  // Warm the cache and check that the scans see both trees.
  Run({"sh", "-c", sha1sum});
  Scanned sa = ScanOnce(a, nullptr), sb = ScanOnce(b, nullptr);
  std::printf("trees: 2 x %lld files, %llu entries scanned per tree\n",
              static_cast<long long>(files), static_cast<unsigned long long>(sa.entries));

  auto first = bench::Interleave(
      runs,
      [&] {
        return bench::Seconds([&] {
          sa = ScanOnce(a, nullptr);
          sb = ScanOnce(b, nullptr);
        });
      },
      [&] {
        return Run({"sh", "-c", sha1sum});
      },
      bench::Better::kLower);
  first.Print("first scan of both trees vs find | xargs sha1sum", "s", "first scan", "sha1sum",
              1 / 1.2);

  std::vector<double> rescan;
  for (int i = 0; i < runs; ++i) {
    rescan.push_back(bench::Seconds([&] {
      ScanOnce(a, sa.cache);
      ScanOnce(b, sb.cache);
    }));
  }

  // unison keeps its archive under $UNISON: a fresh folder for each first run.
  const std::vector<std::string> unison = {"unison", a, b, "-batch", "-silent", "-perms", "0"};
  std::vector<double> unisonFirst, unisonSecond;
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove_all(unisonHome);
    mkdir(unisonHome.c_str(), 0700);
    unisonFirst.push_back(Run(unison, {"UNISON=" + unisonHome}));
    unisonSecond.push_back(Run(unison, {"UNISON=" + unisonHome}));
  }

  bench::Comparison firstVsUnison{first.ours, unisonFirst, bench::Better::kLower};
  firstVsUnison.Print("first scan vs unison -batch without archive (another hash: no bar)", "s",
                      "first scan", "unison first");
  bench::Comparison again{rescan, unisonSecond, bench::Better::kLower};
  again.Print("rescan, nothing changed, vs unison -batch with its archive", "s", "rescan",
              "unison second", 1.0);
  std::printf(
      "sha1sum/first-scan time: %.2f (goal >= %.2f); unison second/rescan: %.2f (goal > 1)\n",
      first.Ratio(), 1 / 1.2, again.Ratio());

  std::filesystem::remove_all(dir);
  return first.Passes(1 / 1.2) && again.Passes(1.0) ? 0 : 2;
}
