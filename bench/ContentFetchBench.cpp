// Opening a 1 GiB file that is not on disk: fetchContents through the extension object, from the
// call until its completion (the host app's answer over the socket, the download by the shared
// URL session, the rename into the temporary directory), against the curl command line tool
// fetching the same URL into the same folder, medians of five runs each. An in-process host app
// answers at once; the server sends a sparse file with sendfile. Goals: at most 1.1 times curl's
// time, and resident memory growing by less than 32 MB during the fetch (the contents never pass
// through memory).
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/Downloads.h"
#include "macos/VessamoorProvider/FileProviderExtension.h"
#include "platform/log/Logger.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

constexpr off_t kBodyBytes = off_t{1} << 30;

// Drops every log line: the fetch logs a few, which would only clutter the figures.
class NoLogSink final : public platform::LogSink {
 public:
  void write(const platform::LogEntry&) override {}
};

// What the run downloads and where to (TMPDIR points at its folder, so that both downloads land
// in it), the app group root in that folder, and the extension whose host app answers at once.
struct Setup {
  Setup() {
    ::setenv("APP_GROUP_CONTAINERS_DIR", (ground.folder() / "containers").c_str(), 1);
    // The host app answers every request with the contents of item "blob" at the server's URL.
    host = std::make_unique<testsupport::FakeHostApp>(
        testsupport::hostSocketPath(ground.folder() / "containers"));
    host->answerWith([url = ground.url()](const std::string& request) {
      return std::vector<std::string>{testsupport::resultReply(
          testsupport::jsonIdOf(request).value_or(""),
          R"({"item":{"identifier":"blob","filename":"blob.bin","size":)" +
              std::to_string(kBodyBytes) + R"(},"downloadUrl":")" + url + "\"}")};
    });
    platform::setLogSink(std::make_shared<NoLogSink>());
    extension = std::make_unique<vessamoor::FileProviderExtension>(
        fp::Domain{"io.vessamoor.desktop.library", "Vessamoor"});
  }

  benchsupport::DownloadGround ground{kBodyBytes};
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
BENCHMARK(BM_ExtensionFetchContents)->Apply(benchsupport::downloadRuns);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::registerCurlToolDownload(
      []() -> const benchsupport::DownloadGround& { return setup().ground; });
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  benchsupport::reportVersusCurl(reporter, "BM_ExtensionFetchContents",
                                 "fetchContents of 1 GiB vs curl (goal <= 1.1)",
                                 "resident memory growth during fetchContents (goal < 32 MB)");
  return 0;
}
