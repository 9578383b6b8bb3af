// How our benchmarks compare: ours and a reference run in the same process, interleaved
// run by run (alternating which goes first, so neither always meets a colder cache or a
// warmer CPU), at least kMinRuns runs each; the medians are compared and the spread of each
// side is printed so a noisy figure shows itself.
//
//   bench::Comparison c = bench::Interleave(runs, [&] { return OurRun(); },
//                                           [&] { return PlainRun(); });
//   c.Print("tcp loopback", "MiB/s", bench::Better::kHigher);
//   return c.Passes(0.90) ? 0 : 2;  // ours keeps >= 90% of the reference
//
// Beside it the start-up every comparing bench shares: its settings from the environment, a
// temporary folder removed at the end, the reference programs run as child processes, and a
// server (an rsync daemon, a unison socket server) that lives as long as its object.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace larimo::bench {

inline constexpr int kMinRuns = 5;

// Seconds `fn` takes on the steady clock.
template <typename F>
double Seconds(F&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  // (max - min) / median, in percent.
  double SpreadPercent() const { return median == 0 ? 0 : 100.0 * (max - min) / median; }
};

inline Summary Summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

// Whether a larger figure is better (throughput) or a smaller one (time).
enum class Better { kHigher, kLower };

struct Comparison {
  std::vector<double> ours;
  std::vector<double> ref;
  Better better = Better::kHigher;

  // Ours over the reference, oriented so that 1.0 is parity and above 1.0 is ours ahead.
  double Ratio() const {
    double o = Summarize(ours).median, r = Summarize(ref).median;
    if (o == 0 || r == 0) return 0;
    return better == Better::kHigher ? o / r : r / o;
  }
  bool Passes(double min_ratio) const { return Ratio() >= min_ratio; }

  // Prints both medians with their spread and the ratio; `goal` (when > 0) is printed as the
  // lowest acceptable ratio together with the verdict.
  void Print(const std::string& what, const std::string& unit, const std::string& ours_name,
             const std::string& ref_name, double goal = 0) const {
    auto line = [&](const std::string& name, const std::vector<double>& v) {
      Summary s = Summarize(v);
      // Small figures (seconds) with two decimals: one would hide a tenth of a change.
      const int d = s.median < 10 ? 2 : 1;
      std::printf("  %-22s median %10.*f %s  (min %.*f, max %.*f, spread %.1f%%, %zu runs)\n",
                  name.c_str(), d, s.median, unit.c_str(), d, s.min, d, s.max, s.SpreadPercent(),
                  v.size());
    };
    std::printf("%s\n", what.c_str());
    line(ours_name, ours);
    line(ref_name, ref);
    std::printf("  ratio %s/%s: %.3f", ours_name.c_str(), ref_name.c_str(), Ratio());
    if (goal > 0) std::printf(" (goal >= %.2f: %s)", goal, Passes(goal) ? "pass" : "FAIL");
    std::printf("\n");
    std::fflush(stdout);
  }
};

// Run `run` of an interleaved comparison: `ours` first on even runs, `ref` first on odd ones.
inline void Alternate(int run, const std::function<void()>& ours,
                      const std::function<void()>& ref) {
  if (run % 2 == 0) {
    ours();
    ref();
  } else {
    ref();
    ours();
  }
}

// Runs `ours` and `ref` `runs` times each (at least kMinRuns), interleaved; each call
// returns its figure (e.g. MiB/s, or seconds with Better::kLower).
inline Comparison Interleave(int runs, const std::function<double()>& ours,
                             const std::function<double()>& ref, Better better = Better::kHigher) {
  Comparison c;
  c.better = better;
  runs = std::max(runs, kMinRuns);
  for (int i = 0; i < runs; ++i) {
    Alternate(
        i, [&] { c.ours.push_back(ours()); }, [&] { c.ref.push_back(ref()); });
  }
  return c;
}

// Ends a bench through the destructors of what it started (servers, folders): thrown, and
// caught by Main.
[[noreturn]] inline void Fail(const std::string& why) { throw std::runtime_error(why); }

// Runs `bench` and gives its exit code; a Fail is printed under `name` and gives 1.
inline int Main(const char* name, const std::function<int()>& bench) {
  try {
    return bench();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

// The whole number in environment variable `name`, or `fallback` when it is unset or empty.
inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A new folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Fail("cannot make a temporary folder");
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Starts `args` (found on PATH) with its standard output, and with `quiet` its errors too,
// thrown away; -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs `args` to its end (as Spawn); gives its exit code, -1 when it could not run or died.
inline int Run(const std::vector<std::string>& args, bool quiet = false) {
  const pid_t pid = Spawn(args, quiet);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback port nobody listens on now.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A reference server on a loopback port: started by the constructor, which waits until it
// accepts (these servers say nothing when they are ready), and ended with the object.
class Server {
 public:
  // `args` holds "{port}" where the port goes.
  Server(const std::string& name, std::vector<std::string> args) : port_(FreePort()) {
    for (auto& a : args) {
      if (auto at = a.find("{port}"); at != std::string::npos) {
        a.replace(at, 6, std::to_string(port_));
      }
    }
    pid_ = Spawn(args, true);
    if (pid_ < 0) Fail("cannot start " + name + " (scripts/install-deps bench)");
    for (int i = 0; i < 1000 && !CanConnect(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!CanConnect(port_)) Fail(name + " does not accept connections");
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int Port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Debian's rsync daemon serving `path` as module "bench", writable, its configuration in `dir`.
class RsyncDaemon {
 public:
  RsyncDaemon(const std::string& dir, const std::string& path)
      : server_("the rsync daemon",
                {"rsync", "--daemon", "--no-detach", "--config=" + Conf(dir, path),
                 "--address=127.0.0.1", "--port={port}"}) {}
  // The module's URL, ending in "/".
  std::string Url() const {
    return "rsync://127.0.0.1:" + std::to_string(server_.Port()) + "/bench/";
  }

 private:
  static std::string Conf(const std::string& dir, const std::string& path) {
    const std::string conf = dir + "/rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = " << getuid() << "\ngid = " << getgid()
                        << "\npid file = " << dir << "/rsyncd.pid\n[bench]\npath = " << path
                        << "\nread only = no\n";
    return conf;
  }
  Server server_;
};

}  // namespace larimo::bench
