// Decoding a "listItems" reply of 100,000 items into RemoteItemList, against simdjson's own
// validation of the same text (the floor of the work) and Node's JSON.parse of it (what the host
// app's runtime does), with the decode's peak memory.
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "bench/support/BenchReport.h"
#include "bench/support/ResidentMemory.h"
#include "bench/support/RunTool.h"
#include "macos/VessamoorProvider/BackendMessages.h"
#include "tests/support/TempDir.h"

namespace {

using Envelope = vessamoor::BackendResponseEnvelope<vessamoor::RemoteItemList>;

constexpr int kItems = 100000;

// A reply as the host app writes it: compact, paths for identifiers, every member set.
std::string makeReply() {
  std::string text =
      R"({"jsonrpc":"2.0","id":"7F0C2B4E-1111-4222-8333-944455556666","result":{"items":[)";
  char item[512];
  for (int i = 0; i < kItems; ++i) {
    const int folder = i / 100;
    const bool isFolder = i % 20 == 0;
    const int length = std::snprintf(
        item, sizeof item,
        R"(%s{"identifier":"Projects/Area %d/report-%06d.pdf","parentIdentifier":"Projects/Area %d",)"
        R"("filename":"report-%06d.pdf","isFolder":%s,"size":%d,"contentVersion":"%x-%x",)"
        R"("modifiedAt":"2026-%02d-%02dT%02d:%02d:%02d.%03dZ","permissions":{"canAddChildren":%s,)"
        R"("canRename":true,"canMove":true,"canDelete":true,"canWriteContents":%s}})",
        i ? "," : "", folder, i, folder, i, isFolder ? "true" : "false", 1000 + i * 37,
        0x5f000000 + i, 4096 + i, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000,
        isFolder ? "true" : "false", isFolder ? "false" : "true");
    text.append(item, static_cast<std::size_t>(length));
  }
  text += "]}}";
  // Room for the parser's padding, as a reader's line buffer usually has: read in place.
  text.reserve(text.size() + vessamoor::kJsonReadPadding);
  return text;
}

const std::string& reply() {
  static const std::string text = makeReply();
  return text;
}

// The same text without spare capacity, made once like the one above. Made afresh for every run
// instead, this 34 MB string lands in the heap's free top, and when it is freed glibc gives the
// heap back to the system: the next decodes then fault all their memory in again, which costs
// far more than the decoder's copy and has nothing to do with it.
const std::string& tightReply() {
  static const std::string text = [] {
    std::string tight = reply();
    tight.shrink_to_fit();
    return tight;
  }();
  return text;
}

void BM_DecodeRemoteItemList(benchmark::State& state) {
  const std::string& text = reply();
  for (auto _ : state) {
    auto decoded = vessamoor::decode<Envelope>(text);
    if (!decoded.ok() || decoded.value().result->items.size() != kItems) {
      state.SkipWithError("the reply did not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeRemoteItemList)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The same text without spare capacity: the decoder copies it first.
void BM_DecodeRemoteItemListCopied(benchmark::State& state) {
  const std::string& text = tightReply();
  if (text.capacity() - text.size() >= vessamoor::kJsonReadPadding) {
    state.SkipWithError("the text has room for the padding: nothing would be copied");
    return;
  }
  for (auto _ : state) {
    auto decoded = vessamoor::decode<Envelope>(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeRemoteItemListCopied)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// simdjson's full validation of the text and nothing else (its DOM parser, reused).
void BM_SimdjsonValidationFloor(benchmark::State& state) {
  const std::string& text = reply();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto error = parser.parse(text.data(), text.size(), false).error();
    if (error) {
      state.SkipWithError(simdjson::error_message(error));
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonValidationFloor)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Node's JSON.parse of the same text, warmed up, in MB/s; none when node cannot run.
std::optional<double> nodeJsonParseRate(const std::string& text) {
  static const char kScript[] =
      "const t = require('fs').readFileSync(process.argv[1], 'utf8');"
      "for (let i = 0; i < 5; i++) JSON.parse(t);"
      "let n = 0, s = 0; const start = process.hrtime.bigint();"
      "do { JSON.parse(t); n++; s = Number(process.hrtime.bigint() - start) / 1e9; }"
      " while (s < 2 || n < 5);"
      "console.log(Buffer.byteLength(t) * n / s / 1e6);";
  try {
    const testsupport::TempDir folder;
    const auto file = folder / "reply.json";
    testsupport::writeFile(file, text);
    const std::string out = benchsupport::runTool({"node", "-e", kScript, file.string()});
    if (out.empty()) return std::nullopt;
    return std::strtod(out.c_str(), nullptr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The decode's peak memory in bytes: the growth of the peak resident set over one decode, in
// a child process that starts with the text already resident and the heap trimmed.
std::optional<double> decodePeakBytes(const std::string& text) {
  return benchsupport::peakGrowthInChild([&text]() -> std::function<bool()> {
    return [&text] {
      auto decoded = vessamoor::decode<Envelope>(text);
      benchmark::DoNotOptimize(decoded);
      return true;
    };
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string& text = reply();
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  benchsupport::reportFigure("listItems reply size", megabytes, "MB");
  benchsupport::reportFigure("listItems reply items", kItems, "");

  // Before anything else allocates, so that the child starts from a clean heap.
  const auto peak = decodePeakBytes(text);

  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double decode =
      reporter.counter("BM_DecodeRemoteItemList/repeats:7_median", "bytes_per_second") / 1e6;
  const double floor =
      reporter.counter("BM_SimdjsonValidationFloor/repeats:7_median", "bytes_per_second") / 1e6;
  const double copied =
      reporter.counter("BM_DecodeRemoteItemListCopied/repeats:7_median", "bytes_per_second") / 1e6;
  if (decode > 0 && floor > 0) {
    // For the record, without a goal: a strict decoder checks every value, which validation
    // alone does not, and it already runs at several times node's rate.
    benchsupport::reportRatio("decode vs simdjson validation", decode / floor);
  }
  if (decode > 0 && copied > 0) {
    // Time per text: the copied path against the in-place one.
    benchsupport::reportRatio("decode of a text without spare capacity vs in place (goal <= 1.1)",
                              decode / copied);
  }
  if (const auto node = nodeJsonParseRate(text)) {
    benchsupport::reportFigure("node JSON.parse rate", *node, "MB/s");
    if (decode > 0)
      benchsupport::reportRatio("decode vs node JSON.parse (goal >= 3)", decode / *node);
  } else {
    std::printf("node JSON.parse rate: unavailable (node did not run)\n");
  }
  if (peak) {
    benchsupport::reportFigure("decode peak memory", *peak / 1e6, "MB");
    benchsupport::reportRatio("decode peak memory vs text (goal < 3)",
                              *peak / static_cast<double>(text.size()));
  }
  return 0;
}
