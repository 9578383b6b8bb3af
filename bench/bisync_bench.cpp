// The initial two-way sync of a folder of 10,000 files between two devices in the lab (two
// larimowin processes and the stand-in service, the session made through device A's HTTP
// API) beside `unison` against a `unison -socket` server between the same two folders, in
// the same run: once with compressible content and once with random bytes, which the
// session's DEFLATE framing cannot shrink and only pays for.
// BISYNC_BENCH_FILES sets the number of files (default 10000), BISYNC_BENCH_KIB the size of
// each (default 8), BISYNC_BENCH_RUNS the runs (default 5).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_lab.h"
#include "bench/bench_util.h"
#include "models/bisync_records.h"
#include "models/record.h"

namespace {

using namespace larimo;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Files per folder of the tree.
constexpr int kPerFolder = 100;
// Between two looks at the far folder and the session list.
constexpr auto kLookInterval = 20ms;
// The longest a single sync may take before the run is given up.
constexpr auto kSyncLimit = 600s;

// `files` files of `bytes` each below `root`, kPerFolder to a folder: text-like lines, or
// random bytes.
void MakeTree(const std::string& root, int files, size_t bytes, bool random) {
  std::mt19937_64 rng(42);
  std::string data(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    const std::string folder = root + "/d" + std::to_string(i / kPerFolder);
    if (i % kPerFolder == 0) stdfs::create_directories(folder);
    if (random) {
      for (size_t j = 0; j < bytes; j += 8) {
        uint64_t v = rng();
        std::memcpy(&data[j], &v, std::min<size_t>(8, bytes - j));
      }
    } else {
      std::string line;
      for (size_t j = 0; j < bytes; j += line.size()) {
        line = "file " + std::to_string(i) + " line " + std::to_string(j) + ": the quick sync\n";
        data.replace(j, std::min(line.size(), bytes - j), line, 0,
                     std::min(line.size(), bytes - j));
      }
    }
    std::ofstream(folder + "/f" + std::to_string(i) + ".dat", std::ios::binary) << data;
  }
}

// The regular files below `root` that have `bytes` bytes.
int CountFiles(const std::string& root, size_t bytes) {
  int n = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && it->file_size(fec) == bytes) ++n;
  }
  return n;
}

class Ours {
 public:
  explicit Ours(lab::Lab& lab) : lab_(lab) {}

  // Seconds from the creation request until every file is on B and the session watches;
  // the session is ended afterwards.
  double Sync(const std::string& src, const std::string& into, int files, size_t bytes) {
    stdfs::create_directories(into);
    const std::string body = R"({"localPath":"/)" + lab_.Device(0).deviceId + "/abs" + src +
                             R"(","syncMode":2,"targetPath":"/)" + lab_.Device(1).deviceId +
                             "/abs" + into + R"("})";
    const std::string far = into + "/" + stdfs::path(src).filename().string();
    std::string id;
    double s = bench::Seconds([&] {
      auto created = Api("/api/bisync/sessionCreate/", body);
      auto reply = created ? models::ReadRecord<models::BisyncSessionCreateResponse>(created->body)
                           : Result<models::BisyncSessionCreateResponse>(created.error());
      if (!reply || !reply->result || reply->result->SessionID.empty()) {
        bench::Fail("session not made: " + (created ? created->body : created.error().message()));
      }
      id = reply->result->SessionID;
      auto limit = std::chrono::steady_clock::now() + kSyncLimit;
      while (std::chrono::steady_clock::now() < limit) {
        if (CountFiles(far, bytes) == files && Watching(id)) return;
        std::this_thread::sleep_for(kLookInterval);
      }
      bench::Fail("the session did not converge");
    });
    if (!Api("/api/bisync/sessionTerminal/", R"({"sessionId":")" + id + R"("})")) {
      bench::Fail("the session did not end");
    }
    return s;
  }

 private:
  Result<lab::Lab::Answer> Api(std::string_view path, std::string_view body) {
    return lab_.Request(0, "POST", path, body, lab_.Device(0).sessionId);
  }

  bool Watching(const std::string& id) {
    auto answer = Api("/api/bisync/sessionInfo/", R"({"sessionIds":[")" + id + R"("]})");
    if (!answer) return false;
    auto reply = models::ReadRecord<models::BisyncSessionInfoResponse>(answer->body);
    if (!reply || !reply->result || !reply->result->Sessions) return false;
    for (const auto& s : *reply->result->Sessions) {
      if (s && s->SessionID == id) return s->Status_ == "Watching";
    }
    return false;
  }

  lab::Lab& lab_;
};

}  // namespace

int Bench() {
  const int files = bench::EnvInt("BISYNC_BENCH_FILES", 10000);
  const size_t bytes = static_cast<size_t>(bench::EnvInt("BISYNC_BENCH_KIB", 8)) * 1024;
  const int runs = bench::EnvInt("BISYNC_BENCH_RUNS", 5);
  if (bench::Run({"unison", "-version"}, true) != 0) {
    std::fprintf(stderr, "unison is missing (scripts/install-deps bench)\n");
    return 77;
  }
  bench::TempFolder folder("larimo-bisync-bench");
  const std::string& dir = folder.Path();
  // Unison keeps its archives in $UNISON; every run starts without them.
  const std::string archives = dir + "/unison";
  setenv("UNISON", archives.c_str(), 1);

  auto lab = bench::StartLab(LARIMOWIN_PATH);
  bench::Server server("the unison server",
                       {"unison", "-socket", "{port}", "-listen", "127.0.0.1"});
  Ours ours(*lab);
  std::printf("bisync bench: %d files of %zu KiB in %s\n", files, bytes / 1024, dir.c_str());

  int run = 0;
  for (bool random : {false, true}) {
    const std::string kind = random ? "random" : "compressible";
    const std::string src = dir + "/" + kind;
    MakeTree(src, files, bytes, random);
    auto c = bench::Interleave(
        runs,
        [&] {
          const std::string into = dir + "/ours-" + std::to_string(run++);
          double s = ours.Sync(src, into, files, bytes);
          stdfs::remove_all(into);
          return s;
        },
        [&] {
          const std::string into = dir + "/theirs-" + std::to_string(run++);
          stdfs::create_directories(into);
          double s = bench::Seconds([&] {
            if (bench::Run({"unison", src,
                            "socket://127.0.0.1:" + std::to_string(server.Port()) + "/" + into,
                            "-batch", "-silent", "-times=false"},
                           true) != 0 ||
                CountFiles(into, bytes) != files) {
              bench::Fail("unison failed");
            }
          });
          stdfs::remove_all(into);
          stdfs::remove_all(archives);
          return s;
        },
        bench::Better::kLower);
    c.Print("initial sync, " + kind + " content (seconds)", "s", "larimowin", "unison -socket");
    stdfs::remove_all(src);
  }
  return 0;
}

int main() { return bench::Main("bisync bench", Bench); }
