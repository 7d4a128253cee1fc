// Runs the registered benchmarks, keeps their results by name, and prints
// speed goals that compare two results of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace velbrook::bench {

struct Measured {
  double real_ns = 0;         // real time per iteration, in nanoseconds
  double bytes_per_second = 0;
  double items_per_second = 0;
  std::map<std::string, double> counters;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // No colour: its trailing reset code would lead the next line printed,
  // and a goal line must begin with "goal".
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      Measured m;
      m.real_ns = r.GetAdjustedRealTime() *
                  (r.time_unit == benchmark::kNanosecond    ? 1.0
                   : r.time_unit == benchmark::kMicrosecond ? 1e3
                   : r.time_unit == benchmark::kMillisecond ? 1e6
                                                            : 1e9);
      for (const auto& [k, c] : r.counters) {
        m.counters[k] = c.value;
        if (k == "bytes_per_second") m.bytes_per_second = c.value;
        if (k == "items_per_second") m.items_per_second = c.value;
      }
      results[r.benchmark_name()] = m;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Measured> results;
};

// Runs every registered benchmark; the results are keyed by benchmark name.
inline std::map<std::string, Measured> run_all(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The console reporter ends its last row with a colour reset after the
  // line break; end that line so that each goal line starts with "goal".
  std::cout << "\n" << std::flush;
  return reporter.results;
}

// Prints "goal NAME MEASURED OP TARGET met|missed". op is ">=" or "<=".
inline bool goal(const char* name, double measured, const char* op, double target) {
  bool met = std::string(op) == ">=" ? measured >= target : measured <= target;
  std::cout << std::flush;
  std::printf("goal %s %.3f %s %.2f %s\n", name, measured, op, target, met ? "met" : "missed");
  std::fflush(stdout);
  return met;
}

}  // namespace velbrook::bench
