// Staging a 1 GiB file with stageContentsForUpload against "cp --reflink=auto" of the same file
// into the same folder, in the same run. Each copy starts with the source in the page cache and
// nothing dirty (sync, untimed), and is removed afterwards. Goals: at most 1.1 times cp's time,
// and the peak resident memory of this process grows by less than 8 MB while staging.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/BenchReport.h"
#include "macos/VessamoorProvider/UploadStaging.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr const char* kAppGroup = "T4KQ8W2NXE.group.io.vessamoor.desktop";

// A temporary app group root with a 1 GiB source file; removed at the end of the program.
struct Setup {
  Setup() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vessamoor-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    ::setenv("APP_GROUP_CONTAINERS_DIR", (folder / "containers").c_str(), 1);
    staging = folder / "containers" / kAppGroup / "staged-uploads";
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
  ~Setup() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  fs::path folder;
  fs::path staging;
  fs::path source;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void runProcess(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
}

// Untimed: the previous copy goes, and nothing dirty is left to be written back meanwhile.
void clean(benchmark::State& state, const fs::path& previous) {
  state.PauseTiming();
  if (!previous.empty()) fs::remove(previous);
  ::sync();
  state.ResumeTiming();
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKilobytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void BM_StageContentsForUpload(benchmark::State& state) {
  const auto& s = setup();
  fs::path copy;
  for (auto _ : state) {
    clean(state, copy);
    auto staged = vessamoor::stageContentsForUpload(s.source);
    if (auto* error = std::get_if<platform::Error>(&staged)) {
      state.SkipWithError(error->localizedDescription().c_str());
      return;
    }
    copy = std::get<fs::path>(staged);
  }
  if (!copy.empty()) fs::remove(copy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_StageContentsForUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CpReflinkAuto(benchmark::State& state) {
  const auto& s = setup();
  fs::path copy;
  int count = 0;
  for (auto _ : state) {
    clean(state, copy);
    copy = s.staging / ("cp-" + std::to_string(count++));
    runProcess({"cp", "--reflink=auto", s.source.string(), copy.string()});
  }
  if (!copy.empty()) fs::remove(copy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_CpReflinkAuto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The peak resident memory added by one staging, in MB (after the peak is reset).
double stagingMemoryGrowthMegabytes() {
  const auto& s = setup();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
  const long before = statusKilobytes("VmRSS");
  auto staged = vessamoor::stageContentsForUpload(s.source);
  const long peak = statusKilobytes("VmHWM");
  if (auto* copy = std::get_if<fs::path>(&staged)) fs::remove(*copy);
  return static_cast<double>(peak - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double stage =
      reporter.nanosecondsPerIteration("BM_StageContentsForUpload/iterations:5/real_time");
  const double cp = reporter.nanosecondsPerIteration("BM_CpReflinkAuto/iterations:5/real_time");
  if (stage > 0 && cp > 0) {
    benchsupport::reportRatio("stage 1 GiB vs cp --reflink=auto (goal <= 1.1)", stage / cp);
  }
  benchsupport::reportFigure("stage 1 GiB peak resident memory growth (goal < 8 MB)",
                             stagingMemoryGrowthMegabytes(), "MB");
  return 0;
}
