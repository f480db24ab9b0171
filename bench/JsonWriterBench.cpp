// The JSON writer against a plain string append of the same bytes (the floor).
#include <string>

#include "bench/support/BenchReport.h"
#include "platform/json/JsonWriter.h"

namespace {

void writeRecord(platform::JsonWriter& w, int i) {
  w.beginObject()
      .key("identifier")
      .string("item-" + std::to_string(i))
      .key("parentIdentifier")
      .string("root")
      .key("filename")
      .string("Quarterly report " + std::to_string(i) + ".pdf")
      .key("size")
      .number(std::int64_t{1048576} + i)
      .endObject();
}

void BM_JsonWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    platform::JsonWriter w;
    w.beginArray();
    for (int i = 0; i < 1000; ++i) writeRecord(w, i);
    w.endArray();
    auto text = w.take();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriter);

void BM_StringAppendFloor(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = "[";
    for (int i = 0; i < 1000; ++i) {
      if (i) out += ',';
      out += "{\"identifier\":\"item-" + std::to_string(i) +
             "\",\"parentIdentifier\":\"root\",\"filename\":\"Quarterly report " +
             std::to_string(i) + ".pdf\",\"size\":" + std::to_string(1048576 + i) + "}";
    }
    out += ']';
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StringAppendFloor);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::LineReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double writer = reporter.nanosecondsPerIteration("BM_JsonWriter");
  const double floor = reporter.nanosecondsPerIteration("BM_StringAppendFloor");
  if (writer > 0 && floor > 0)
    benchsupport::reportRatio("json writer vs string append", writer / floor);
  return 0;
}
