// A change enumeration of one big container, from the call until the changes end at the new
// anchor: the stored state read, the "listItems" request through the real transport to an
// in-process host app that answers from a prepared reply, the reply decoded, deletions found,
// every item wrapped and reported, the new state written. Against its floor, decoding the same
// reply alone; at 10,000, 100,000 and 1,000,000 items, 1 % of them gone and 1 % new; with the
// peak memory of one enumeration over the reply's size.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchReport.h"
#include "bench/support/ResidentMemory.h"
#include "macos/VessamoorProvider/BackendClient.h"
#include "macos/VessamoorProvider/FileProviderEnumerator.h"
#include "macos/VessamoorProvider/internal/EnumerationState.h"
#include "platform/atomicfile/AtomicFile.h"
#include "platform/fd/UniqueFd.h"
#include "platform/fd/WriteAll.h"
#include "tests/support/FakeHostApp.h"
#include "tests/support/TempDir.h"

namespace {

namespace fp = platform::fileprovider;
using Envelope = vessamoor::BackendResponseEnvelope<vessamoor::RemoteItemList>;

constexpr int kSizes[] = {10000, 100000, 1000000};
constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":")";
// The prepared reply carries this id; the host app puts the request's own in its place.
constexpr std::string_view kPreparedId = "7F0C2B4E-1111-4222-8333-944455556666";
constexpr const char* kContainer = "Projects";

std::string identifierOf(int i) {
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "Projects/Area %d/report-%07d.pdf", i / 100, i);
  return std::string(text, static_cast<std::size_t>(length));
}

// One container: the host app's reply and the state stored from the listing before.
struct Workload {
  int items = 0;
  int changed = 0;
  std::string reply;  // with kPreparedId, and spare capacity for the JSON reader
  fp::SyncAnchor storedAnchor;
  std::string storedText;
};

// A reply as the host app writes it (the decode benchmark's items), and a stored state that
// lacks 1 % of its identifiers and holds 1 % that are gone.
Workload makeWorkload(int items) {
  Workload w;
  w.items = items;
  w.changed = items / 100;
  const int step = items / w.changed;
  std::string& text = w.reply;
  text.reserve(static_cast<std::size_t>(items) * 400);
  text.append(kHead).append(kPreparedId).append(R"(","result":{"items":[)");
  std::vector<std::string> stored;
  stored.reserve(static_cast<std::size_t>(items));
  char item[512];
  for (int i = 0; i < items; ++i) {
    const int folder = i / 100;
    const bool isFolder = i % 20 == 0;
    const int length = std::snprintf(
        item, sizeof item,
        R"(%s{"identifier":"%s","parentIdentifier":"Projects/Area %d",)"
        R"("filename":"report-%07d.pdf","isFolder":%s,"size":%d,"contentVersion":"%x-%x",)"
        R"("modifiedAt":"2026-%02d-%02dT%02d:%02d:%02d.%03dZ","permissions":{"canAddChildren":%s,)"
        R"("canRename":true,"canMove":true,"canDelete":true,"canWriteContents":%s}})",
        i ? "," : "", identifierOf(i).c_str(), folder, i, isFolder ? "true" : "false",
        1000 + i * 37, 0x5f000000 + i, 4096 + i, 1 + i % 12, 1 + i % 28, i % 24, i % 60,
        (i * 7) % 60, i % 1000, isFolder ? "true" : "false", isFolder ? "false" : "true");
    text.append(item, static_cast<std::size_t>(length));
    if (i % step == step - 1) {
      stored.push_back("Projects/Archive/gone-" + std::to_string(i) + ".pdf");  // gone since
    } else {
      stored.push_back(identifierOf(i));
    }
  }
  text += "]}}";
  text.reserve(text.size() + vessamoor::kJsonReadPadding);
  w.storedAnchor = vessamoor::syncAnchorData(stored);
  w.storedText = *vessamoor::encodeEnumerationState({w.storedAnchor, std::move(stored)});
  return w;
}

// The host app: a listener on backend.sock under a temporary app group root that answers every
// request line with the current workload's reply under the request's id. Not the tests' fake host
// app: the reply of a million items is written from the workload as it stands, never copied, so
// that the peak memory measured is the enumeration's own.
class PreparedHostApp {
 public:
  PreparedHostApp() {
    server_ = std::thread([this] {
      for (;;) {
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        serve(connection.get());
      }
    });
  }
  ~PreparedHostApp() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }

  void use(const Workload* workload) { current_.store(workload); }

 private:
  void serve(int connection) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;
           pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        const auto at = line.find(R"("id":")");
        const std::string_view id = std::string_view(line).substr(at + 6, kPreparedId.size());
        const std::string_view rest =
            std::string_view(current_.load()->reply).substr(kHead.size() + kPreparedId.size());
        for (const std::string_view part : {kHead, id, rest, std::string_view("\n")}) {
          if (platform::sendAll(connection, part, std::chrono::seconds(60)) != 0) return;
        }
      }
    }
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv containers_{"APP_GROUP_CONTAINERS_DIR", root_.path().string()};
  platform::UniqueFd listener_ =
      testsupport::listenOnUnixSocket(testsupport::hostSocketPath(root_.path()));
  std::atomic<const Workload*> current_{nullptr};
  std::thread server_;
};

// Counts what a change set reports and lets the caller wait for its end. Drops the items.
class CountingObserver final : public fp::ChangeObserver {
 public:
  void didUpdateItems(fp::Items items) override { updated_ = items.size(); }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> identifiers) override {
    deleted_ = identifiers.size();
  }
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor, bool) override { end(true); }
  void finishEnumeratingWithError(platform::Error) override { end(false); }

  // Whether the change set ended at an anchor with the expected counts.
  bool waitFor(const Workload& w) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
    return succeeded_ && updated_ == static_cast<std::size_t>(w.items) &&
           deleted_ == static_cast<std::size_t>(w.changed);
  }

 private:
  void end(bool succeeded) {
    std::lock_guard lock(mutex_);
    succeeded_ = succeeded;
    done_ = true;
    ended_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool succeeded_ = false;
  std::size_t updated_ = 0;  // written on the connection queue before the end
  std::size_t deleted_ = 0;
};

struct Fixture {
  PreparedHostApp host;
  vessamoor::BackendClient client{[] {
    vessamoor::BackendTransport::Settings settings;
    settings.report = [](std::string_view) {};
    return settings;
  }()};
  vessamoor::FileProviderEnumerator enumerator{kContainer, false, client};
  std::filesystem::path stateFile = *vessamoor::enumerationStateURL(kContainer);
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();  // lives until the process ends, as in the extension
  return *instance;
}

// Puts the stored state back as it was before the last enumeration replaced it.
void storeState(const Workload& w) {
  std::filesystem::create_directories(fixture().stateFile.parent_path());
  if (platform::replaceFileAtomically(fixture().stateFile, w.storedText)) std::abort();
}

bool enumerateOnce(const Workload& w) {
  auto observer = std::make_shared<CountingObserver>();
  fixture().enumerator.enumerateChanges(observer, w.storedAnchor);
  return observer->waitFor(w);
}

// The client's share alone: the same request and reply, decoded, the items dropped.
bool listOnce(const Workload& w) {
  std::atomic<bool> done = false;
  std::size_t count = 0;
  fixture().client.listItems(kContainer, false,
                             [&](std::optional<std::vector<vessamoor::RemoteItem>> items,
                                 std::optional<vessamoor::BackendError>) {
                               count = items ? items->size() : 0;
                               done.store(true);
                               done.notify_one();
                             });
  done.wait(false);
  return count == static_cast<std::size_t>(w.items);
}

void BM_EnumerateChanges(benchmark::State& state, const Workload* w) {
  fixture().host.use(w);
  for (auto _ : state) {
    state.PauseTiming();
    storeState(*w);
    state.ResumeTiming();
    if (!enumerateOnce(*w)) {
      state.SkipWithError("the change set was not the expected one");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * w->items);
}

void BM_ListItems(benchmark::State& state, const Workload* w) {
  fixture().host.use(w);
  for (auto _ : state) {
    if (!listOnce(*w)) {
      state.SkipWithError("the listing failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * w->items);
}

void BM_DecodeReply(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    auto decoded = vessamoor::decode<Envelope>(w->reply);
    if (!decoded.ok() ||
        decoded.value().result->items.size() != static_cast<std::size_t>(w->items)) {
      state.SkipWithError("the reply did not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * w->items);
}

// The peak memory of one run of `what` in bytes: how far the peak resident set grows above the
// resident set at the call, in a child process of its own (forked while this one has no threads)
// that has built the workload, the host app and the client, and nothing more.
std::optional<double> peakBytes(int items, bool (*what)(const Workload&)) {
  return benchsupport::peakGrowthInChild([items, what]() -> std::function<bool()> {
    auto w = std::make_shared<const Workload>(makeWorkload(items));
    fixture().host.use(w.get());
    storeState(*w);
    return [w, what] { return what(*w); };
  });
}

std::string runName(const char* benchmark, int items) {
  return std::string(benchmark) + "/" + std::to_string(items) + "/repeats:5/real_time_median";
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that each child forks a whole process.
  std::vector<std::optional<double>> peaks, listingPeaks;
  for (const int items : kSizes) {
    peaks.push_back(peakBytes(items, enumerateOnce));
    listingPeaks.push_back(peakBytes(items, listOnce));
  }

  std::vector<std::unique_ptr<Workload>> workloads;
  for (const int items : kSizes) {
    workloads.push_back(std::make_unique<Workload>(makeWorkload(items)));
    const Workload* w = workloads.back().get();
    benchmark::RegisterBenchmark(("BM_EnumerateChanges/" + std::to_string(items)).c_str(),
                                 BM_EnumerateChanges, w)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BM_ListItems/" + std::to_string(items)).c_str(), BM_ListItems, w)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BM_DecodeReply/" + std::to_string(items)).c_str(),
                                 BM_DecodeReply, w)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  for (const auto& w : workloads) {
    benchsupport::reportFigure("reply size at " + std::to_string(w->items) + " items",
                               static_cast<double>(w->reply.size()) / 1e6, "MB");
  }

  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;

  std::vector<double> enumeration, decoding;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const std::string what = "enumerateChanges of " + std::to_string(kSizes[i]) + " items";
    const double changes =
        reporter.nanosecondsPerIteration(runName("BM_EnumerateChanges", kSizes[i]));
    const double listing = reporter.nanosecondsPerIteration(runName("BM_ListItems", kSizes[i]));
    const double decode = reporter.nanosecondsPerIteration(runName("BM_DecodeReply", kSizes[i]));
    enumeration.push_back(changes);
    decoding.push_back(decode);
    if (changes > 0 && decode > 0) {
      benchsupport::reportRatio(what + " vs decoding its reply alone (goal <= 2)",
                                changes / decode);
    }
    if (changes > 0 && listing > 0) {
      // For the record: how much of it the client's request and decoding already take.
      benchsupport::reportRatio(
          "listItems of " + std::to_string(kSizes[i]) + " items alone vs decoding its reply alone",
          listing / decode);
      benchsupport::reportRatio(what + " vs listItems alone", changes / listing);
    }
    if (i > 0 && changes > 0 && enumeration[i - 1] > 0 && decode > 0 && decoding[i - 1] > 0) {
      // The tenfold step measures the machine as much as the program (the decode alone grows
      // far more than tenfold where page faults are costly), so it is held against the
      // decode's own growth over the same step.
      const std::string previous = std::to_string(kSizes[i - 1]) + " items";
      const double step = changes / enumeration[i - 1];
      const double decodeStep = decode / decoding[i - 1];
      benchsupport::reportRatio(what + " vs " + previous, step);
      benchsupport::reportRatio(
          "decoding the reply of " + std::to_string(kSizes[i]) + " items vs " + previous,
          decodeStep);
      benchsupport::reportRatio("enumerateChanges' growth from " + previous + " to " +
                                    std::to_string(kSizes[i]) +
                                    " items vs decoding's growth over the same step (goal <= 1.2)",
                                step / decodeStep);
    }
    const double replySize = static_cast<double>(workloads[i]->reply.size());
    if (peaks[i]) {
      benchsupport::reportFigure(what + " peak memory", *peaks[i] / 1e6, "MB");
      // Below 100,000 items fixed costs (the program, the socket, the buffers) dominate it.
      const bool hasGoal = kSizes[i] >= 100000;
      benchsupport::reportRatio(
          what + " peak memory vs reply size" + (hasGoal ? " (goal < 4)" : ""),
          *peaks[i] / replySize);
    }
    if (listingPeaks[i]) {
      benchsupport::reportRatio(
          "listItems of " + std::to_string(kSizes[i]) + " items alone peak memory vs reply size",
          *listingPeaks[i] / replySize);
    }
  }
  return 0;
}
