// A sync session between two folders on this PC beside Debian's `unison -batch` on the same
// trees and content, in the same run:
//   (a) initial sync of 10,000 files of 1-64 KiB into an empty folder (ours: from creating
//       the session to its first completed cycle; unison: a first run without an archive);
//   (b) one cycle after 1% of the files changed (ours: from a flush to the next completed
//       cycle; unison: a second run, loading its archive included).
// Each run starts from a new empty destination and a new session or unison archive; the
// source is made once and 1% of it changes in every run. Everything lives in one temporary
// folder that is removed at the end. SESSION_BENCH_FILES sets the file count (default
// 10000), SESSION_BENCH_RUNS the runs (default 5).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "bench/bench_util.h"
#include "ostrel/pkg/filesystem/paths.h"
#include "ostrel/pkg/session/controller.h"
#include "ostrel/pkg/session/endpoint/local/endpoint.h"

namespace {

using namespace larimo;
namespace ses = larimo::ostrel::session;
namespace stdfs = std::filesystem;

constexpr int kFilesPerFolder = 100;
constexpr size_t kMinFileBytes = 1024;
constexpr size_t kMaxFileBytes = 64 * 1024;

std::string FilePath(const std::string& root, int i) {
  return root + "/d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i) + ".bin";
}

void WriteRandomFile(const std::string& path, std::mt19937_64& rng) {
  const size_t bytes = kMinFileBytes + rng() % (kMaxFileBytes - kMinFileBytes + 1);
  std::vector<uint64_t> words((bytes + 7) / 8);
  for (auto& w : words) w = rng();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
}

void MakeTree(const std::string& root, int files) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < files; ++i) {
    if (i % kFilesPerFolder == 0)
      stdfs::create_directories(root + "/d" + std::to_string(i / kFilesPerFolder));
    WriteRandomFile(FilePath(root, i), rng);
  }
}

// New content (and size) for 1% of the files, picked at random.
void ChangeOnePercent(const std::string& root, int files, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int n = 0; n < files / 100; ++n) WriteRandomFile(FilePath(root, rng() % files), rng);
}

bool SameTree(const std::string& a, const std::string& b) {
  size_t count = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(a)) {
    const stdfs::path other = b / stdfs::relative(e.path(), a);
    if (e.is_directory()) {
      if (!stdfs::is_directory(other)) return false;
    } else {
      std::ifstream x(e.path(), std::ios::binary), y(other, std::ios::binary);
      if (!y) return false;
      std::string cx((std::istreambuf_iterator<char>(x)), {});
      std::string cy((std::istreambuf_iterator<char>(y)), {});
      if (cx != cy) return false;
    }
    ++count;
  }
  size_t otherCount = 0;
  for (auto it = stdfs::recursive_directory_iterator(b);
       it != stdfs::recursive_directory_iterator(); ++it) {
    ++otherCount;
  }
  return count == otherCount;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "session bench: %s\n", what.c_str());
  std::fflush(stderr);
}

// One session from `src` into `dst`, cycles on flush only.
class OurSide {
 public:
  OurSide(std::string src, std::string dst) : src_(std::move(src)), dst_(std::move(dst)) {}

  bool Create() {
    ostrel::url::URL a, b;
    a.set_path(src_);
    b.set_path(dst_);
    ses::Configuration config;
    config.set_watchmode(::session::WatchModeNoWatch);
    auto c = ses::controller::newSession(std::make_shared<ostrel::state::Tracker>(), a, b, config,
                                         {}, {}, {}, "");
    if (!c) {
      Die("create: " + c.error().message());
      return false;
    }
    controller_ = *c;
    return Flush();
  }
  bool Flush() {
    auto st = controller_->flush("", false, Context::Background());
    if (!st) Die("flush: " + st.error().message());
    return static_cast<bool>(st);
  }
  void Terminate() {
    if (controller_) (void)controller_->halt(ses::HaltModeTerminate, "");
    controller_.reset();
  }

 private:
  std::string src_, dst_;
  std::shared_ptr<ses::controller> controller_;
};

int Bench() {
  const int files = bench::EnvInt("SESSION_BENCH_FILES", 10000);
  const int runs = std::max(bench::kMinRuns, bench::EnvInt("SESSION_BENCH_RUNS", bench::kMinRuns));
  if (bench::Run({"unison", "-version"}, true) != 0) {
    std::printf("session bench: unison is not installed (scripts/install-deps bench)\n");
    return 77;
  }
  bench::TempFolder dir("larimo-session-bench");
  const std::string src = dir.Path() + "/src", ours = dir.Path() + "/ours",
                    theirs = dir.Path() + "/theirs", home = dir.Path() + "/home",
                    archives = dir.Path() + "/unison";
  std::printf("session bench: %d files of 1-64 KiB in %s, %d runs\n", files, dir.Path().c_str(),
              runs);
  std::fflush(stdout);
  MakeTree(src, files);
  ostrel::filesystem::SetHomeDirectory(home);
  ses::local::RegisterProtocolHandler();
  ::setenv("UNISON", archives.c_str(), 1);
  const std::vector<std::string> unison = {"unison", src, theirs, "-batch", "-silent"};

  bench::Comparison initial, cycle;
  initial.better = cycle.better = bench::Better::kLower;
  bool failed = false;
  for (int run = 0; run < runs && !failed; ++run) {
    for (const std::string& d : {ours, theirs, home, archives}) stdfs::remove_all(d);
    for (const std::string& d : {ours, theirs, home}) stdfs::create_directories(d);
    OurSide side(src, ours);
    auto ourInitial = [&] {
      initial.ours.push_back(bench::Seconds([&] { failed |= !side.Create(); }));
    };
    auto theirInitial = [&] {
      initial.ref.push_back(bench::Seconds([&] { failed |= bench::Run(unison, true) != 0; }));
    };
    auto ourCycle = [&] { cycle.ours.push_back(bench::Seconds([&] { failed |= !side.Flush(); })); };
    auto theirCycle = [&] {
      cycle.ref.push_back(bench::Seconds([&] { failed |= bench::Run(unison, true) != 0; }));
    };
    bench::Alternate(run, ourInitial, theirInitial);
    if (!failed && run == 0 && (!SameTree(src, ours) || !SameTree(src, theirs))) {
      Die("a destination differs from the source after the initial sync");
      failed = true;
    }
    ChangeOnePercent(src, files, 100 + static_cast<uint64_t>(run));
    if (!failed) bench::Alternate(run, ourCycle, theirCycle);
    if (!failed && run == 0 && (!SameTree(src, ours) || !SameTree(src, theirs))) {
      Die("a destination differs from the source after the changes");
      failed = true;
    }
    side.Terminate();
  }
  if (failed) return 1;

  initial.Print("(a) initial sync of " + std::to_string(files) + " files (seconds)", "s", "ours",
                "unison -batch", 1.0);
  cycle.Print("(b) one cycle after 1% of the files changed (seconds)", "s", "ours", "unison -batch",
              1.0);
  return initial.Passes(1.0) && cycle.Passes(1.0) ? 0 : 2;
}

}  // namespace

int main() { return bench::Main("session bench", Bench); }
