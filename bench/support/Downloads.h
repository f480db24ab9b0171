#pragma once

// A big download on 127.0.0.1 and its peer, the curl command line tool, for benchmarks that
// compare the two: the same body from the same server into the same folder, medians of five runs
// each.

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/support/BenchReport.h"
#include "tests/support/HttpServer.h"
#include "tests/support/TempDir.h"

namespace benchsupport {

// An HTTP server on 127.0.0.1 (the tests' server) that answers every request with status 200 and
// the whole of `file`, sent with sendfile so that the server is never the slower end. Throws when
// it cannot listen.
std::unique_ptr<testsupport::HttpServer> serveFile(std::filesystem::path file);

// What a comparison with curl downloads, and where to: a fresh folder under the temporary
// directory, which TMPDIR names from then on so that every download lands in it, and a body of
// `bytes` bytes that `url()` serves to every request from a sparse file in that folder
// (serveFile). The folder goes, with all in it, on destruction.
class DownloadGround {
 public:
  explicit DownloadGround(off_t bytes);
  DownloadGround(const DownloadGround&) = delete;
  DownloadGround& operator=(const DownloadGround&) = delete;

  const std::filesystem::path& folder() const { return folder_.path(); }
  off_t bytes() const { return bytes_; }
  // "http://127.0.0.1:<port>/blob"
  const std::string& url() const { return url_; }

 private:
  testsupport::TempDir folder_;
  testsupport::ScopedEnv tmpdir_;
  off_t bytes_;
  std::unique_ptr<testsupport::HttpServer> server_;
  std::string url_;
};

// How a download and its peer run, for BENCHMARK(...)->Apply: five runs of one iteration each,
// in real time, whose medians reportVersusCurl compares.
void downloadRuns(benchmark::internal::Benchmark* run);

// One download under test: starts it and waits for its end; the file it made, or none with
// `failure` saying why.
using Download = std::function<std::optional<std::filesystem::path>(std::string& failure)>;

// The body of a benchmark that times `download` (a body of `bytes`) once per iteration, with how
// much resident memory grows during it (the counter "rss_growth_mb", in MB); the file is checked
// and removed outside the timing.
void timeDownloads(benchmark::State& state, off_t bytes, const Download& download);

// Registers the peer, "BM_CurlToolDownload" as downloadRuns: the curl tool downloading the
// ground's body into its folder, the file checked and removed outside the timing. `ground` is
// called in the runs only, so that a ground made on first use is not made for a run left out.
void registerCurlToolDownload(std::function<const DownloadGround&()> ground);

// Prints how the download benchmark `name` (run as downloadRuns) compared with the peer: the
// ratio of their medians as "<ratioLine>: <ratio> x" when both ran, and the download's resident
// memory growth as "<growthLine>: <growth> MB" when it ran.
void reportVersusCurl(const LineReporter& reporter, const std::string& name,
                      std::string_view ratioLine, std::string_view growthLine);

}  // namespace benchsupport
