// Opening a 1 GiB file that is not on disk: fetchContents through the extension object, from the
// call until its completion (the host app's answer over the socket, the download by the shared
// URL session, the rename into the temporary directory), against the curl command line tool
// fetching the same URL into the same folder, medians of five runs each. An in-process host app
// answers at once; the server sends a sparse file with sendfile. Goals: at most 1.1 times curl's
// time, and resident memory growing by less than 32 MB during the fetch (the contents never pass
// through memory).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/support/BenchReport.h"
#include "bench/support/Downloads.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/log/Logger.h"
#include "platform/tmpdir/TemporaryDirectory.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

constexpr off_t kBodyBytes = off_t{1} << 30;
constexpr int kRuns = 5;

// Drops every log line: the fetch logs a few, which would only clutter the figures.
class NoLogSink final : public platform::LogSink {
 public:
  void write(const platform::LogEntry&) override {}
};

// The folder of the run: TMPDIR points at it, so that both downloads land in it, and the app
// group root is in it.
struct Setup {
  Setup() {
    std::string pattern = (platform::temporaryDirectory() / "content-fetch-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    ::setenv("TMPDIR", folder.c_str(), 1);
    ::setenv("APP_GROUP_CONTAINERS_DIR", (folder / "containers").c_str(), 1);
    const fs::path blob = folder / "source.blob";
    testsupport::makeSparseFile(blob, static_cast<std::uintmax_t>(kBodyBytes));
    server = benchsupport::serveFile(blob);
    url = server->baseUrl() + "/blob";
    // The host app answers every request with the contents of item "blob" at the server's URL.
    host = std::make_unique<testsupport::FakeHostApp>(
        testsupport::hostSocketPath(folder / "containers"));
    host->answerWith([url = url](const std::string& request) {
      return std::vector<std::string>{testsupport::resultReply(
          testsupport::jsonIdOf(request).value_or(""),
          R"({"item":{"identifier":"blob","filename":"blob.bin","size":)" +
              std::to_string(kBodyBytes) + R"(},"downloadUrl":")" + url + "\"}")};
    });
    platform::setLogSink(std::make_shared<NoLogSink>());
    extension = std::make_unique<vessamoor::FileProviderExtension>(
        fp::Domain{"io.vessamoor.desktop.library", "Vessamoor"});
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::unique_ptr<testsupport::HttpServer> server;
  std::string url;
  std::unique_ptr<testsupport::FakeHostApp> host;
  std::unique_ptr<vessamoor::FileProviderExtension> extension;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_ExtensionFetchContents(benchmark::State& state) {
  auto& s = setup();
  benchsupport::timeDownloads(state, kBodyBytes, [&](std::string& failure) {
    std::promise<std::optional<fs::path>> fetched;
    auto file = fetched.get_future();
    (void)s.extension->fetchContents(
        "blob", std::nullopt, fp::Request{},
        [&](std::optional<fs::path> url, std::shared_ptr<const fp::Item>,
            std::optional<platform::Error> error) {
          if (error) failure = error->domain() + " " + std::to_string(error->code());
          fetched.set_value(std::move(url));
        });
    return file.get();
  });
}
BENCHMARK(BM_ExtensionFetchContents)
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
  const double fetch = reporter.nanosecondsPerIteration("BM_ExtensionFetchContents" + suffix);
  const double curl = reporter.nanosecondsPerIteration("BM_CurlToolDownload" + suffix);
  if (fetch > 0 && curl > 0) {
    benchsupport::reportRatio("fetchContents of 1 GiB vs curl (goal <= 1.1)", fetch / curl);
  }
  if (fetch > 0) {
    benchsupport::reportFigure(
        "resident memory growth during fetchContents (goal < 32 MB)",
        reporter.counter("BM_ExtensionFetchContents" + suffix, "rss_growth_mb"), "MB");
  }
  return 0;
}
