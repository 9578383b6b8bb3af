// The per-root search index over a generated tree of 100,000 files (half of them
// pictures) in 100 folders: the time of a full index, of the first timeline page, of a
// page deep in the listing and of walking the whole picture listing page by page. Times
// only: there is no outside program that answers the same query.
//
//   index_bench [--files N] [--dir D]
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/task.h"
#include "bench/bench_util.h"
#include "search/root_index.h"

namespace {

using namespace larimo;

// Spreads the files over 100 folders by number: file 205 becomes d5/f205.jpg. The first 100 files
// each create their folder, so later ones find it there. Odd numbers are pictures, which makes
// files / 2 of them, the count main checks at the end.
bool MakeTree(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    std::string folder = root + "/d" + std::to_string(i % 100);
    if (i < 100) std::filesystem::create_directories(folder);
    std::string path = folder + "/f" + std::to_string(i) + (i % 2 ? ".jpg" : ".txt");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) return false;
    struct timeval tv[2];
    // Each file is one second newer than the one before, so no two share a modification time. This
    // is set after the write, which would itself change the time.
    tv[0].tv_sec = tv[1].tv_sec = 1600000000 + i;
    tv[0].tv_usec = tv[1].tv_usec = 0;
    futimes(fd, tv);
    close(fd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) base = argv[i + 1];
  }
  if (base.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "index-bench-XXXXXX").string();
    // mkdtemp fills in the name inside tmpl and returns a pointer to it; base takes a copy before
    // tmpl goes out of scope.
    base = mkdtemp(tmpl.data());
  }
  // The index is kept beside the tree, not in it, so its own files are not among those indexed.
  std::string root = base + "/root";
  double made = bench::Seconds([&] {
    if (!MakeTree(root, files)) {
      std::fprintf(stderr, "cannot make the tree\n");
      std::exit(1);
    }
  });
  std::printf("tree of %d files made in %.2f s\n", files, made);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto idx = search::NewRootIndex(ctx, "share", root, base + "/index");
  if (!idx) {
    std::fprintf(stderr, "index: %s\n", idx.error().message().c_str());
    return 1;
  }
  double indexed = bench::Seconds([&] { (*idx)->IndexPaths({""}); });
  std::printf("full index: %.2f s (%.0f entries/s)\n", indexed, files / indexed);

  std::vector<double> first, deep;
  for (int run = 0; run < bench::kMinRuns * 2; ++run) {
    first.push_back(bench::Seconds([&] { (void)(*idx)->SearchFileType("image", "", 20); }));
    // With 100,000 files this starts at 25,000, the middle of the 50,000 pictures.
    deep.push_back(bench::Seconds(
        [&] { (void)(*idx)->SearchFileType("image", std::to_string(files / 4), 20); }));
  }
  std::printf("first page of 20: median %.3f ms\n", bench::Summarize(first).median * 1e3);
  std::printf("page of 20 at offset %d: median %.3f ms\n", files / 4,
              bench::Summarize(deep).median * 1e3);

  size_t listed = 0;
  int64_t total = 0;
  // Hands each page's next to the following query until a page comes back empty. A failed query
  // ends the loop too, and shows up as too few entries in listed.
  double walked = bench::Seconds([&] {
    std::string next;
    for (;;) {
      auto p = (*idx)->SearchFileType("image", next, 100);
      if (!p || p->entries.empty()) break;
      listed += p->entries.size();
      total = p->total;
      next = p->next;
    }
  });
  std::printf("whole image listing by pages of 100: %zu of %lld in %.2f s\n", listed,
              static_cast<long long>(total), walked);

  (void)(*idx)->Close();
  // Cancels and then gives the index's tasks up to ten seconds to end, before the folder they may
  // be working in is removed.
  cancel();
  WaitTasksGone("search.", std::chrono::seconds(10));
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  // Fails with 2 if paging skipped or repeated entries so that the count is off; the times
  // themselves have no limit to meet.
  return listed == static_cast<size_t>(files / 2) ? 0 : 2;
}
