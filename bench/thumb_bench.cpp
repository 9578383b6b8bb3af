// Thumbnails of generated 4000x3000 JPEGs at 300x300: ours (the picture path of the image
// cache with nothing stored, so every call opens, checks, decodes, scales, crops and
// encodes) against one `vipsthumbnail -s 300x300 --smartcrop centre -o tn_%s.jpg[Q=75]`
// over the same files, interleaved run by run with the same VIPS_CONCURRENCY (goal: ours
// keeps >= 0.9 of its images per second).
//
//   thumb_bench [--images N] [--runs N] [--dir D]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "httpcache/image_cache.h"

extern char** environ;

namespace {

using namespace larimo;

// A 4000x3000 picture with detail everywhere, so the encoder and decoder do real work;
// `seed` makes each file different.
bool MakeJpeg(const std::string& path, int seed) {
  VipsImage* noise = nullptr;
  VipsImage* rgb = nullptr;
  VipsImage* bands[3] = {};
  bool ok = vips_gaussnoise(&bands[0], 4000, 3000, "mean", 128.0, "sigma", 40.0, "seed", seed,
                            nullptr) == 0 &&
            vips_gaussnoise(&bands[1], 4000, 3000, "mean", 100.0, "sigma", 30.0, "seed", seed + 1,
                            nullptr) == 0 &&
            vips_gaussnoise(&bands[2], 4000, 3000, "mean", 90.0, "sigma", 50.0, "seed", seed + 2,
                            nullptr) == 0 &&
            vips_bandjoin(bands, &noise, 3, nullptr) == 0 &&
            vips_cast_uchar(noise, &rgb, nullptr) == 0 &&
            vips_jpegsave(rgb, path.c_str(), "Q", 90, nullptr) == 0;
  for (VipsImage* i : {noise, rgb, bands[0], bands[1], bands[2]}) {
    if (i) g_object_unref(i);
  }
  return ok;
}

bool RunReference(const std::vector<std::string>& files) {
  std::vector<std::string> args = {"vipsthumbnail", "-s", "300x300",        "--smartcrop",
                                   "centre",        "-o", "tn_%s.jpg[Q=75]"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int images = 200, runs = bench::kMinRuns;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--images") images = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  if (!std::getenv("VIPS_CONCURRENCY")) setenv("VIPS_CONCURRENCY", "4", 1);
  std::printf("VIPS_CONCURRENCY=%s\n", std::getenv("VIPS_CONCURRENCY"));
  bool own = dir.empty();
  if (own) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "thumb-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  std::vector<std::string> files;
  for (int i = 0; i < images; ++i) {
    std::string p = dir + "/pic" + std::to_string(i) + ".jpg";
    if (!std::filesystem::exists(p) && !MakeJpeg(p, i * 3)) {
      std::fprintf(stderr, "cannot make %s\n", p.c_str());
      return 1;
    }
    files.push_back(p);
  }

  // The folder of the pictures is the cache's folder: nothing is looked up or stored.
  httpcache::ImageCache cache(dir, nullptr, dir, "");
  bool failed = false;
  auto ours = [&] {
    double s = bench::Seconds([&] {
      for (const auto& f : files) {
        auto r = cache.GetImage(f, "", 300, 300);
        if (!r.ok()) failed = true;
      }
    });
    return files.size() / s;
  };
  auto ref = [&] {
    double s = bench::Seconds([&] {
      if (!RunReference(files)) failed = true;
    });
    return files.size() / s;
  };
  bench::Comparison c = bench::Interleave(runs, ours, ref);
  c.Print("thumbnails of " + std::to_string(images) + " 4000x3000 JPEGs at 300x300", "images/s",
          "ours", "vipsthumbnail", 0.9);
  if (own) std::filesystem::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "a thumbnail failed\n");
    return 1;
  }
  return c.Passes(0.9) ? 0 : 2;
}
