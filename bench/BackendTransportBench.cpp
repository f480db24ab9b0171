// Requests through the backend transport to an in-process host app that answers at once, each
// reply read as the client reads it, against the floor: a blocking ping-pong of the same lines
// over a socketpair.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/ReplyReadingCall.h"
#include "macos/VessamoorProvider/BackendTransport.h"
#include "platform/fd/WriteAll.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPipelined = 100000;
constexpr double kReplyTimeoutSeconds = 30.0;  // what the client arms for most calls

std::string requestId(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(n));
  return text;
}

std::string requestLine(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"getItem","params":{"identifier":"item-4711"},"id":")" + id +
         R"("})";
}

// Writes every byte; false when the peer is gone.
bool writeAll(int descriptor, const std::string& bytes) {
  return platform::sendAll(descriptor, bytes, std::chrono::seconds(60)) == 0;
}

// The floor's host: answers every line on `descriptor` at once with the same line, writing the
// answers to all complete lines of one read together. Ends at end of stream.
void echoLines(int descriptor) {
  std::vector<char> buffer(65536);
  std::string pending;
  for (;;) {
    ssize_t n = ::read(descriptor, buffer.data(), buffer.size());
    if (n <= 0) return;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    auto end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    if (!writeAll(descriptor, pending.substr(0, end + 1))) return;
    pending.erase(0, end + 1);
  }
}

// The host app answers every line at once with the same line (it carries the "id"), on a
// temporary app group root.
struct Fixture {
  Fixture() {
    host.answerWith([](const std::string& request) { return std::vector<std::string>{request}; });
  }
  testsupport::TempDir root;
  testsupport::ScopedEnv containers{"APP_GROUP_CONTAINERS_DIR", root.path().string()};
  testsupport::FakeHostApp host{testsupport::hostSocketPath(root.path())};
  vessamoor::BackendTransport transport;
  std::uint64_t nextId = 0;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();  // lives until the process ends, as in the extension
  return *instance;
}

void BM_TransportRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> samples;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    auto id = requestId(f.nextId++);
    auto start = Clock::now();
    f.transport.send("getItem", id, requestLine(id), kReplyTimeoutSeconds, false,
                     benchsupport::replyReadingCall<vessamoor::RemoteItem>([&done](bool answered) {
                       if (!answered) std::abort();
                       done.store(true);
                       done.notify_one();
                     }));
    done.wait(false);
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  state.counters["median_ns"] = benchsupport::median(samples);
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();

void BM_TransportPipelined(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string> ids;
  for (auto _ : state) {
    state.PauseTiming();
    ids.clear();
    for (int i = 0; i < kPipelined; ++i) ids.push_back(requestId(f.nextId++));
    std::atomic<int> left = kPipelined;
    state.ResumeTiming();
    for (const auto& id : ids) {
      f.transport.send(
          "getItem", id, requestLine(id), kReplyTimeoutSeconds, false,
          benchsupport::replyReadingCall<vessamoor::RemoteItem>([&left](bool answered) {
            if (!answered) std::abort();
            if (left.fetch_sub(1) == 1) left.notify_one();
          }));
    }
    for (int now = left.load(); now != 0; now = left.load()) left.wait(now);
  }
  state.SetItemsProcessed(state.iterations() * kPipelined);
}
BENCHMARK(BM_TransportPipelined)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the same lines over a socketpair, one blocking write and read at a time.
void BM_SocketpairPingPong(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread host([descriptor = pair[1]] { echoLines(descriptor); });
  std::vector<char> buffer(65536);
  std::vector<double> samples;
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string line = requestLine(requestId(n++)) + "\n";
    auto start = Clock::now();
    writeAll(pair[0], line);
    std::size_t received = 0;
    while (received < line.size()) {
      ssize_t got = ::read(pair[0], buffer.data(), buffer.size());
      if (got <= 0) std::abort();
      received += static_cast<std::size_t>(got);
    }
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  state.counters["median_ns"] = benchsupport::median(samples);
  ::shutdown(pair[0], SHUT_RDWR);
  host.join();
  ::close(pair[0]);
  ::close(pair[1]);
}
BENCHMARK(BM_SocketpairPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double transport = reporter.counter("BM_TransportRoundTrip/real_time", "median_ns");
  const double floor = reporter.counter("BM_SocketpairPingPong/real_time", "median_ns");
  const double pipelined =
      reporter.counter("BM_TransportPipelined/iterations:5/real_time", "items_per_second");
  if (transport > 0 && floor > 0) {
    benchsupport::reportFigure("transport round trip median", transport / 1e3, "us");
    benchsupport::reportFigure("socketpair ping-pong median (floor)", floor / 1e3, "us");
    benchsupport::reportRatio("transport round trip vs floor", transport / floor);
  }
  if (pipelined > 0 && floor > 0) {
    const double floorRate = 1e9 / floor;
    benchsupport::reportFigure("transport pipelined rate", pipelined, "requests/s");
    benchsupport::reportFigure("socketpair ping-pong rate (floor)", floorRate, "requests/s");
    benchsupport::reportRatio("transport pipelined rate vs floor", pipelined / floorRate);
  }
  return 0;
}
