#include "runtime/router/event_router.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "approval/terminal.hpp"
// The router is the front door of served runs: it calls the pipeline driver above it.
#include "handlers/run_pipeline.hpp"
#include "platform/uuid/parse.hpp"
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::router {

namespace {

void stdout_console(std::string_view text) {
  std::lock_guard lock(approval::console_output_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// What the run's thread and the router share: the request and whether its completion is out.
struct RunState {
  AcceptedRequest request;
  std::atomic<bool> closed{false};
};

// Publishes the run's completion unless it has been published already (by the run itself or by
// `drain`), so every served run gets exactly one.
void close_once(RunState& state, events::EventBus& bus, bool success, std::optional<std::string> final_output,
                std::optional<std::string> error) {
  if (state.closed.exchange(true)) return;
  publish_pipeline_completed(bus, state.request.stream, state.request.pipeline, success, std::move(final_output),
                             std::move(error), state.request.correlation);
}

}  // namespace

struct EventRouter::InFlight {
  std::shared_ptr<RunState> state;
  task::Task task;
};

// Who already runs the request: the driver of an announced run (`kelo run`, Python's
// `Runtime.run_pipeline`, an MCP `tools/call`) publishes its own PipelineRequested with the source
// "engine" on the stream "pipeline-{pipeline}-{uuid}" it made for the run; the opening of a fork
// (`kelo resume`, the observe screen) has the same source and form and is appended straight to the
// store, so another serve process sees it through its watcher; an MCP task publishes its request
// with the source "mcp" on "mcp-task-{task id}". Requests of connectors carry the connector's entry
// name as source and a stream of its configuration or of the message; those of other programs
// (Python's EventStore, a script) whatever they choose. Only the exact shapes above are skipped:
// the uuid must be a canonical lowercase one and the pipeline in the stream must be the requested
// one. A connector entry named "engine" (or "mcp") that also puts its requests on a stream of
// exactly that shape is indistinguishable from a running driver and is not served.
bool is_self_run_request(const events::Event& event, std::string_view pipeline) {
  std::string_view stream = event.stream_id;
  if (event.source == "mcp") return stream.starts_with("mcp-task-");
  if (event.source != "engine") return false;
  const std::string prefix = fmt::format("pipeline-{}-", pipeline);
  if (!stream.starts_with(prefix)) return false;
  std::string_view id = stream.substr(prefix.size());
  auto parsed = uuid::parse(id);
  return parsed && parsed->to_string() == id;
}

void publish_pipeline_completed(events::EventBus& bus, const std::string& stream, const std::string& pipeline,
                                bool success, std::optional<std::string> final_output,
                                std::optional<std::string> error, const uuid::Uuid& correlation) {
  (void)bus.publish(events::Event::create(stream,
                                          events::PipelineCompleted{pipeline, success, std::move(final_output),
                                                                    std::move(error)},
                                          std::string(kRouterSource))
                        .with_correlation(correlation));
  if (const auto& store = bus.store()) (void)store->checkpoint();
}

void handle_request(const assembly::Runtime& runtime, const AcceptedRequest& request, const task::CancelToken& cancel,
                    const CloseRun& close) {
  if (!runtime.project->pipelines.contains(request.pipeline)) {
    close(false, std::nullopt, fmt::format("pipeline '{}' not found", request.pipeline));
    return;
  }
  handlers::PipelineRunRequest run;
  run.pipeline = request.pipeline;
  run.stream_id = request.stream;
  run.inputs = request.inputs;
  run.correlation_id = request.correlation;
  handlers::RunServices services = assembly::run_services(runtime);
  services.cancel = cancel;
  auto result = handlers::run_pipeline(services, std::move(run));
  if (!result) {
    close(false, std::nullopt, std::move(result.error()));
  } else {
    close(result->success, std::move(result->final_output), std::nullopt);
  }
}

EventRouter::EventRouter(assembly::SharedRuntime runtime) : runtime_(std::move(runtime)), console_(stdout_console) {}

// Runs still going are left to end on their own (each holds the runtime); `drain` is how a caller
// waits for them.
EventRouter::~EventRouter() {
  for (auto& r : runs_) {
    if (r->task.finished()) {
      (void)r->task.join();
    } else if (r->task.joinable()) {
      r->task.detach();
    }
  }
}

EventRouter& EventRouter::with_pipelines(const std::vector<std::string>& names) {
  pipelines_ = std::set<std::string>(names.begin(), names.end());
  return *this;
}

EventRouter& EventRouter::with_console(std::function<void(std::string_view)> console) {
  console_ = std::move(console);
  return *this;
}

std::optional<AcceptedRequest> EventRouter::accept(const events::Event& event) const {
  const auto* request = event.kind.get_if<events::PipelineRequested>();
  if (request == nullptr) return std::nullopt;
  if (pipelines_ && !pipelines_->contains(request->pipeline)) return std::nullopt;
  if (is_self_run_request(event, request->pipeline)) return std::nullopt;
  return AcceptedRequest{request->pipeline, event.stream_id, request->inputs,
                         event.correlation_id.value_or(uuid::Uuid::new_v4())};
}

bool EventRouter::run(const events::Subscription& sub, const task::CancelToken& stop) {
  for (;;) {
    auto event = sub.recv(stop);
    if (!event) return event.error() == task::RecvError::Closed;
    auto accepted = accept(**event);
    if (!accepted) continue;
    console_(fmt::format("  -> received PipelineRequested for '{}' (corr={}, stream={})\n", accepted->pipeline,
                         accepted->correlation.to_string(), accepted->stream));
    spawn(std::move(*accepted));
  }
}

void EventRouter::spawn(AcceptedRequest request) {
  auto state = std::make_shared<RunState>();
  state->request = std::move(request);
  auto body = [state, runtime = runtime_] {
    handle_request(*runtime, state->request, runtime->cancel,
                   [&](bool success, std::optional<std::string> output, std::optional<std::string> error) {
                     close_once(*state, *runtime->bus, success, std::move(output), std::move(error));
                   });
  };
  auto task = task::Task::spawn(std::move(body), "serve-run");
  if (!task) {
    // No thread for the run: it is answered as a run that failed to start.
    close_once(*state, *runtime_->bus, false, std::nullopt, "failed to start the run: " + task.error());
    return;
  }
  std::lock_guard<std::mutex> g(mutex_);
  std::erase_if(runs_, [](const std::shared_ptr<InFlight>& r) {
    if (!r->task.finished()) return false;
    (void)r->task.join();
    return true;
  });
  runs_.push_back(std::make_shared<InFlight>(InFlight{std::move(state), std::move(*task)}));
}

std::size_t EventRouter::drain(task::Clock::duration timeout) {
  std::vector<std::shared_ptr<InFlight>> runs;
  {
    std::lock_guard<std::mutex> g(mutex_);
    runs.swap(runs_);
  }
  const task::Deadline deadline = task::deadline_after(timeout);
  std::size_t left = 0;
  for (auto& r : runs) {
    if (r->task.join_for(task::remaining(deadline))) continue;
    ++left;
    close_once(*r->state, *runtime_->bus, false, std::nullopt, std::string(kInterruptedError));
    r->task.detach();
  }
  return left;
}

std::size_t EventRouter::in_flight() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::size_t n = 0;
  for (const auto& r : runs_) n += r->task.finished() ? 0 : 1;
  return n;
}

}  // namespace kelo::router
