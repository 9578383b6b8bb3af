// A folder copied from device A to device B of the lab (two larimowin processes and the
// stand-in service; the copy started through A's HTTP API and followed through its task
// status route, the files crossing the transport between the processes) beside
// `rsync -r --checksum-choice=md5` to a local rsync daemon over loopback, without -z, in the
// same run:
//   (a) 10,000 files of 1-64 KiB, 100 to a folder;
//   (b) 100 files of 10 MiB.
// The files hold random bytes under a ".bin" name: the transfer engine does not take them for
// compressed content, so they travel in its compressed framing, which cannot shrink them;
// rsync sends them plain. Each run copies into a new empty folder, removed after the run.
// DIRCOPY_BENCH_FILES and DIRCOPY_BENCH_MAX_KIB set (a), DIRCOPY_BENCH_BIG_FILES and
// DIRCOPY_BENCH_BIG_MIB set (b) (0 files leaves a set out), DIRCOPY_BENCH_RUNS the runs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_lab.h"
#include "bench/bench_util.h"
#include "testing/lab/transfer.h"

namespace {

using namespace larimo;
namespace stdfs = std::filesystem;

constexpr int kPerFolder = 100;
constexpr size_t kMinSmallBytes = 1024;
// The longest one copy may take before the bench gives up.
constexpr auto kCopyLimit = std::chrono::minutes(10);
// Between two looks at the job.
constexpr auto kLookInterval = std::chrono::milliseconds(20);

struct Set {
  std::string name;
  int files = 0;
  size_t minBytes = 0;
  size_t maxBytes = 0;
};

// The set's files below `root`, random bytes of a random size in its range.
uint64_t MakeTree(const std::string& root, const Set& set) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> words;
  uint64_t total = 0;
  for (int i = 0; i < set.files; ++i) {
    const std::string folder = root + "/d" + std::to_string(i / kPerFolder);
    if (i % kPerFolder == 0) stdfs::create_directories(folder);
    const size_t bytes = set.minBytes + rng() % (set.maxBytes - set.minBytes + 1);
    words.resize((bytes + 7) / 8);
    for (auto& w : words) w = rng();
    std::ofstream(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
    total += bytes;
  }
  return total;
}

// Whether `copy` holds the regular files of `src` with the same sizes, and, with `contents`,
// the same bytes.
bool SameTree(const std::string& src, const std::string& copy, bool contents) {
  int files = 0, copied = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const stdfs::path other = copy / stdfs::relative(e.path(), src);
    std::error_code ec;
    if (stdfs::file_size(other, ec) != e.file_size() || ec) return false;
    if (contents) {
      std::ifstream a(e.path(), std::ios::binary), b(other, std::ios::binary);
      if (!std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b),
                      {})) {
        return false;
      }
    }
  }
  for (const auto& e : stdfs::recursive_directory_iterator(copy)) copied += e.is_regular_file();
  return files == copied;
}

}  // namespace

int Bench() {
  const int runs = bench::EnvInt("DIRCOPY_BENCH_RUNS", 5);
  const std::vector<Set> sets = {
      {"(a) small files", bench::EnvInt("DIRCOPY_BENCH_FILES", 10000), kMinSmallBytes,
       static_cast<size_t>(bench::EnvInt("DIRCOPY_BENCH_MAX_KIB", 64)) * 1024},
      {"(b) large files", bench::EnvInt("DIRCOPY_BENCH_BIG_FILES", 100),
       static_cast<size_t>(bench::EnvInt("DIRCOPY_BENCH_BIG_MIB", 10)) << 20,
       static_cast<size_t>(bench::EnvInt("DIRCOPY_BENCH_BIG_MIB", 10)) << 20},
  };
  if (bench::Run({"rsync", "--version"}) != 0) {
    std::fprintf(stderr, "rsync is missing (scripts/install-deps bench)\n");
    return 77;
  }
  bench::TempFolder folder("larimo-dircopy-bench");
  const std::string& dir = folder.Path();
  auto lab = bench::StartLab(LARIMOWIN_PATH);
  bench::RsyncDaemon daemon(dir, dir);
  const lab::LabDevice& a = lab->Device(0);
  const lab::LabDevice& b = lab->Device(1);

  int status = 0;
  int run = 0;
  for (const Set& set : sets) {
    if (set.files <= 0) continue;
    const std::string src = dir + "/tree";
    const uint64_t total = MakeTree(src, set);
    std::printf("dircopy bench: %s, %d files, %.1f MiB in %s\n", set.name.c_str(), set.files,
                static_cast<double>(total) / (1 << 20), dir.c_str());
    std::fflush(stdout);
    bool checked = false;
    auto c = bench::Interleave(
        runs,
        [&] {
          const std::string into = dir + "/ours-" + std::to_string(run++);
          stdfs::create_directories(into);
          const double s = bench::Seconds([&] {
            auto key =
                lab::StartTransfer(*lab, a, "copy", lab::AbsPath(a, src), lab::AbsPath(b, into));
            if (!key) bench::Fail(key.error().message());
            auto err = lab::WaitJob(*lab, a, *key, kCopyLimit, kLookInterval);
            if (!err) bench::Fail(err.error().message());
            if (!err->empty()) bench::Fail("the copy failed: " + *err);
          });
          if (!SameTree(src, into + "/tree", !checked)) bench::Fail("our copy differs");
          checked = true;
          stdfs::remove_all(into);
          return s;
        },
        [&] {
          const std::string into = "theirs-" + std::to_string(run++);
          stdfs::create_directories(dir + "/" + into);
          const double s = bench::Seconds([&] {
            if (bench::Run({"rsync", "-r", "--checksum-choice=md5", src,
                            daemon.Url() + into + "/"}) != 0) {
              bench::Fail("rsync failed");
            }
          });
          if (!SameTree(src, dir + "/" + into + "/tree", false))
            bench::Fail("rsync's copy differs");
          stdfs::remove_all(dir + "/" + into);
          return s;
        },
        bench::Better::kLower);
    c.Print(set.name + ", " + std::to_string(set.files) + " files, A to B (seconds)", "s",
            "larimowin", "rsync daemon", 1.0);
    if (!c.Passes(1.0)) status = 2;
    stdfs::remove_all(src);
  }
  return status;
}

int main() { return bench::Main("dircopy bench", Bench); }
