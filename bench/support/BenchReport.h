#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace benchsupport {

// Prints one figure as a line "name: value unit".
void reportFigure(std::string_view name, double value, std::string_view unit);
// Prints one comparison as a line "name: ratio x".
void reportRatio(std::string_view name, double ratio);

// The median of `values` (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

// A Google Benchmark reporter that prints each run as figures (of repeated runs, only the
// median, named "<run>/repeats:N_median"): its time per iteration, and its
// rates (bytes or items per second) when the benchmark sets them. It also keeps each run's
// figures so that the program can compare them with a peer afterwards.
class LineReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;

  // Real time per iteration in nanoseconds of the named run, or 0 when it did not run.
  double nanosecondsPerIteration(const std::string& runName) const;
  // A counter of the named run (for example "bytes_per_second"), or 0.
  double counter(const std::string& runName, const std::string& counterName) const;

 private:
  std::vector<Run> runs_;
};

// Runs the registered benchmarks with `reporter`; returns false when the arguments were wrong.
bool runBenchmarks(int argc, char** argv, LineReporter& reporter);

}  // namespace benchsupport
