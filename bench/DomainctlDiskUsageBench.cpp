// "vessamoor-domainctl disk-usage" against "du -s -B1" over the same tree of 200,000 files in
// 20,000 folders, both run as processes, warm cache. Goal: no slower than du.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/RunTool.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kTopFolders = 200;
constexpr int kSubfoldersEach = 99;  // 200 × (1 + 99) = 20,000 folders
constexpr int kFilesPerFolder = 10;  // 200,000 files

void touch(const std::string& path, bool withContents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  if (withContents && ::write(fd, "some contents\n", 14) != 14) throw std::runtime_error(path);
  ::close(fd);
}

void fillFolder(const std::string& folder, int& counter) {
  if (::mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + folder);
  for (int f = 0; f < kFilesPerFolder; ++f) {
    // One file in ten has contents, so that allocated blocks are summed, not only counted.
    touch(folder + "/file-" + std::to_string(f) + ".txt", counter++ % 10 == 0);
  }
}

// A registered domain whose root folder holds the tree; removed at the end of the program.
struct Tree {
  Tree() {
    ::setenv("FILE_PROVIDER_STATE_DIR", state.c_str(), 1);
    benchsupport::runTool({VESSAMOOR_DOMAINCTL, "add-domain"});
    root = (state / "CloudStorage/Vessamoor").string();
    int counter = 0;
    for (int t = 0; t < kTopFolders; ++t) {
      const std::string top = root + "/top-" + std::to_string(t);
      fillFolder(top, counter);
      for (int s = 0; s < kSubfoldersEach; ++s)
        fillFolder(top + "/sub-" + std::to_string(s), counter);
    }
    // Warm the cache for both.
    benchsupport::runTool({VESSAMOOR_DOMAINCTL, "disk-usage"});
    benchsupport::runTool({"du", "-s", "-B1", root});
  }
  testsupport::TempDir folder;  // removed with all in it at the end of the program
  std::filesystem::path state = folder.path();
  std::string root;
};

Tree& tree() {
  static Tree instance;
  return instance;
}

void BM_DomainctlDiskUsage(benchmark::State& state) {
  const auto& t = tree();
  (void)t;
  for (auto _ : state)
    benchmark::DoNotOptimize(benchsupport::runTool({VESSAMOOR_DOMAINCTL, "disk-usage"}));
}
BENCHMARK(BM_DomainctlDiskUsage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_DuSummary(benchmark::State& state) {
  const auto& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(benchsupport::runTool({"du", "-s", "-B1", t.root}));
}
BENCHMARK(BM_DuSummary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double tool =
      reporter.nanosecondsPerIteration("BM_DomainctlDiskUsage/iterations:10/real_time");
  const double du = reporter.nanosecondsPerIteration("BM_DuSummary/iterations:10/real_time");
  if (tool > 0 && du > 0) benchsupport::reportRatio("domainctl disk-usage vs du -s -B1", tool / du);
  return 0;
}
