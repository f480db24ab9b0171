// A 1 GiB download from 127.0.0.1 into the temporary directory: the URL session against the curl
// command line tool fetching the same URL into the same folder, medians of five runs each. The
// server sends from a sparse file with sendfile, so that it is never the slower end. Goals: no
// more than 10% slower than curl, and resident memory growing by less than 32 MB during the
// session's download (the body goes to the file, never into memory).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/support/BenchReport.h"
#include "bench/support/Downloads.h"
#include "platform/tmpdir/TemporaryDirectory.h"
#include "platform/urlsession/UrlSession.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr off_t kBodyBytes = off_t{1} << 30;
constexpr int kRuns = 5;

// The folder of the run: TMPDIR points at it, so that both downloads land in it.
struct Setup {
  Setup() {
    std::string pattern = (platform::temporaryDirectory() / "urlsession-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    ::setenv("TMPDIR", folder.c_str(), 1);
    const fs::path blob = folder / "source.blob";
    testsupport::makeSparseFile(blob, static_cast<std::uintmax_t>(kBodyBytes));
    server = benchsupport::serveFile(blob);
    url = server->baseUrl() + "/blob";
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::unique_ptr<testsupport::HttpServer> server;
  std::string url;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_UrlSessionDownload(benchmark::State& state) {
  auto& s = setup();
  const auto url = platform::Url::parse(s.url);
  const fs::path kept = s.folder / "session.out";
  benchsupport::timeDownloads(state, kBodyBytes, [&](std::string& failure) {
    std::promise<std::optional<fs::path>> downloaded;
    auto file = downloaded.get_future();
    auto task = platform::UrlSession::shared().downloadTask(
        *url, [&](std::optional<fs::path> location, std::optional<platform::UrlResponse>,
                  std::optional<platform::Error> error) {
          // A rename, as the content fetch keeps its file; the removal is outside the timing.
          if (location) fs::rename(*location, kept);
          if (error) failure = error->localizedDescription();
          downloaded.set_value(location ? std::optional(kept) : std::nullopt);
        });
    task.resume();
    return file.get();
  });
}
BENCHMARK(BM_UrlSessionDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRuns);

void BM_CurlToolDownload(benchmark::State& state) {
  auto& s = setup();
  benchsupport::timeCurlToolDownloads(state, s.url, s.folder / "curl.out", kBodyBytes);
}
BENCHMARK(BM_CurlToolDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRuns);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const std::string suffix = "/iterations:1/repeats:" + std::to_string(kRuns) + "/real_time_median";
  const double session = reporter.nanosecondsPerIteration("BM_UrlSessionDownload" + suffix);
  const double curl = reporter.nanosecondsPerIteration("BM_CurlToolDownload" + suffix);
  if (session > 0 && curl > 0) {
    benchsupport::reportRatio("download 1 GiB vs curl (goal <= 1.1)", session / curl);
  }
  const double growth = reporter.counter("BM_UrlSessionDownload" + suffix, "rss_growth_mb");
  if (session > 0) {
    benchsupport::reportFigure("resident memory growth during the download (goal < 32 MB)", growth,
                               "MB");
  }
  return 0;
}
