// Staging a 1 GiB file with stageContentsForUpload against "cp --reflink=auto" of the same file
// into the same folder, in the same run, in turns; the medians are compared. Each copy starts
// with the source in the page cache and nothing dirty (sync, untimed), and is removed afterwards.
// Goals: at most 1.1 times cp's time, and the peak resident memory of this process grows by less
// than 8 MB while staging.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/ResidentMemory.h"
#include "bench/support/RunTool.h"
#include "macos/VessamoorProvider/internal/AppGroup.h"
#include "macos/VessamoorProvider/internal/UploadStaging.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFileSize = std::int64_t{1} << 30;
using vessamoor::kAppGroupIdentifier;

// A temporary app group root with a 1 GiB source file; removed at the end of the program.
struct Setup {
  Setup() {
    ::setenv("APP_GROUP_CONTAINERS_DIR", (folder / "containers").c_str(), 1);
    staging = folder / "containers" / kAppGroupIdentifier / "staged-uploads";
    source = folder / "source.bin";
    std::vector<char> block(1 << 20);
    std::ofstream out(source, std::ios::binary);
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
      // Blocks differ, so that no layer can share or skip them.
      for (std::size_t n = 0; n < block.size(); n += 4096) {
        block[n] = static_cast<char>(written >> 20);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write the source");
    // The staging folder exists before the first timed copy, as it does after the first upload.
    fs::create_directories(staging);
    ::sync();
  }
  testsupport::TempDir root;  // removed with all in it at the end of the program
  fs::path folder = root.path();
  fs::path staging;
  fs::path source;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// The previous copy goes, and nothing dirty is left to be written back during the next one.
void clean(const fs::path& previous) {
  if (!previous.empty()) fs::remove(previous);
  ::sync();
}

using Clock = std::chrono::steady_clock;

double nanosecondsOf(Clock::duration elapsed) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// Each iteration is one pair, staged and cp'd in turns that swap their order, so that a busy
// machine weighs on both alike; the iteration's time is the staging's.
void BM_StageVersusCp(benchmark::State& state) {
  const auto& s = setup();
  std::vector<double> staging;
  std::vector<double> copying;
  int pair = 0;
  for (auto _ : state) {
    const auto stage = [&] {
      const auto start = Clock::now();
      auto staged = vessamoor::stageContentsForUpload(s.source);
      const auto elapsed = Clock::now() - start;
      if (auto* error = std::get_if<platform::Error>(&staged)) {
        throw std::runtime_error(error->localizedDescription());
      }
      staging.push_back(nanosecondsOf(elapsed));
      clean(std::get<fs::path>(staged));
    };
    const auto copy = [&] {
      const auto target = s.staging / ("cp-" + std::to_string(pair));
      const auto start = Clock::now();
      benchsupport::runTool({"cp", "--reflink=auto", s.source.string(), target.string()});
      copying.push_back(nanosecondsOf(Clock::now() - start));
      clean(target);
    };
    if (pair++ % 2 == 0) {
      stage();
      copy();
    } else {
      copy();
      stage();
    }
    state.SetIterationTime(staging.back() / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["stage_median_ns"] = benchsupport::median(staging);
  state.counters["cp_median_ns"] = benchsupport::median(copying);
}
BENCHMARK(BM_StageVersusCp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// The peak resident memory added by one staging, in MB (after the peak is reset).
double stagingMemoryGrowthMegabytes() {
  const auto& s = setup();
  benchsupport::resetPeakResidentSize();
  const std::int64_t before = benchsupport::residentBytes();
  auto staged = vessamoor::stageContentsForUpload(s.source);
  const std::int64_t peak = benchsupport::peakResidentBytes();
  if (auto* copy = std::get_if<fs::path>(&staged)) fs::remove(*copy);
  return static_cast<double>(peak - before) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const std::string run = "BM_StageVersusCp/iterations:15/manual_time";
  const double stage = reporter.counter(run, "stage_median_ns");
  const double cp = reporter.counter(run, "cp_median_ns");
  if (stage > 0 && cp > 0) {
    benchsupport::reportRatio("stage 1 GiB vs cp --reflink=auto (goal <= 1.1)", stage / cp);
  }
  benchsupport::reportFigure("stage 1 GiB peak resident memory growth (goal < 8 MB)",
                             stagingMemoryGrowthMegabytes(), "MB");
  return 0;
}
