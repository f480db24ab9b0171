/*
 * Builds a comparison of a download under test with the curl tool, both fetching the same body
 * from a local server. DownloadGround makes a temporary folder, points TMPDIR at it, writes a
 * sparse blob there and serves it through serveFile. The download benchmark uses timeDownloads,
 * the peer is registered through registerCurlToolDownload, and both are shaped by downloadRuns.
 * reportVersusCurl then finds their medians by rebuilding the names Google Benchmark gives runs
 * with those settings, so downloadRuns and that suffix must change together.
 */
#include "bench/support/Downloads.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bench/support/ResidentMemory.h"
#include "bench/support/RunTool.h"

namespace benchsupport {
namespace {

// Used both for the repetitions in downloadRuns and for the "repeats:" part of the names
// reportVersusCurl looks up.
constexpr int kRuns = 5;

// Times the curl tool downloading `url` (a body of `bytes`) to `output`, once per iteration; the
// file is checked and removed outside the timing.
void timeCurlToolDownloads(benchmark::State& state, const std::string& url,
                           const std::filesystem::path& output, off_t bytes) {
  for (auto _ : state) {
    try {
      runTool({"curl", "-sS", "-o", output.string(), url});
    } catch (const std::exception& e) {
      // The curl hint is appended to the thrown message, and break ends the iterations after the
      // first failure.
      state.SkipWithError((std::string(e.what()) + " (is the curl package installed?)").c_str());
      break;
    }
    state.PauseTiming();
    if (std::filesystem::file_size(output) != static_cast<std::uintmax_t>(bytes)) {
      state.SkipWithError("curl wrote a short file");
    }
    std::filesystem::remove(output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace

std::unique_ptr<testsupport::HttpServer> serveFile(std::filesystem::path file) {
  // The size is read once, when the server is made, and is announced for every request.
  const auto bytes = static_cast<std::size_t>(std::filesystem::file_size(file));
  return std::make_unique<testsupport::HttpServer>(
      [file = std::move(file), bytes](const testsupport::HttpServer::Request&,
                                      testsupport::HttpServer::Exchange& exchange) {
        // The file is sent only when the head went out.
        if (exchange.sendHead(200, {{"Content-Type", "application/octet-stream"}}, bytes)) {
          exchange.sendFile(file);
        }
      });
}

void timeDownloads(benchmark::State& state, off_t bytes, const Download& download) {
  double growth = 0;
  for (auto _ : state) {
    std::string failure;
    const bool peakReset = resetPeakResidentSize();
    const std::int64_t before = residentBytes();
    const auto file = download(failure);
    const std::int64_t peak = peakResidentBytes();
    state.PauseTiming();
    if (!file || std::filesystem::file_size(*file) != static_cast<std::uintmax_t>(bytes)) {
      state.SkipWithError(("the download failed: " + failure).c_str());
    }
    // Growth is in MiB and only the last iteration's value is kept; an iteration whose peak reset
    // failed leaves the previous value, or 0 if there is none.
    if (peakReset) growth = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    if (file) std::filesystem::remove(*file);
    state.ResumeTiming();
  }
  state.counters["rss_growth_mb"] = growth;
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Members are set up in declaration order, so folder_ exists before tmpdir_ reads its path,
// whatever order the initializer list shows.
DownloadGround::DownloadGround(off_t bytes)
    : tmpdir_("TMPDIR", folder_.path().string()), bytes_(bytes) {
  const std::filesystem::path blob = folder_.path() / "source.blob";
  testsupport::makeSparseFile(blob, static_cast<std::uintmax_t>(bytes));
  server_ = serveFile(blob);
  // The "/blob" path is only for show, since the handler ignores the request.
  url_ = server_->baseUrl() + "/blob";
}

void downloadRuns(benchmark::internal::Benchmark* run) {
  // Each of the five repetitions is a single download. Real time is used so that the measure is
  // wall time; this process's CPU time would leave out curl's child process and the waiting.
  run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRuns);
}

void registerCurlToolDownload(std::function<const DownloadGround&()> ground) {
  // ground is called only inside the benchmark body, so the ground is made when a run first needs
  // it.
  benchmark::RegisterBenchmark("BM_CurlToolDownload", [ground = std::move(ground)](
                                                          benchmark::State& state) {
    const DownloadGround& g = ground();
    timeCurlToolDownloads(state, g.url(), g.folder() / "curl.out", g.bytes());
  })->Apply(downloadRuns);
}

void reportVersusCurl(const LineReporter& reporter, const std::string& name,
                      std::string_view ratioLine, std::string_view growthLine) {
  // With kRuns at 5, "BM_UrlSessionDownload" becomes
  // "BM_UrlSessionDownload/iterations:1/repeats:5/real_time_median".
  const std::string suffix = "/iterations:1/repeats:" + std::to_string(kRuns) + "/real_time_median";
  const double download = reporter.nanosecondsPerIteration(name + suffix);
  const double curl = reporter.nanosecondsPerIteration("BM_CurlToolDownload" + suffix);
  // A value of 0 means the run was missing or failed, so the ratio is printed only when both ran.
  if (download > 0 && curl > 0) reportRatio(ratioLine, download / curl);
  if (download > 0) {
    reportFigure(growthLine, reporter.counter(name + suffix, "rss_growth_mb"), "MB");
  }
}

}  // namespace benchsupport
