// Small measurements the benchmarks share: percentiles, this process's
// /proc/self/status fields and its CPU time.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace rdz::bench {

// The p-th quantile (0..1) by nearest rank; `empty` when there are no values.
inline double Percentile(std::vector<double> v, double p, double empty) {
  if (v.empty()) return empty;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// A numeric field of /proc/self/status ("VmRSS:", "Threads:"), or -1.
inline long StatusField(const char *name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  }
  return -1;
}

// User plus system CPU seconds of this process.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace rdz::bench
