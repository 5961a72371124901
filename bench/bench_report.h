// The machine-readable summary of a benchmark run: its last stdout line,
//   RDZ_BENCH {"bench":NAME,"rows":[{"case":..,"value":..,"unit":..,"baseline":..,
//                                    "ratio":..,"target":..,"ok":..},...]}
// read by scripts/bench.sh. baseline and ratio are null where a case has no
// baseline measured in the same run; ok is null where it has no numeric target.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace rdz::bench {

inline constexpr double kNone = NAN;

class Report {
 public:
  explicit Report(std::string bench) : bench_(std::move(bench)) {}

  // ok: 1 met, 0 missed, -1 no numeric target.
  void Add(const std::string &name, double value, const std::string &unit, double baseline = kNone,
           const std::string &target = "", int ok = -1) {
    rows_.push_back(Row{name, value, unit, baseline, target, ok, kNone});
  }
  // A figure with an upper bound as its target (and a baseline beside it, if any).
  void AddAtMost(const std::string &name, double value, const std::string &unit, double limit,
                 const std::string &target, double baseline = kNone) {
    Add(name, value, unit, baseline, target, std::isfinite(value) ? (value <= limit ? 1 : 0) : 0);
  }
  // A figure whose ratio to its baseline has a bound as its target. `ratio` is
  // the ratio judged and shown where it is not value / baseline (the median of
  // paired trials, say).
  enum class Bound { kAtLeast, kAtMost };
  void AddRatio(const std::string &name, double value, const std::string &unit, double baseline, Bound bound,
                double limit, double ratio = kNone) {
    const double r = std::isfinite(ratio) ? ratio : RatioOf(value, baseline);
    char target[48];
    std::snprintf(target, sizeof target, "ratio %s %g", bound == Bound::kAtLeast ? ">=" : "<=", limit);
    const int ok = std::isfinite(r) ? ((bound == Bound::kAtLeast ? r >= limit : r <= limit) ? 1 : 0) : 0;
    rows_.push_back(Row{name, value, unit, baseline, target, ok, r});
  }

  void Print() const {
    std::string out = "RDZ_BENCH {\"bench\":" + Quote(bench_) + ",\"rows\":[";
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row &r = rows_[i];
      const double ratio = std::isfinite(r.ratio) ? r.ratio : RatioOf(r.value, r.baseline);
      if (i) out += ',';
      out += "{\"case\":" + Quote(r.name) + ",\"value\":" + Number(r.value) + ",\"unit\":" + Quote(r.unit) +
             ",\"baseline\":" + Number(r.baseline) + ",\"ratio\":" + Number(ratio) +
             ",\"target\":" + (r.target.empty() ? std::string("null") : Quote(r.target)) +
             ",\"ok\":" + (r.ok < 0 ? "null" : r.ok ? "true" : "false") + "}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string name;
    double value;
    std::string unit;
    double baseline;
    std::string target;
    int ok;
    double ratio;  // kNone: value / baseline
  };

  static double RatioOf(double value, double baseline) {
    return std::isfinite(baseline) && baseline != 0 ? value / baseline : kNone;
  }

  static std::string Quote(const std::string &s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) q += c;
    }
    return q + "\"";
  }
  static std::string Number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
  }

  std::string bench_;
  std::vector<Row> rows_;
};

}  // namespace rdz::bench
