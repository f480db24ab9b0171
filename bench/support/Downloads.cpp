#include "bench/support/Downloads.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bench/support/ResidentMemory.h"

extern char** environ;

namespace benchsupport {

std::unique_ptr<testsupport::HttpServer> serveFile(std::filesystem::path file) {
  const auto bytes = static_cast<std::size_t>(std::filesystem::file_size(file));
  return std::make_unique<testsupport::HttpServer>(
      [file = std::move(file), bytes](const testsupport::HttpServer::Request&,
                                      testsupport::HttpServer::Exchange& exchange) {
        if (exchange.sendHead(200, {{"Content-Type", "application/octet-stream"}}, bytes)) {
          exchange.sendFile(file);
        }
      });
}

void runCurlTool(const std::string& url, const std::filesystem::path& output) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", output.string(), url};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, pointers.data(), environ) != 0 ||
      ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("curl failed (is the curl package installed?)");
  }
}

void timeCurlToolDownloads(benchmark::State& state, const std::string& url,
                           const std::filesystem::path& output, off_t bytes) {
  for (auto _ : state) {
    try {
      runCurlTool(url, output);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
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
    if (peakReset) growth = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    if (file) std::filesystem::remove(*file);
    state.ResumeTiming();
  }
  state.counters["rss_growth_mb"] = growth;
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace benchsupport
