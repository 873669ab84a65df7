// The driver's own cost per agent iteration (one tool call, an instant model and tool) against the
// bare store appends of that iteration, and the context build over a 1,000-event step stream.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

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

struct Catalog : runtime::ToolCatalog {
  std::optional<llm::ToolDefinition> definition(std::string_view n) const override {
    return llm::ToolDefinition{std::string(n), "d", json::Value::object()};
  }
  bool no_resume(std::string_view) const override { return false; }
  bool requires_approval(std::string_view) const override { return false; }
  events::Intention build_intention(std::string_view n, std::string_view a) const override {
    return {events::Intention::CallCustomTool{std::string(n), std::string(a)}};
  }
};

struct Instant : runtime::ActionExecutor {
  std::expected<std::string, std::string> execute(std::string_view, std::string_view,
                                                  const runtime::ToolCallContext&) const override {
    return std::string("result text");
  }
};

constexpr std::uint64_t kIterations = 10;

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
BENCHMARK(BM_AgentIterations)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_BareAppendsPerIteration)->Unit(benchmark::kMillisecond);

void BM_ContextBuild1000Events(benchmark::State& state) {
  Store s;
  for (int i = 0; i < 500; ++i) {
    const std::string id = "c" + std::to_string(i);
    auto a = events::Event::create(
        "run:step:s", events::LlmCallCompleted{llm::Message::assistant("step", {{id, "read_file", R"({"path":"f"})"}}),
                                               true, llm::TokenUsage{}, "step"},
        "engine");
    (void)s.store->append(a);
    auto t = events::Event::create("run:step:s", events::ToolCallCompleted{id, std::string(200, 'x'), "x", false, 1, false},
                                   "engine");
    (void)s.store->append(t);
  }
  runtime::ContextBuilder b;
  b.step_stream_id = "run:step:s";
  b.system_prompt = "You are a.";
  b.user_message = "go";
  b.store = s.store;
  const auto events = *s.store->read_stream("run:step:s", 0);
  const auto history = runtime::build_step_messages(events);
  if (state.range(0) == 0) {
    for (auto _ : state) benchmark::DoNotOptimize(b.build());
  } else if (state.range(0) == 2) {
    for (auto _ : state) benchmark::DoNotOptimize(runtime::build_step_messages(events));
  } else if (state.range(0) == 3) {
    for (auto _ : state) benchmark::DoNotOptimize(runtime::mask_old_observations(history, 10));
  } else {
    // The store read alone, for comparison.
    for (auto _ : state) benchmark::DoNotOptimize(s.store->read_stream("run:step:s", 0));
  }
}
BENCHMARK(BM_ContextBuild1000Events)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
