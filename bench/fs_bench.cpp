// The sorted walk against `find DIR -printf '%s %T@\n'` over the same tree of 100,000
// entries, warm cache, interleaved run by run; prints the medians and find's time over
// ours. Both produce the same figures per entry (size and modification time) and write
// them to /dev/null. Also times the walk of a rooted file system, which resolves every
// folder beneath its root.
//
//   fs_bench [--entries N] [--runs N] [--dir D]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "lib/fs/basicfs.h"
#include "lib/fs/walk.h"

extern char** environ;

namespace {

using namespace larimo;

// Folders of kFanout subfolders, kFanout deep, then files, until `entries` entries exist.
int64_t MakeTree(const std::string& root, int64_t entries) {
  constexpr int kFanout = 20;
  int64_t made = 0;
  const int64_t leaves = kFanout * kFanout;
  const int64_t perLeaf = std::max<int64_t>(1, (entries - leaves - kFanout) / leaves);
  for (int a = 0; a < kFanout && made < entries; ++a) {
    std::string da = root + "/d" + std::to_string(a);
    mkdir(da.c_str(), 0755);
    ++made;
    for (int b = 0; b < kFanout && made < entries; ++b) {
      std::string db = da + "/e" + std::to_string(b);
      mkdir(db.c_str(), 0755);
      ++made;
      for (int64_t f = 0; f < perLeaf && made < entries; ++f) {
        std::string p = db + "/file-" + std::to_string(f) + ".dat";
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          if (f % 7 == 0) (void)!write(fd, p.data(), p.size());
          close(fd);
        }
        ++made;
      }
    }
  }
  // The remainder of the division lands in one more folder.
  std::string rest = root + "/rest";
  if (made < entries) {
    mkdir(rest.c_str(), 0755);
    ++made;
  }
  for (int64_t f = 0; made < entries; ++f, ++made) {
    std::string p = rest + "/file-" + std::to_string(f) + ".dat";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }
  return made;
}

// One walk, formatting each entry as find's -printf does, into a buffer flushed to `out`.
double OurWalk(fs::Filesystem& walker, const std::string& root, int out, int64_t* count) {
  return bench::Seconds([&] {
    std::string buf;
    buf.reserve(1 << 16);
    int64_t n = 0;
    Status st = walker.Walk(
        root, [&](const std::string&, const fs::FileInfoPtr& fi, const Error& e) -> Error {
          if (e) return e;
          auto ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(fi->ModTime().time_since_epoch())
                  .count();
          fmt::format_to(std::back_inserter(buf), "{} {}.{:09d}\n", fi->Size(), ns / 1000000000,
                         ns % 1000000000);
          if (buf.size() > (1 << 16) - 128) {
            (void)!write(out, buf.data(), buf.size());
            buf.clear();
          }
          ++n;
          return Error();
        });
    (void)!write(out, buf.data(), buf.size());
    if (!st.ok()) std::fprintf(stderr, "walk failed: %s\n", st.error().message().c_str());
    *count = n;
  });
}

double FindRun(const std::string& root, int out) {
  return bench::Seconds([&] {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    std::string fmtArg = "%s %T@\\n";
    const char* argv[] = {"find", root.c_str(), "-printf", fmtArg.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::perror("spawn find");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status;
    waitpid(pid, &status, 0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int64_t entries = 100000;
  int runs = 7;
  std::string base = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--entries") entries = std::atoll(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  std::string tmpl = base + "/fs-bench-XXXXXX";
  std::string root = mkdtemp(tmpl.data());
  int64_t made = MakeTree(root, entries);
  int out = open("/dev/null", O_WRONLY);

  auto whole = fs::NewSortWalkFilesystem(fs::NewBasicFilesystem("/"));
  auto rooted = fs::NewSortWalkFilesystem(fs::NewBasicFilesystem(root));
  int64_t seen = 0;
  // Warm the cache, and check that the walk sees the whole tree.
  OurWalk(*whole, root, out, &seen);
  FindRun(root, out);
  std::printf("tree: %lld entries made, %lld walked\n", static_cast<long long>(made),
              static_cast<long long>(seen));

  auto c = bench::Interleave(
      runs, [&] { return 1000 * OurWalk(*whole, root, out, &seen); },
      [&] { return 1000 * FindRun(root, out); }, bench::Better::kLower);
  c.Print("sorted walk (whole machine) vs find -printf '%s %T@\\n'", "ms", "sorted walk", "find",
          1 / 1.5);
  auto r = bench::Interleave(
      runs, [&] { return 1000 * OurWalk(*rooted, ".", out, &seen); },
      [&] { return 1000 * FindRun(root, out); }, bench::Better::kLower);
  r.Print("sorted walk (rooted, beneath checks) vs find", "ms", "rooted walk", "find", 1 / 1.5);
  std::printf("ours/find time: whole machine %.2fx, rooted %.2fx (goal <= 1.5x)\n", 1 / c.Ratio(),
              1 / r.Ratio());

  close(out);
  std::filesystem::remove_all(root);
  return c.Passes(1 / 1.5) ? 0 : 2;
}
