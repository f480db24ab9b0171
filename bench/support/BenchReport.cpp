/*
 * Prints benchmark results as lines of the form "name: value unit" and keeps the runs so that a
 * program can compare them afterwards. runBenchmarks initializes Google Benchmark, checks the
 * arguments and runs every registered benchmark through a LineReporter. For each run it gets, that
 * reporter skips aggregates other than the median, prints failed runs without keeping them, and
 * prints and stores the rest. Only after runBenchmarks returns can nanosecondsPerIteration and
 * counter find anything; each looks a run up by its full benchmark name and gives 0 when no kept
 * run matches.
 */
#include "bench/support/BenchReport.h"

#include <algorithm>
#include <cstdio>

namespace benchsupport {

// A string_view need not end in a nul, so "%.*s" prints exactly its size. The flush keeps these
// lines in order with other output even when stdout is a pipe.
void reportFigure(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s: %.6g %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

void reportRatio(std::string_view name, double ratio) {
  std::printf("%.*s: %.3f x\n", static_cast<int>(name.size()), name.data(), ratio);
  std::fflush(stdout);
}

// Sorts its own copy of the values and takes index size/2: {4, 1, 3, 2} sorts to {1, 2, 3, 4}, and
// index 2 gives 3, the upper middle.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returning true lets the runs go ahead; the context is not printed.
bool LineReporter::ReportContext(const Context&) {
  return true;
}

void LineReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    // Of repeated runs, the median alone: it is the figure that a busy machine moves least.
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
    // A failed run is not stored, so later lookups of its name give 0.
    if (run.error_occurred) {
      std::printf("%s: failed (%s)\n", run.benchmark_name().c_str(), run.error_message.c_str());
      continue;
    }
    runs_.push_back(run);
    // The adjusted real time is in the run's own unit. For example, 1.5 in kMillisecond becomes
    // 1,500,000 ns. Any unit not listed is scaled as seconds.
    const double ns =
        run.GetAdjustedRealTime() * (run.time_unit == benchmark::kNanosecond    ? 1.0
                                     : run.time_unit == benchmark::kMicrosecond ? 1e3
                                     : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                                : 1e9);
    reportFigure(run.benchmark_name() + " time", ns, "ns");
    for (const auto& [name, c] : run.counters) {
      // Bytes per second are divided by 1e6, so the figure is in decimal MB/s.
      if (name == "bytes_per_second") {
        reportFigure(run.benchmark_name() + " rate", c.value / 1e6, "MB/s");
      } else if (name == "items_per_second") {
        reportFigure(run.benchmark_name() + " rate", c.value, "items/s");
      } else {
        reportFigure(run.benchmark_name() + " " + name, c.value, "");
      }
    }
  }
}

// Returns the first kept run whose full name matches, suffixes such as
// "/iterations:1/repeats:5/real_time_median" included.
double LineReporter::nanosecondsPerIteration(const std::string& runName) const {
  for (const auto& run : runs_) {
    if (run.benchmark_name() == runName) {
      const double scale = run.time_unit == benchmark::kNanosecond    ? 1.0
                           : run.time_unit == benchmark::kMicrosecond ? 1e3
                           : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                      : 1e9;
      return run.GetAdjustedRealTime() * scale;
    }
  }
  return 0;
}

// A run of that name without the counter does not end the search; later runs of the same name are
// tried.
double LineReporter::counter(const std::string& runName, const std::string& counterName) const {
  for (const auto& run : runs_) {
    if (run.benchmark_name() != runName) continue;
    auto it = run.counters.find(counterName);
    if (it != run.counters.end()) return it->second.value;
  }
  return 0;
}

bool runBenchmarks(int argc, char** argv, LineReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  // Stray arguments stop the program before any benchmark runs, and main then returns 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace benchsupport
