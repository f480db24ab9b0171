#pragma once

// A big download on 127.0.0.1 and its peer, for benchmarks that compare a download with the curl
// command line tool.

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/HttpServer.h"

namespace benchsupport {

// An HTTP server on 127.0.0.1 (the tests' server) that answers every request with status 200 and
// the whole of `file`, sent with sendfile so that the server is never the slower end. Throws when
// it cannot listen.
std::unique_ptr<testsupport::HttpServer> serveFile(std::filesystem::path file);

// Runs `curl -sS -o <output> <url>` and waits for it; throws when it cannot run or fails.
void runCurlTool(const std::string& url, const std::filesystem::path& output);

// The body of a benchmark that times the curl tool downloading `url` (a body of `bytes`) to
// `output`, once per iteration; the file is checked and removed outside the timing.
void timeCurlToolDownloads(benchmark::State& state, const std::string& url,
                           const std::filesystem::path& output, off_t bytes);

// One download under test: starts it and waits for its end; the file it made, or none with
// `failure` saying why.
using Download = std::function<std::optional<std::filesystem::path>(std::string& failure)>;

// The body of a benchmark that times `download` (a body of `bytes`) once per iteration, with how
// much resident memory grows during it (the counter "rss_growth_mb", in MB); the file is checked
// and removed outside the timing.
void timeDownloads(benchmark::State& state, off_t bytes, const Download& download);

}  // namespace benchsupport
