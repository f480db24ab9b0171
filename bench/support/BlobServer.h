#pragma once

// A big download on 127.0.0.1 and its peer, for benchmarks that compare a download with the curl
// command line tool.

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace benchsupport {

// Serves `file` (of `bytes` bytes) to every request on 127.0.0.1 with status 200, each
// connection on a thread of its own, sending with sendfile so that the server is never the
// slower end. Lives, and listens, until the process ends; throws when it cannot listen.
class BlobServer {
 public:
  BlobServer(std::filesystem::path file, off_t bytes);
  BlobServer(const BlobServer&) = delete;
  BlobServer& operator=(const BlobServer&) = delete;

  // "http://127.0.0.1:<port>/blob"
  const std::string& url() const { return url_; }

 private:
  void acceptForever();
  void serve(int connection) const;

  std::filesystem::path file_;
  off_t bytes_;
  int listener_ = -1;
  std::string url_;
};

// Makes `file` a sparse file of `bytes` bytes: reading it costs no disk.
void makeSparseFile(const std::filesystem::path& file, off_t bytes);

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
