// Event::to_json and Event::from_json on a typical event (~300 bytes, one message payload) and on
// a tool result of 64 KiB and of 1 MiB (a tool's output can be megabytes).
//
// Every benchmark also reports `heap_bytes`: the bytes requested from operator new per iteration.
// A decode that requests far more than the event keeps grows and shrinks the heap's top on every
// call, and then its speed depends on what the process did before (how the allocator's heap lies,
// whether the system backs it with huge pages); a decode that requests about what it keeps does not.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>

#include "events/event.hpp"
#include "platform/json/reader.hpp"

namespace {
std::atomic<std::uint64_t> g_heap_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  g_heap_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Bytes requested per iteration since `start`.
void report_heap(benchmark::State& state, std::uint64_t start) {
  const std::uint64_t used = g_heap_bytes.load(std::memory_order_relaxed) - start;
  state.counters["heap_bytes"] =
      state.iterations() ? static_cast<double>(used) / static_cast<double>(state.iterations()) : 0.0;
}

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
  const std::uint64_t start = g_heap_bytes.load();
  for (auto _ : state) {
    std::string text = e.to_json();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  report_heap(state, start);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["event_bytes"] = static_cast<double>(e.to_json().size());
}

void BM_FromJson(benchmark::State& state, Event (*make)()) {
  std::string text = make().to_json();
  const std::uint64_t start = g_heap_bytes.load();
  for (auto _ : state) {
    auto e = Event::from_json(text);
    benchmark::DoNotOptimize(e);
  }
  report_heap(state, start);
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

// As a process reads a log: the 64 KiB event decoded between typical ones, the last 256 decoded
// events kept alive (a stream being read), so the heap holds small blocks around the large ones.
void BM_FromJsonAmongSmall(benchmark::State& state) {
  const std::string large = large_event().to_json();
  const std::string small = typical_event().to_json();
  std::deque<Event> kept;
  std::size_t bytes = 0;
  const std::uint64_t start = g_heap_bytes.load();
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      auto e = Event::from_json(small);
      if (!e) state.SkipWithError("decode failed");
      kept.push_back(std::move(*e));
    }
    auto e = Event::from_json(large);
    if (!e) state.SkipWithError("decode failed");
    kept.push_back(std::move(*e));
    while (kept.size() > 256) kept.pop_front();
    bytes += 8 * small.size() + large.size();
  }
  report_heap(state, start);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_ToJson, typical, typical_event);
BENCHMARK_CAPTURE(BM_GenericParse, typical, typical_event);
BENCHMARK_CAPTURE(BM_FromJson, typical, typical_event);
BENCHMARK_CAPTURE(BM_ToJson, tool_result_64k, large_event);
BENCHMARK_CAPTURE(BM_FromJson, tool_result_64k, large_event);
BENCHMARK_CAPTURE(BM_ToJson, tool_result_1m, huge_event);
BENCHMARK_CAPTURE(BM_FromJson, tool_result_1m, huge_event);
BENCHMARK(BM_FromJsonAmongSmall);

}  // namespace
