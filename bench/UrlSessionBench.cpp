// A 1 GiB download from 127.0.0.1 into the temporary directory: the URL session against the curl
// command line tool fetching the same URL into the same folder, medians of five runs each. The
// server sends from a sparse file with sendfile, so that it is never the slower end. Goals: no
// more than 10% slower than curl, and resident memory growing by less than 32 MB during the
// session's download (the body goes to the file, never into memory).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchReport.h"
#include "platform/tmpdir/TemporaryDirectory.h"
#include "platform/urlsession/UrlSession.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr off_t kBodyBytes = off_t{1} << 30;
constexpr int kRuns = 5;

// Serves `file` to every GET on its own thread per connection, until the process ends.
class BlobServer {
 public:
  explicit BlobServer(const fs::path& file) : file_(file) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/blob";
    std::thread([this] { acceptForever(); }).detach();
  }

  const std::string& url() const { return url_; }

 private:
  void acceptForever() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) std::thread([this, connection] { serve(connection); }).detach();
    }
  }

  void serve(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) +
                             "\r\nContent-Type: application/octet-stream\r\n\r\n";
    const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file >= 0 && ::send(connection, head.data(), head.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(head.size())) {
      off_t offset = 0;
      while (offset < kBodyBytes) {
        if (::sendfile(connection, file, &offset, static_cast<std::size_t>(kBodyBytes - offset)) <=
            0) {
          break;
        }
      }
    }
    if (file >= 0) ::close(file);
    ::close(connection);
  }

  fs::path file_;
  int listener_ = -1;
  std::string url_;
};

// The folder of the run: TMPDIR points at it, so that both downloads land in it.
struct Setup {
  Setup() {
    std::string pattern = (platform::temporaryDirectory() / "urlsession-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    ::setenv("TMPDIR", folder.c_str(), 1);
    const fs::path blob = folder / "source.blob";
    std::ofstream(blob).close();
    fs::resize_file(blob, static_cast<std::uintmax_t>(kBodyBytes));  // sparse: reads are fast
    server = std::make_unique<BlobServer>(blob);
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::unique_ptr<BlobServer> server;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

std::int64_t statusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + std::strlen(name)) * 1024;
  }
  return 0;
}

// Lets the peak resident size start again from the current one (Linux 4.0 on).
bool resetPeakResidentSize() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_UrlSessionDownload(benchmark::State& state) {
  auto& s = setup();
  const auto url = platform::Url::parse(s.server->url());
  const fs::path kept = s.folder / "session.out";
  double growth = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string failure;
    auto task = platform::UrlSession::shared().downloadTask(
        *url, [&](std::optional<fs::path> location, std::optional<platform::UrlResponse>,
                  std::optional<platform::Error> error) {
          // A rename, as the content fetch keeps its file; the removal is outside the timing.
          if (location) fs::rename(*location, kept);
          std::lock_guard lock(mutex);
          if (error) failure = error->localizedDescription();
          finished = true;
          done.notify_one();
        });
    const bool peakReset = resetPeakResidentSize();
    const std::int64_t before = statusField("VmRSS:");
    task.resume();
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return finished; });
    }
    const std::int64_t peak = statusField("VmHWM:");
    state.PauseTiming();
    if (!failure.empty() || fs::file_size(kept) != static_cast<std::uintmax_t>(kBodyBytes)) {
      state.SkipWithError(("download failed: " + failure).c_str());
    }
    if (peakReset) growth = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    fs::remove(kept);
    state.ResumeTiming();
  }
  state.counters["rss_growth_mb"] = growth;
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
}
BENCHMARK(BM_UrlSessionDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(kRuns);

// `curl -sS -o <file> <url>`, waited for; throws when it fails.
void runCurl(const std::string& url, const fs::path& output) {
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

void BM_CurlToolDownload(benchmark::State& state) {
  auto& s = setup();
  const fs::path output = s.folder / "curl.out";
  for (auto _ : state) {
    try {
      runCurl(s.server->url(), output);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.PauseTiming();
    if (fs::file_size(output) != static_cast<std::uintmax_t>(kBodyBytes)) {
      state.SkipWithError("curl wrote a short file");
    }
    fs::remove(output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBodyBytes);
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
