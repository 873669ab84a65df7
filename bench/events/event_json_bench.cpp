// Event::to_json and Event::from_json on a typical event (~300 bytes, one message payload) and on
// a tool result of 64 KiB and of 1 MiB (a tool's output can be megabytes).
#include <benchmark/benchmark.h>

#include "events/event.hpp"
#include "platform/json/reader.hpp"

namespace {

using namespace kelo::events;

Event typical_event() {
  Event e = Event::create("run-2f6c",
                          UserMessageReceived{kelo::llm::Message::user(
                                                  "Summarize the report in three points."),
                                              "telegram"},
                          "telegram");
  return std::move(e).with_correlation(kelo::uuid::Uuid::new_v4());
}

std::string listing(std::size_t bytes) {
  std::string result;
  for (std::size_t i = 0; result.size() < bytes; ++i)
    result += "-rw-r--r-- 1 kelo staff " + std::to_string(1000 + i * 37) + " Dec 15 05:31 report-" +
              std::to_string(i) + ".md\n";
  result.resize(bytes);
  return result;
}

Event tool_result_event(std::size_t bytes) {
  std::string result = listing(bytes);
  return Event::create("run-2f6c/step-fetch",
                       ToolCallCompleted{"call_01", result, result.substr(0, 200), false, 1234, false}, "tool.shell");
}

void BM_ToJson(benchmark::State& state, Event (*make)()) {
  Event e = make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = e.to_json();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["event_bytes"] = static_cast<double>(e.to_json().size());
}

void BM_FromJson(benchmark::State& state, Event (*make)()) {
  std::string text = make().to_json();
  for (auto _ : state) {
    auto e = Event::from_json(text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["event_bytes"] = static_cast<double>(text.size());
}

// Reference: the same text read into a generic value by the JSON reader alone.
void BM_GenericParse(benchmark::State& state, Event (*make)()) {
  std::string text = make().to_json();
  for (auto _ : state) {
    auto v = kelo::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

Event large_event() { return tool_result_event(64 * 1024); }
Event huge_event() { return tool_result_event(1024 * 1024); }

BENCHMARK_CAPTURE(BM_ToJson, typical, typical_event);
BENCHMARK_CAPTURE(BM_GenericParse, typical, typical_event);
BENCHMARK_CAPTURE(BM_FromJson, typical, typical_event);
BENCHMARK_CAPTURE(BM_ToJson, tool_result_64k, large_event);
BENCHMARK_CAPTURE(BM_FromJson, tool_result_64k, large_event);
BENCHMARK_CAPTURE(BM_ToJson, tool_result_1m, huge_event);

}  // namespace
