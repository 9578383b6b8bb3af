// How our benchmarks compare: ours and a reference run in the same process, interleaved
// run by run (alternating which goes first, so neither always meets a colder cache or a
// warmer CPU), at least kMinRuns runs each; the medians are compared and the spread of each
// side is printed so a noisy figure shows itself.
//
//   bench::Comparison c = bench::Interleave(runs, [&] { return OurRun(); },
//                                           [&] { return PlainRun(); });
//   c.Print("tcp loopback", "MiB/s", bench::Better::kHigher);
//   return c.Passes(0.90) ? 0 : 2;  // ours keeps >= 90% of the reference
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
      std::printf("  %-22s median %10.1f %s  (min %.1f, max %.1f, spread %.1f%%, %zu runs)\n",
                  name.c_str(), s.median, unit.c_str(), s.min, s.max, s.SpreadPercent(), v.size());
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

// Runs `ours` and `ref` `runs` times each (at least kMinRuns), interleaved; each call
// returns its figure (e.g. MiB/s, or seconds with Better::kLower).
inline Comparison Interleave(int runs, const std::function<double()>& ours,
                             const std::function<double()>& ref, Better better = Better::kHigher) {
  Comparison c;
  c.better = better;
  runs = std::max(runs, kMinRuns);
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      c.ours.push_back(ours());
      c.ref.push_back(ref());
    } else {
      c.ref.push_back(ref());
      c.ours.push_back(ours());
    }
  }
  return c;
}

}  // namespace larimo::bench
