// The extension program as the system runs it. Item lookups written back to back, each answered
// by an in-process host app: the rate through the whole program (channel in, client, socket,
// reply, channel out) against the transport's own pipelined rate to the same host in the same
// run. And the start, from exec to the answer of `init`, against a minimal C++ program built
// the same way that reads one line and answers it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/ReplyReadingCall.h"
#include "macos/VessamoorProvider/BackendTransport.h"
#include "platform/fd/WriteAll.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/HostProtocol.h"
#include "tests/support/PipedSpawn.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCalls = 10000;
constexpr int kStarts = 20;
constexpr double kReplyTimeoutSeconds = 30.0;

// The host app, answering every lookup at once with the item, on a temporary app group root.
struct ItemHostApp {
  ItemHostApp() {
    host.answerWith([](const std::string& request) {
      return std::vector<std::string>{testsupport::resultReply(
          testsupport::jsonIdOf(request).value_or(""),
          R"({"identifier":"item-4711","parentIdentifier":"root","filename":"notes.txt",)"
          R"("size":1234,"contentVersion":"v1","modifiedAt":"2026-12-16T10:00:00.123Z"})")};
    });
  }
  testsupport::TempDir root;
  testsupport::FakeHostApp host{testsupport::hostSocketPath(root.path())};
};

// A program started with pipes on its standard input and output; standard error goes to
// /dev/null. Reaped on destruction after its input is closed.
class Process {
 public:
  explicit Process(const std::string& program) {
    const auto child =
        testsupport::spawnPiped(program, {}, {}, testsupport::StandardError::discarded);
    pid_ = child.pid;
    input_ = child.input;
    output_ = child.output;
  }
  ~Process() {
    if (input_ >= 0) ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool write(std::string_view bytes) const { return platform::writeAll(input_, bytes) == 0; }

  // Reads until `lines` more lines have come; false at the end of the output. Calls
  // `check(line)` for each.
  template <class Check>
  bool readLines(int lines, Check check) {
    std::vector<char> buffer(1 << 16);
    while (lines > 0) {
      std::size_t feed;
      while (lines > 0 && (feed = pending_.find('\n')) != std::string::npos) {
        if (!check(std::string_view(pending_).substr(0, feed))) return false;
        pending_.erase(0, feed + 1);
        --lines;
      }
      if (lines == 0) break;
      const ssize_t n = ::read(output_, buffer.data(), buffer.size());
      if (n <= 0) return false;
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

constexpr const char* kInit =
    R"({"id":1,"call":"init","domain":{"identifier":"io.vessamoor.desktop.library",)"
    R"("displayName":"Vessamoor"}})"
    "\n";

struct Fixture {
  Fixture() { ::setenv("APP_GROUP_CONTAINERS_DIR", host.root.path().c_str(), 1); }
  ItemHostApp host;
  vessamoor::BackendTransport transport;
  std::uint64_t nextTransportId = 0;
  std::unique_ptr<Process> program;
  std::int64_t nextCallId = 2;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();  // lives until the process ends
  return *instance;
}

std::string itemCalls(std::int64_t firstId, int count) {
  std::string lines;
  for (int n = 0; n < count; ++n) {
    lines += R"({"id":)" + std::to_string(firstId + n) +
             R"(,"call":"item","identifier":"item-4711","request":{"isSystemRequest":true,)"
             R"("isFileViewerRequest":false}})"
             "\n";
  }
  return lines;
}

// One batch of `kCalls` item lookups through the program; its rate in calls per second, or 0
// when a call was not answered with its item.
double programBatch(Fixture& f) {
  if (!f.program) {
    f.program = std::make_unique<Process>(VESSAMOOR_PROVIDER_PROGRAM);
    f.program->write(kInit);
    // The init answer, then one lookup that connects to the host app.
    f.program->write(itemCalls(f.nextCallId++, 1));
    if (!f.program->readLines(2, [](std::string_view) { return true; })) return 0;
  }
  const auto lines = itemCalls(f.nextCallId, kCalls);
  f.nextCallId += kCalls;
  const auto start = Clock::now();
  std::thread writer([&] { f.program->write(lines); });
  const bool answered = f.program->readLines(kCalls, [](std::string_view line) {
    return line.find(R"(,"item":{"itemIdentifier":"item-4711")") != std::string_view::npos;
  });
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return answered ? kCalls / seconds : 0;
}

std::string transportRequest(std::uint64_t n, std::string& id) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(n));
  id = text;
  return R"({"jsonrpc":"2.0","method":"getItem","params":{"identifier":"item-4711"},"id":")" + id +
         R"("})";
}

// One batch of `kCalls` requests pipelined through the transport alone, to the same host app,
// each reply read as the client reads it; its rate in requests per second.
double transportBatch(Fixture& f) {
  std::vector<std::pair<std::string, std::string>> requests;
  for (int i = 0; i < kCalls; ++i) {
    std::string id;
    auto line = transportRequest(f.nextTransportId++, id);
    requests.emplace_back(std::move(id), std::move(line));
  }
  std::atomic<int> left = kCalls;
  const auto start = Clock::now();
  for (auto& [id, line] : requests) {
    f.transport.send("getItem", id, line, kReplyTimeoutSeconds, false,
                     benchsupport::replyReadingCall<vessamoor::RemoteItem>([&left](bool answered) {
                       if (!answered) std::abort();
                       if (left.fetch_sub(1) == 1) left.notify_one();
                     }));
  }
  for (int now = left.load(); now != 0; now = left.load()) left.wait(now);
  return kCalls / std::chrono::duration<double>(Clock::now() - start).count();
}

// The program and the transport take turns, batch by batch, so that a machine whose load
// changes during the run weighs on both alike; each rate is the median of its batches.
void BM_ProgramAndTransport(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> program, transport;
  for (auto _ : state) {
    const double rate = programBatch(f);
    if (rate == 0) {
      state.SkipWithError("a call was not answered with its item");
      return;
    }
    program.push_back(rate);
    transport.push_back(transportBatch(f));
  }
  state.counters["program_calls_per_second"] = benchsupport::median(program);
  state.counters["transport_requests_per_second"] = benchsupport::median(transport);
}
BENCHMARK(BM_ProgramAndTransport)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(9);

// From the start of `program` to its answer of the first line, in nanoseconds; 0 when no
// answer came.
double startToAnswer(const char* program) {
  const auto start = Clock::now();
  Process process(program);
  process.write(kInit);
  const bool answered = process.readLines(1, [](std::string_view answer) {
    return answer.find(R"("done":true)") != std::string_view::npos;
  });
  const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return answered ? elapsed : 0;
}

// The program's start against the minimal program's, taking turns as above; medians.
void BM_ProgramAndMinimalStart(benchmark::State& state) {
  std::vector<double> program, minimal;
  for (auto _ : state) {
    program.push_back(startToAnswer(VESSAMOOR_PROVIDER_PROGRAM));
    minimal.push_back(startToAnswer(VESSAMOOR_MINIMAL_PROGRAM));
    if (program.back() == 0 || minimal.back() == 0) {
      state.SkipWithError("no answer");
      return;
    }
  }
  state.counters["program_start_ns"] = benchsupport::median(program);
  state.counters["minimal_start_ns"] = benchsupport::median(minimal);
}
BENCHMARK(BM_ProgramAndMinimalStart)->UseRealTime()->Iterations(kStarts);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const std::string rates = "BM_ProgramAndTransport/iterations:9/real_time";
  const double program = reporter.counter(rates, "program_calls_per_second");
  const double transport = reporter.counter(rates, "transport_requests_per_second");
  if (program > 0 && transport > 0) {
    benchsupport::reportFigure("program item calls rate (median)", program, "calls/s");
    benchsupport::reportFigure("transport pipelined rate (median)", transport, "requests/s");
    benchsupport::reportRatio("program item calls vs transport pipelined (goal >= 0.5)",
                              program / transport);
  }
  const std::string starts = "BM_ProgramAndMinimalStart/iterations:20/real_time";
  const double start = reporter.counter(starts, "program_start_ns");
  const double floor = reporter.counter(starts, "minimal_start_ns");
  if (start > 0 && floor > 0) {
    benchsupport::reportFigure("program start to init answer (median)", start / 1e3, "us");
    benchsupport::reportFigure("minimal line program start (median)", floor / 1e3, "us");
    benchsupport::reportRatio("program start vs minimal line program (goal <= 3)", start / floor);
  }
  return 0;
}
