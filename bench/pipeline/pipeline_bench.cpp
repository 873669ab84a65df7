// The driver's own cost per agent iteration (one tool call, an instant model and tool) against the
// bare store appends of that iteration, and the cost of one context build as the step grows.
// Times are wall time: appends wait on fsync, which CPU time does not count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/instant_tools.hpp"
#include "events/store/sqlite_store.hpp"
#include "handlers/step_tasks.hpp"
#include "policy/shell_policy.hpp"
#include "runtime/context/context_window.hpp"

namespace {

using namespace kelo;
namespace fs = std::filesystem;

struct Store {
  Store() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("kelo-bench-pipe-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir);
    store = std::make_shared<events::SqliteEventStore>(std::move(*events::SqliteEventStore::open(dir / "e.db")));
    bus = std::make_shared<events::EventBus>(store);
  }
  ~Store() {
    bus.reset();
    store.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  events::EventStorePtr store;
  events::EventBusPtr bus;
};

struct ToolCaller : llm::LlmProvider {
  std::string debug() const override { return "ToolCaller"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest&, const task::CancelToken*) const override {
    llm::ChatResponse r;
    r.message = llm::Message::assistant("working", {{"c", "lookup", R"({"q":"x"})"}});
    return r;
  }
};

using bench::Catalog;
using bench::Instant;

constexpr std::uint64_t kIterations = 10;

// KELO_BENCH_SMOKE=1 (the test suite's smoke run): the smallest sizes, only to show each case runs.
const bool kSmoke = std::getenv("KELO_BENCH_SMOKE") != nullptr;

void BM_AgentIterations(benchmark::State& state) {
  Store s;
  auto rules = std::make_shared<vuve::OrchestratorRules>();
  rules->shell_policy = std::make_shared<const policy::ShellPolicy>(config::PolicyConfig{});
  handlers::StepShared shared;
  shared.run_stream_id = "run";
  shared.correlation_id = uuid::Uuid::new_v4();
  shared.bus = s.bus;
  shared.catalog = std::make_shared<Catalog>();
  shared.executor = std::make_shared<Instant>();
  shared.orchestrator = std::make_shared<const vuve::Orchestrator>(rules, s.bus);
  shared.memory = std::make_shared<engine::RunMemory>(s.bus);
  handlers::AgentStepInputs in;
  in.agent.name = "a";
  in.agent.tools = {"lookup"};
  in.agent.max_iterations = kIterations;
  in.task = "go";
  in.provider = std::make_shared<ToolCaller>();
  in.store = s.store;
  int n = 0;
  for (auto _ : state) {
    in.step_id = "s" + std::to_string(n++);
    benchmark::DoNotOptimize(handlers::run_agent_step(in, shared));
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_AgentIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

// The six appends one such iteration makes, with the same payloads, and nothing else.
void BM_BareAppendsPerIteration(benchmark::State& state) {
  Store s;
  const auto corr = uuid::Uuid::new_v4();
  int n = 0;
  for (auto _ : state) {
    const std::string step = "run:step:s" + std::to_string(n++);
    for (std::uint64_t i = 1; i <= kIterations; ++i) {
      std::vector<std::pair<std::string, events::EventKind>> batch = {
          {step, events::LlmCallStarted{i, 2 + 2 * i, 100}},
          {step, events::LlmCallCompleted{llm::Message::assistant("working", {{"c", "lookup", R"({"q":"x"})"}}), true,
                                          llm::TokenUsage{}, "working"}},
          {step, events::ToolCallRequested{"lookup", R"({"q":"x"})", "c"}},
          {"run", events::IntentionEmitted{"call_custom_tool", "{}"}},
          {"run", events::IntentionEvaluated{"call_custom_tool", "approved"}},
          {step, events::ToolCallCompleted{"c", "result text", "result text", false, 0, false}}};
      for (auto& [stream, kind] : batch) {
        auto e = events::Event::create(stream, std::move(kind), "engine").with_correlation(corr);
        benchmark::DoNotOptimize(s.store->append(e));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_BareAppendsPerIteration)->Unit(benchmark::kMillisecond)->UseRealTime();

// One agent iteration's events on the step stream: the model call, its reply with one tool call,
// the request and the 200-byte result.
void append_iteration(events::EventStore& store, std::uint64_t i) {
  const std::string id = "c" + std::to_string(i);
  std::vector<events::EventKind> kinds = {
      events::LlmCallStarted{i, 2 * i, 100},
      events::LlmCallCompleted{llm::Message::assistant("step", {{id, "read_file", R"({"path":"f"})"}}), true,
                               llm::TokenUsage{}, "step"},
      events::ToolCallRequested{"read_file", R"({"path":"f"})", id},
      events::ToolCallCompleted{id, std::string(200, 'x'), "x", false, 1, false}};
  for (auto& k : kinds) {
    auto e = events::Event::create("run:step:s", std::move(k), "engine");
    (void)store.append(e);
  }
}

runtime::ContextBuilder step_builder(const events::EventStorePtr& store) {
  runtime::ContextBuilder b;
  b.step_stream_id = "run:step:s";
  b.system_prompt = "You are a.";
  b.user_message = "go";
  b.store = store;
  return b;
}

// The build at the start of iteration N + 1 of a step: the stream holds N iterations and the
// builder has built once per iteration before, so it reads the last iteration's events only.
// Arg 1 = 1 builds from sequence 0 instead (a builder that keeps nothing).
void BM_ContextBuildAtIteration(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const bool from_zero = state.range(1) == 1;
  Store s;
  runtime::ContextBuilder warm = step_builder(s.store);
  for (std::uint64_t i = 1; i < n; ++i) {
    append_iteration(*s.store, i);
    (void)warm.build();
  }
  append_iteration(*s.store, n);
  const runtime::ContextBuilder cold = step_builder(s.store);
  std::size_t messages = 0;
  for (auto _ : state) {
    runtime::ContextBuilder b = from_zero ? cold : warm;
    const auto t0 = std::chrono::steady_clock::now();
    auto built = b.build();
    const auto t1 = std::chrono::steady_clock::now();
    messages = built ? built->size() : 0;
    benchmark::DoNotOptimize(built);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["messages"] = static_cast<double>(messages);
}
void iteration_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"iteration", "from_zero"});
  if (kSmoke) {
    b->Args({10, 0})->Args({10, 1});
    return;
  }
  b->Args({10, 0})->Args({100, 0})->Args({1000, 0})->Args({10, 1})->Args({1000, 1});
}
BENCHMARK(BM_ContextBuildAtIteration)
    ->Apply(iteration_args)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The parts of a build from sequence 0 over 1,000 events: 0 the store read with decoding, 1 the
// history from the events, 2 masking.
void BM_ContextBuildParts1000Events(benchmark::State& state) {
  Store s;
  // Each event is its own commit: the smoke run makes a tenth of them.
  for (std::uint64_t i = 1; i <= (kSmoke ? 25u : 250u); ++i) append_iteration(*s.store, i);
  const auto events = *s.store->read_stream("run:step:s", 0);
  const auto history = runtime::build_step_messages(events);
  if (state.range(0) == 0) {
    for (auto _ : state) benchmark::DoNotOptimize(s.store->read_stream("run:step:s", 0));
  } else if (state.range(0) == 1) {
    for (auto _ : state) benchmark::DoNotOptimize(runtime::build_step_messages(events));
  } else {
    for (auto _ : state) benchmark::DoNotOptimize(runtime::mask_old_observations(history, 10));
  }
}
BENCHMARK(BM_ContextBuildParts1000Events)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
