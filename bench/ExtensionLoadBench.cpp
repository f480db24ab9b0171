// The extension program under load: a mix of enumerations of 1,000 items, item lookups and
// 1 MB fetches, kept at 64 calls in flight, against the same mix made one call at a time, in the
// same run. Throughput, the 99th percentile of the answer time and the program's CPU time per
// call for each; the host app answers in this process at once, the blobs come from a server on
// 127.0.0.1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/Downloads.h"
#include "platform/fd/WriteAll.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/PipedSpawn.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kListedItems = 1000;
constexpr off_t kBlobBytes = 1 << 20;
constexpr int kWideWindow = 64;
constexpr int kWideCalls = 3000;
constexpr int kNarrowCalls = 600;
constexpr int kRounds = 3;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The path of a file URL as the program writes it in JSON ("file:\/\/\/tmp\/a%20b"); empty
// for anything else.
std::string pathOfFileUrl(std::string_view json) {
  std::string url;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) ++i;
    url += json[i];
  }
  constexpr std::string_view scheme = "file://";
  if (!url.starts_with(scheme)) return {};
  std::string path;
  for (std::size_t i = scheme.size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += url[i];
    }
  }
  return path;
}

// The host app's "result" for each method.
struct Replies {
  std::string item, listing, contents;
};

// The reply to one request line: the result for its method, under its id.
std::string reply(const std::string& request, const Replies& replies) {
  const std::string& result =
      request.find(R"("method":"listItems")") != std::string::npos       ? replies.listing
      : request.find(R"("method":"fetchContents")") != std::string::npos ? replies.contents
                                                                         : replies.item;
  return testsupport::resultReply(testsupport::jsonIdOf(request).value_or(""), result);
}

// The program with pipes on its standard input and output (standard error to /dev/null); its
// final answers are counted by a reader thread.
class Program {
 public:
  Program(const std::string& path, const testsupport::EnvironmentChanges& environment) {
    const auto child =
        testsupport::spawnPiped(path, {}, environment, testsupport::StandardError::discarded);
    pid_ = child.pid;
    input_ = child.input;
    reader_ = std::thread([this, output = child.output] { read(output); });
  }

  pid_t pid() const { return pid_; }

  // Writes one call and notes when it went.
  void call(std::int64_t id, const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      sent_[id] = Clock::now();
      ++inFlight_;
    }
    if (platform::writeAll(input_, line) != 0) fail("write");
  }

  // Waits until fewer than `window` calls are in flight.
  void waitForRoom(int window) {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return inFlight_ < window; });
  }

  // The answer times (in seconds) of the calls answered since the last take.
  std::vector<double> takeAnswerTimes() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

  // The program's CPU time so far (user and system), in seconds.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::size_t at = text.rfind(')') + 2;
    unsigned long long ticks = 0;
    for (int field = 0; field < 13; ++field) {
      const auto end = text.find(' ', at);
      if (field >= 11) ticks += std::stoull(text.substr(at, end - at));
      at = end + 1;
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  void read(int output) {
    std::vector<char> buffer(1 << 20);
    std::string pending;
    for (;;) {
      const ssize_t n = ::read(output, buffer.data(), buffer.size());
      if (n <= 0) return;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos;
           start = feed + 1) {
        finish(std::string_view(pending).substr(start, feed - start));
      }
      pending.erase(0, start);
    }
  }

  // One line: an event that does not end its call, or a final answer.
  void finish(std::string_view line) {
    constexpr std::string_view idKey = R"({"id":)";
    std::int64_t id = 0;
    const auto digits = line.substr(idKey.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc()) fail("answer");
    if (std::string_view(end, 12) == R"(,"event":"di)") return;  // didEnumerateItems
    if (line.find(R"("error")") != std::string_view::npos) {
      std::fprintf(stderr, "a call failed: %.300s\n", std::string(line).c_str());
      std::exit(1);
    }
    // The downloaded file is the system's: it reads it, then it goes.
    constexpr std::string_view urlKey = R"("url":")";
    if (const auto at = line.find(urlKey); at != std::string_view::npos) {
      const auto start = at + urlKey.size();
      const auto path = pathOfFileUrl(line.substr(start, line.find('"', start) - start));
      if (path.empty() || ::unlink(path.c_str()) != 0) fail("removing a fetched file");
    }
    std::lock_guard lock(mutex_);
    auto sent = sent_.find(id);
    if (sent == sent_.end()) return;  // init
    times_.push_back(std::chrono::duration<double>(Clock::now() - sent->second).count());
    sent_.erase(sent);
    --inFlight_;
    answered_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::unordered_map<std::int64_t, Clock::time_point> sent_;
  std::vector<double> times_;
  int inFlight_ = 0;
  std::thread reader_;  // the process ends with it running
};

struct Fixture {
  Fixture() {
    std::filesystem::create_directories(root / "tmp");
    testsupport::makeSparseFile(root / "blob", static_cast<std::uintmax_t>(kBlobBytes));
    blobs = benchsupport::serveFile(root / "blob");

    Replies replies;
    auto item = [](const std::string& identifier, const char* parent) {
      return R"({"identifier":")" + identifier + R"(","parentIdentifier":")" + parent +
             R"(","filename":")" + identifier +
             R"(.txt","size":1234,"contentVersion":"v1",)"
             R"("modifiedAt":"2026-12-16T10:00:00.123Z"})";
    };
    replies.item = item("item-4711", "root");
    replies.listing = R"({"items":[)";
    for (std::size_t i = 0; i < kListedItems; ++i) {
      if (i > 0) replies.listing += ',';
      replies.listing += item("folder-item-" + std::to_string(i), "folder");
    }
    replies.listing += "]}";
    replies.contents = R"({"item":)" + item("blob", "root") + R"(,"downloadUrl":")" +
                       blobs->baseUrl() + R"(/blob"})";
    host = std::make_unique<testsupport::FakeHostApp>(testsupport::hostSocketPath(root));
    host->answerWith([replies = std::move(replies)](const std::string& request) {
      return std::vector<std::string>{reply(request, replies)};
    });
    program = std::make_unique<Program>(
        VESSAMOOR_PROVIDER_PROGRAM,
        testsupport::EnvironmentChanges{{"APP_GROUP_CONTAINERS_DIR", root.string()},
                                        {"TMPDIR", (root / "tmp").string()}});
    program->call(nextId++, R"({"id":1,"call":"init","domain":{"identifier":)"
                            R"("io.vessamoor.desktop.library","displayName":"Vessamoor"}})"
                            "\n");
    program->call(nextId++, R"({"id":2,"call":"enumerator","container":"folder",)"
                            R"("request":{"isSystemRequest":true,"isFileViewerRequest":false}})"
                            "\n");
    program->waitForRoom(1);
    (void)program->takeAnswerTimes();
  }

  // The next call of the mix: a lookup, an enumeration of 1,000 items, a 1 MB fetch.
  std::string nextCall() {
    const std::int64_t id = nextId;
    const std::string head = R"({"id":)" + std::to_string(id);
    constexpr const char* request =
        R"("request":{"isSystemRequest":true,"isFileViewerRequest":false})";
    switch (id % 3) {
      case 0:
        return head + R"(,"call":"item","identifier":"item-4711",)" + request + "}\n";
      case 1:
        return head + R"(,"call":"enumerateItems","enumerator":1})" + "\n";
      default:
        return head + R"(,"call":"fetchContents","identifier":"blob",)" + request + "}\n";
    }
  }

  struct Figures {
    double seconds = 0, cpuSeconds = 0;
    std::vector<double> answerTimes;
  };

  // `calls` calls of the mix, `window` at most in flight.
  void run(int calls, int window, Figures& figures) {
    const double cpuBefore = program->cpuSeconds();
    const auto start = Clock::now();
    for (int n = 0; n < calls; ++n) {
      program->waitForRoom(window);
      const auto line = nextCall();
      program->call(nextId++, line);
    }
    program->waitForRoom(1);
    figures.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    figures.cpuSeconds += program->cpuSeconds() - cpuBefore;
    auto times = program->takeAnswerTimes();
    figures.answerTimes.insert(figures.answerTimes.end(), times.begin(), times.end());
  }

  // Never destroyed (see BM_MixedLoad): main removes it.
  testsupport::TempDir folder;
  std::filesystem::path root = folder.path();
  std::unique_ptr<testsupport::HttpServer> blobs;
  std::unique_ptr<testsupport::FakeHostApp> host;
  std::unique_ptr<Program> program;
  std::int64_t nextId = 1;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

Fixture::Figures wide, narrow;
Fixture* liveFixture = nullptr;

// The two modes take turns, round by round, so that a change in the machine's load weighs on
// both alike.
void BM_MixedLoad(benchmark::State& state) {
  static Fixture* fixture = liveFixture = new Fixture();  // lives until the process ends
  for (auto _ : state) {
    fixture->run(kWideCalls, kWideWindow, wide);
    fixture->run(kNarrowCalls, 1, narrow);
  }
  state.counters["wide_calls_per_second"] = kWideCalls * kRounds / wide.seconds;
  state.counters["narrow_calls_per_second"] = kNarrowCalls * kRounds / narrow.seconds;
}
BENCHMARK(BM_MixedLoad)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  if (wide.answerTimes.empty() || narrow.answerTimes.empty()) return 1;
  const double wideRate = static_cast<double>(wide.answerTimes.size()) / wide.seconds;
  const double narrowRate = static_cast<double>(narrow.answerTimes.size()) / narrow.seconds;
  benchsupport::reportFigure("mixed calls with 64 in flight: throughput", wideRate, "calls/s");
  benchsupport::reportFigure("mixed calls with 64 in flight: answer time p99",
                             percentile(wide.answerTimes, 0.99) * 1e3, "ms");
  benchsupport::reportFigure("mixed calls with 64 in flight: program CPU per call",
                             wide.cpuSeconds / static_cast<double>(wide.answerTimes.size()) * 1e6,
                             "us");
  benchsupport::reportFigure("mixed calls one at a time: throughput", narrowRate, "calls/s");
  benchsupport::reportFigure("mixed calls one at a time: answer time p99",
                             percentile(narrow.answerTimes, 0.99) * 1e3, "ms");
  benchsupport::reportFigure(
      "mixed calls one at a time: program CPU per call",
      narrow.cpuSeconds / static_cast<double>(narrow.answerTimes.size()) * 1e6, "us");
  benchsupport::reportRatio("throughput with 64 in flight vs one at a time (goal >= 4)",
                            wideRate / narrowRate);
  // Every call has been answered; what the program made there is of no more use.
  std::error_code ignored;
  std::filesystem::remove_all(liveFixture->root, ignored);
  return 0;
}
