// Per-frame timing shared by the view benchmarks: the calling thread's CPU
// time (its tails are our own work, wall-time tails mostly the scheduler) and
// percentiles of the samples.
#pragma once

#include <time.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace kolu::bench {

inline double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// p in [0, 1]; 1 gives the largest sample, no samples give 0.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

// A "Vm..." field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long ProcessStatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}

}  // namespace kolu::bench
