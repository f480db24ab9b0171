// A 1 GiB download from 127.0.0.1 into the temporary directory: the URL session against the curl
// command line tool fetching the same URL into the same folder, medians of five runs each. The
// server sends from a sparse file with sendfile, so that it is never the slower end. Goals: no
// more than 10% slower than curl, and resident memory growing by less than 32 MB during the
// session's download (the body goes to the file, never into memory).
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "bench/support/BenchReport.h"
#include "bench/support/Downloads.h"
#include "platform/urlsession/UrlSession.h"

namespace {

namespace fs = std::filesystem;

constexpr off_t kBodyBytes = off_t{1} << 30;

const benchsupport::DownloadGround& ground() {
  static const benchsupport::DownloadGround instance(kBodyBytes);
  return instance;
}

void BM_UrlSessionDownload(benchmark::State& state) {
  const auto& g = ground();
  const auto url = platform::Url::parse(g.url());
  const fs::path kept = g.folder() / "session.out";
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
BENCHMARK(BM_UrlSessionDownload)->Apply(benchsupport::downloadRuns);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::registerCurlToolDownload(ground);
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  benchsupport::reportVersusCurl(reporter, "BM_UrlSessionDownload",
                                 "download 1 GiB vs curl (goal <= 1.1)",
                                 "resident memory growth during the download (goal < 32 MB)");
  return 0;
}
