// File transfer between two endpoints over loopback TCP beside Debian's rsync to a local
// rsync daemon, in the same run:
//   (a) a new 1 GiB file of random bytes, beside `rsync SRC rsync://.../` with its defaults;
//   (b) the same file over a destination that differs in 1% of its 4 KiB blocks, scattered,
//       beside `rsync --no-whole-file --checksum-choice=md5 --block-size=4096` (our block size
//       and strong hash), and beside md5sum over the file plus a plain copy of it.
// The file is named like an already compressed file, so it travels plain on both sides.
// RSYNC_BENCH_MIB sets the size (default 1024), RSYNC_BENCH_RUNS the runs (default 5).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "lib/fs/basicfs.h"
#include "quarnexrsync/sender.h"
#include "testing/rsynclab/loopback.h"
#include "utils/md5.h"

namespace {

using namespace larimo;
namespace stdfs = std::filesystem;

void WriteRandom(const std::string& path, size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf(1 << 17);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : buf) v = rng();
    size_t n = std::min(bytes - done, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// The file with one byte changed in 1% of its blocks, picked at random.
void WriteChanged(const std::string& from, const std::string& to, uint64_t seed) {
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
  const uint64_t blocks = stdfs::file_size(from) / 4096;
  std::mt19937_64 rng(seed);
  std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
  for (uint64_t i = 0; i < blocks / 100; ++i) {
    f.seekp(static_cast<std::streamoff>((rng() % blocks) * 4096 + rng() % 4096));
    f.put(static_cast<char>(rng()));
  }
}

// CPU seconds (user and system) of this process or of its waited-for children.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Reset(const std::string& base, const std::string& dest) {
  stdfs::remove(dest);
  stdfs::copy_file(base, dest);
  // An old time, so rsync's quick check does not take the file for unchanged.
  stdfs::last_write_time(dest, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
}

}  // namespace

int Bench() {
  const size_t mib = static_cast<size_t>(bench::EnvInt("RSYNC_BENCH_MIB", 1024));
  const int runs = bench::EnvInt("RSYNC_BENCH_RUNS", 5);
  bench::TempFolder folder("larimo-rsync-bench");
  const std::string& dir = folder.Path();
  for (const char* d : {"src", "ours", "theirs", "copy"}) stdfs::create_directory(dir + "/" + d);
  const std::string src = dir + "/src/random.gz";
  const std::string base = dir + "/src/base.gz";
  std::printf("rsync bench: %zu MiB of random bytes in %s\n", mib, dir.c_str());
  WriteRandom(src, mib * 1024 * 1024, 1);
  WriteChanged(src, base, 2);

  bench::RsyncDaemon daemon(dir, dir + "/theirs");
  rsynclab::LoopbackReceiver receiver({"bench-user", {dir + "/ours"}}, rsynclab::StreamKind::kTcp);
  auto whole = fs::NewBasicFilesystem("/");
  const std::string ours = dir + "/ours/random.gz";
  const std::string theirs = dir + "/theirs/random.gz";
  quarnexrsync::SendStats last;
  auto send = [&] {
    utils::Md5 md5;
    quarnexrsync::SendStats st;
    Status r = quarnexrsync::RsyncClientConn(Context::Background(), receiver, md5, *whole, src,
                                             ours, "copy", nullptr, &st);
    if (!r) bench::Fail("transfer failed: " + r.error().message());
    last = st;
  };

  int status = 0;
  // (a) A new file.
  auto a = bench::Interleave(
      runs,
      [&] {
        stdfs::remove(ours);
        return bench::Seconds(send);
      },
      [&] {
        stdfs::remove(theirs);
        return bench::Seconds([&] {
          if (bench::Run({"rsync", src, daemon.Url()}) != 0) bench::Fail("rsync failed");
        });
      },
      bench::Better::kLower);
  a.Print("(a) new file, " + std::to_string(mib) +
              " MiB (seconds; path: " + (last.delta ? "delta" : "direct copy") + ")",
          "s", "ours", "rsync daemon", 1.0);
  if (!a.Passes(1.0)) status = 2;

  // (b) 1% of the blocks changed.
  auto b = bench::Interleave(
      runs,
      [&] {
        Reset(base, ours);
        return bench::Seconds(send);
      },
      [&] {
        Reset(base, theirs);
        return bench::Seconds([&] {
          if (bench::Run({"rsync", "--no-whole-file", "--checksum-choice=md5", "--block-size=4096",
                          src, daemon.Url()}) != 0) {
            bench::Fail("rsync failed");
          }
        });
      },
      bench::Better::kLower);
  std::printf("(b) path: %s, %llu literal bytes, %llu block copies\n",
              last.delta ? "delta" : (last.upToDate ? "up to date" : "direct copy"),
              static_cast<unsigned long long>(last.literalBytes),
              static_cast<unsigned long long>(last.copies));
  b.Print("(b) 1% of blocks changed (seconds)", "s", "ours", "rsync --no-whole-file", 1.0);
  if (!b.Passes(1.0)) status = 2;

  // CPU time beside wall time: on a busy machine the wall figures follow the CPU each side
  // needs, while on an idle one our sides' hashing runs in parallel.
  bench::Comparison cpu;
  cpu.better = bench::Better::kLower;
  auto c = bench::Interleave(
      runs,
      [&] {
        Reset(base, ours);
        const double before = CpuSeconds(RUSAGE_SELF);
        const double s = bench::Seconds(send);
        cpu.ours.push_back(CpuSeconds(RUSAGE_SELF) - before);
        return s;
      },
      [&] {
        stdfs::remove(dir + "/copy/random.gz");
        const double before = CpuSeconds(RUSAGE_CHILDREN);
        const double s = bench::Seconds([&] {
          bench::Run({"md5sum", src});
          bench::Run({"cp", src, dir + "/copy/random.gz"});
        });
        cpu.ref.push_back(CpuSeconds(RUSAGE_CHILDREN) - before);
        return s;
      },
      bench::Better::kLower);
  c.Print("(b) 1% of blocks changed beside md5sum + cp (seconds; goal: within 1.3x)", "s", "ours",
          "md5sum+cp", 1.0 / 1.3);
  if (!c.Passes(1.0 / 1.3)) status = 2;
  cpu.Print("(b) CPU seconds of the same runs (both sides of ours; md5sum and cp)", "s", "ours",
            "md5sum+cp");

  return status;
}

int main() { return bench::Main("rsync bench", Bench); }
