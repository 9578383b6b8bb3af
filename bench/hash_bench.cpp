// Whole-file fingerprint (HashFile) against md5sum over the same 1 GiB file in the page
// cache, interleaved run by run; prints the medians and our time over md5sum's. Also times
// the sampled fingerprint (FastHashFile) of the same file.
//
//   hash_bench [--size-mib N] [--runs N] [--dir D]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/fingerprint.h"

// POSIX leaves this declaration to the program; posix_spawnp takes it so that md5sum runs with the
// bench's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Gives a plain descriptor the reader interface that HashFile and FastHashFile take. It owns the
// descriptor: the destructor closes it, so whoever passes one in must not close it too.
class FdFile final : public larimo::ReadSeeker {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  // A read cut short by a signal is retried. Zero bytes means the end of the file only if there
  // was room to read into, so an empty buffer gets 0 back and not ErrEOF.
  larimo::Result<size_t> Read(larimo::MutableBytes buf) override {
    ssize_t n;
    do {
      n = ::read(fd_, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return larimo::ErrnoError(errno, "read");
    if (n == 0 && !buf.empty()) return larimo::ErrEOF;
    return static_cast<size_t>(n);
  }
  larimo::Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return larimo::ErrnoError(errno, "seek");
    return static_cast<int64_t>(pos);
  }

 private:
  int fd_;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "hash_bench: %s\n", what.c_str());
  std::exit(1);
}

// Fills the file with xorshift output, one 1 MiB buffer at a time. The content is the same on each
// run, so timings of different runs are over equal bytes.
void WriteFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) Die("create " + path + ": " + std::strerror(errno));
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  // The state must not start at zero: shifts and xors of zero give zero, and the whole file would
  // be zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t done = 0; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, buf.size() * 8));
    // A short write counts as a failure as well, so the file has exactly the asked size or the
    // program ends.
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) Die("write failed");
    done += static_cast<int64_t>(n);
  }
  ::close(fd);
}

std::string OurHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path);
  FdFile f(fd);
  auto h = larimo::utils::HashFile(f);
  if (!h) Die("HashFile: " + h.error().message());
  return *h;
}

std::string OurFastHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("open " + path);
  FdFile f(fd);
  auto h = larimo::utils::FastHashFile(f, 0);
  if (!h) Die("FastHashFile: " + h.error().message());
  return *h;
}

// Runs md5sum on the file and returns its digest.
std::string Md5sum(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child writes its digest into the pipe as its standard output and drops the read end, which
  // only the parent uses.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string arg = path;
  char* argv[] = {const_cast<char*>("md5sum"), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "md5sum", &actions, nullptr, argv, environ) != 0) Die("spawn md5sum");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Reads until end of file, which comes only because the parent has closed its own write end
  // above; with that still open this loop would wait forever. Reading comes before waitpid so that
  // the child can't block on a full pipe.
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("md5sum failed");
  // md5sum prints the digest, spaces and then the file name; the part before the first space is
  // the digest.
  return out.substr(0, out.find(' '));
}

template <typename F>
double Seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts. Five values give v[2], six give the mean of v[2] and v[3]. The
// list must not be empty, which the minimum of runs in main ensures.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int runs = 7;
  std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  // Flags come in pairs of name and value, so a last argument without a partner is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--size-mib")
      sizeMiB = std::atoll(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::atoi(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
    else
      Die("unknown flag " + flag);
  }
  if (runs < 5) runs = 5;
  const int64_t size = sizeMiB * 1024 * 1024;
  // The process id keeps two benches running in the same folder off each other's file.
  const std::string path = dir + "/hash_bench." + std::to_string(::getpid());
  WriteFile(path, size);

  // Warm the page cache and check both agree before timing anything.
  std::string ours = OurHash(path);
  std::string theirs = Md5sum(path);
  if (ours != theirs) Die("digests differ: " + ours + " vs " + theirs);

  std::vector<double> tOurs, tMd5sum, tFast;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first so neither always meets a colder cache or CPU.
    if (i % 2 == 0) {
      // The time covers opening and closing the file too, as the md5sum side includes starting the
      // process and reading its answer.
      tOurs.push_back(Seconds([&] { OurHash(path); }));
      tMd5sum.push_back(Seconds([&] { Md5sum(path); }));
    } else {
      tMd5sum.push_back(Seconds([&] { Md5sum(path); }));
      tOurs.push_back(Seconds([&] { OurHash(path); }));
    }
    tFast.push_back(Seconds([&] { OurFastHash(path); }));
  }
  ::unlink(path.c_str());

  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const double ourMed = Median(tOurs), refMed = Median(tMd5sum), fastMed = Median(tFast);
  std::printf("file: %.0f MiB in the page cache, %d interleaved runs, medians\n", mib, runs);
  std::printf("HashFile      %8.3f s  %8.1f MiB/s\n", ourMed, mib / ourMed);
  std::printf("md5sum        %8.3f s  %8.1f MiB/s\n", refMed, mib / refMed);
  std::printf("FastHashFile  %8.3f ms (17 samples)\n", fastMed * 1000);
  std::printf("ratio HashFile/md5sum: %.3f (below 1.05 passes)\n", ourMed / refMed);
  // Medians of 2.06 s and 2.00 s give 1.03 and exit code 0; 2.20 s and 2.00 s give 1.10 and 2.
  // Code 1 is left to Die, so a caller can tell a slow result from a broken run.
  return ourMed / refMed <= 1.05 ? 0 : 2;
}
