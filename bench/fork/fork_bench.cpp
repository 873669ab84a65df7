// Forking a run whose frozen step streamed 1,600 events (a long agent loop), to the fork's first new
// model request, against the copying alone: reading that step stream and writing it back under a
// new stream in one transaction, and the same copy as one append per event.
// Times are wall time: appends wait on fsync, which CPU time does not count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/instant_tools.hpp"
#include "config/loader.hpp"
#include "events/store/sqlite_store.hpp"
#include "handlers/resume_pipeline.hpp"
#include "policy/shell_policy.hpp"

namespace {

using namespace kelo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// KELO_BENCH_SMOKE=1 (the test suite's smoke run): a tenth of the events and one iteration each,
// only to show each case runs.
const bool kSmoke = std::getenv("KELO_BENCH_SMOKE") != nullptr;
const std::size_t kStepEvents = kSmoke ? 160 : 1600;
const int kRepeats = kSmoke ? 1 : 5;

using bench::Catalog;
using bench::Instant;

// Notes when the first request arrives, then fails it: the fork's run ends there.
struct FirstRequest : llm::LlmProvider {
  std::string debug() const override { return "FirstRequest"; }
  std::expected<llm::ChatResponse, llm::LlmError> chat(const llm::ChatRequest&, const task::CancelToken*) const override {
    if (!seen) seen = Clock::now();
    return std::unexpected(llm::LlmError::api(503, "bench"));
  }
  mutable std::optional<Clock::time_point> seen;
};

// A project with `gather` (agent) -> `report` (agent), and a parent run in which gather streamed
// kStepEvents events (tool calls and their results, closed by a final answer) and report failed.
struct Fixture {
  Fixture() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("kelo-bench-fork-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir / "proj" / "agents");
    fs::create_directories(dir / "proj" / "pipelines");
    std::ofstream(dir / "proj" / "project.yml") << "name: bench\n";
    std::ofstream(dir / "proj" / "agents" / "worker.yml") << "name: worker\ntools: []\n";
    std::ofstream(dir / "proj" / "pipelines" / "long.yml")
        << "name: long\nsteps:\n  - {id: gather, agent: worker, task: G}\n"
           "  - {id: report, agent: worker, task: \"R ${steps.gather.output}\", depends_on: [gather]}\n";
    auto project = config::load_project(dir / "proj");
    if (!project) {
      std::fprintf(stderr, "%s\n", project.error().display().c_str());
      std::abort();
    }
    store = std::make_shared<events::SqliteEventStore>(std::move(*events::SqliteEventStore::open(dir / "events.db")));
    bus = std::make_shared<events::EventBus>(store);
    provider = std::make_shared<FirstRequest>();
    services.project = std::make_shared<const config::LoadedProject>(std::move(*project));
    services.project_root = (dir / "proj").string();
    services.store = store;
    services.bus = bus;
    services.provider = provider;
    services.catalog = std::make_shared<Catalog>();
    services.executor = std::make_shared<Instant>();
    auto rules = std::make_shared<vuve::OrchestratorRules>();
    rules->shell_policy = std::make_shared<const policy::ShellPolicy>(config::PolicyConfig{});
    services.orchestrator = std::make_shared<const vuve::Orchestrator>(rules, bus);
    services.console = [](std::string_view) {};

    const auto corr = uuid::Uuid::new_v4();
    auto ev = [&](const std::string& stream, events::EventKind kind, const char* source) {
      return events::Event::create(stream, std::move(kind), source).with_correlation(corr);
    };
    std::vector<events::Event> log;
    log.push_back(ev(parent, events::PipelineRequested{"long", {}}, "engine"));
    log.push_back(ev(parent, events::WorkflowStarted{"pipeline: long", 2}, "engine"));
    log.push_back(ev(parent, events::WorkflowNodeStarted{"gather", "agent=worker, task=\"G\""}, "engine"));
    const std::string sub = parent + ":step:gather";
    for (std::size_t i = 0; i < (kStepEvents - 2) / 2; ++i) {
      const std::string id = "call_" + std::to_string(i);
      log.push_back(ev(sub, events::ToolCallRequested{"lookup", R"({"q":"page )" + std::to_string(i) + "\"}", id}, "agent"));
      log.push_back(ev(sub, events::ToolCallCompleted{id, std::string(300, 'r'), std::string(100, 'r'), false, 3, false},
                       "tool:lookup"));
    }
    log.push_back(ev(sub, events::LlmCallStarted{kStepEvents / 2, kStepEvents, 400 * kStepEvents}, "agent"));
    events::LlmCallCompleted done;
    done.response_message = llm::Message::assistant("gathered", {});
    done.content_preview = "gathered";
    log.push_back(ev(sub, std::move(done), "agent"));
    log.push_back(ev(parent, events::WorkflowNodeCompleted{"gather", true}, "engine"));
    log.push_back(ev(parent, events::WorkflowNodeStarted{"report", "agent=worker, task=\"R\""}, "engine"));
    log.push_back(ev(parent, events::WorkflowNodeCompleted{"report", false}, "engine"));
    if (!store->append_batch(log, nullptr)) std::abort();
    if (store->count(sub, std::nullopt).value_or(0) != kStepEvents) std::abort();
  }
  ~Fixture() {
    bus.reset();
    store.reset();
    services = {};
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string parent = "pipeline-long-parent";
  std::shared_ptr<events::SqliteEventStore> store;
  events::EventBusPtr bus;
  std::shared_ptr<FirstRequest> provider;
  handlers::RunServices services;
};

// From the call to the fork's first model request (its re-executed step's first call).
void BM_ForkToFirstModelRequest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.provider->seen.reset();
    const auto start = Clock::now();
    auto out = handlers::execute_resume(f.services, {f.parent, "report"});
    if (out || !f.provider->seen) {
      state.SkipWithError("the fork did not reach its model request");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*f.provider->seen - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kStepEvents);
}
BENCHMARK(BM_ForkToFirstModelRequest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRepeats);

// The gather step's stream read back, each event made new for the stream "copy-<n>".
std::vector<events::Event> step_stream_copy(Fixture& f, int n) {
  auto events = f.store->read_stream(f.parent + ":step:gather", 1);
  if (!events) std::abort();
  const std::string target = "copy-" + std::to_string(n);
  for (auto& e : *events) {
    e.id = uuid::Uuid::new_v4();
    e.stream_id = target;
    e.sequence = 0;
  }
  return std::move(*events);
}

// The copying alone: the step stream read and written back under another stream in one batch.
void BM_CopyStepStreamInOneBatch(benchmark::State& state) {
  Fixture f;
  int n = 0;
  for (auto _ : state) {
    auto events = step_stream_copy(f, n++);
    if (!f.store->append_batch(events, nullptr)) state.SkipWithError("copy failed");
  }
  state.SetItemsProcessed(state.iterations() * kStepEvents);
}
BENCHMARK(BM_CopyStepStreamInOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRepeats);

// The same copy with one append per event, as forks were written before.
void BM_CopyStepStreamOneByOne(benchmark::State& state) {
  Fixture f;
  int n = 0;
  for (auto _ : state) {
    for (auto& e : step_stream_copy(f, n++)) {
      if (!f.store->append(e)) state.SkipWithError("copy failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kStepEvents);
}
BENCHMARK(BM_CopyStepStreamOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
