// SPDX-License-Identifier: Apache-2.0
// The main of every benchmark program: Google Benchmark's console output,
// followed by a table that sets each of our cases beside its peer.
//
// Cases are named "<case>/ours" and "<case>/<peer>" (openssl, plain_read ...).
// With repetitions the median is compared, else the single run. The table
// gives both directions: "time" is ours/peer (lower is better for us, the form
// of a cost floor), "speed" is peer/ours (1.00x or more means we are at least
// as fast).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double ns =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Timing& timing = timings_[run.run_name.str()];
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") timing.median = ns;
      } else {
        timing.samples.push_back(ns);
      }
      timing.family = run.family_index;
      if (std::find(order_.begin(), order_.end(), run.run_name.str()) == order_.end()) {
        order_.push_back(run.run_name.str());
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Repetitions may come interleaved; the table follows registration order.
    std::stable_sort(order_.begin(), order_.end(), [this](const std::string& a, const std::string& b) {
      return timings_[a].family < timings_[b].family;
    });
    std::vector<std::string> lines;
    for (const std::string& name : order_) {
      const std::string suffix = "/ours";
      if (name.size() <= suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const std::string group = name.substr(0, name.size() - suffix.size());
      const double ours = median_of(timings_[name]);
      for (const std::string& other : order_) {
        if (other == name || other.rfind(group + "/", 0) != 0) continue;
        const std::string peer = other.substr(group.size() + 1);
        if (peer.find('/') != std::string::npos) continue;
        const double theirs = median_of(timings_[other]);
        if (ours <= 0 || theirs <= 0) continue;
        char line[256];
        std::snprintf(line, sizeof line, "%-32s %12.1f %-12s %12.1f %8.2fx %8.2fx", group.c_str(),
                      ours, peer.c_str(), theirs, ours / theirs, theirs / ours);
        lines.emplace_back(line);
      }
    }
    if (lines.empty()) return;
    char header[256];
    std::snprintf(header, sizeof header, "%-32s %12s %-12s %12s %9s %9s", "case", "ours ns",
                  "peer", "peer ns", "time", "speed");
    std::ostream& out = GetOutputStream();
    out << "\n" << header << "\n";
    for (const std::string& line : lines) out << line << "\n";
    out.flush();
  }

 private:
  struct Timing {
    double median = -1;
    std::vector<double> samples;
    std::int64_t family = 0;
  };

  static double median_of(Timing& timing) {
    if (timing.median >= 0) return timing.median;
    if (timing.samples.empty()) return -1;
    std::vector<double> s = timing.samples;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }

  std::map<std::string, Timing> timings_;
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colour only on a terminal, so logs and the README table stay plain text.
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
