#include "runtime/router/event_router.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "approval/close_requests.hpp"
#include "approval/terminal.hpp"
#include "events/store/effect_barrier.hpp"
// The router is the front door of served runs: it calls the pipeline driver above it.
#include "handlers/run_pipeline.hpp"
#include "platform/stdout/checked_output.hpp"
#include "platform/task/park.hpp"
#include "platform/text/visible.hpp"
#include "platform/uuid/parse.hpp"
#include "runtime/assembly/services/run_services.hpp"

namespace kelo::router {

namespace {

void stdout_console(std::string_view text) {
  (void)events::sync_before_effect();  // what a line reports is on the disk before it is read
  std::lock_guard lock(approval::console_output_lock());
  stdoutput::write(text);
}

bool publish_completion(events::EventBus& bus, const std::string& stream, const std::string& pipeline, bool success,
                        std::optional<std::string> final_output, std::optional<std::string> error,
                        const uuid::Uuid& correlation) {
  events::PipelineCompleted completed{pipeline, success, std::move(final_output), std::move(error)};
  auto published = bus.publish(
      events::Event::create(stream, std::move(completed), std::string(kRouterSource)).with_correlation(correlation));
  if (const auto& store = bus.store()) (void)store->checkpoint();
  return published.has_value();
}

}  // namespace

// A request from its acceptance to its completion: the request and whether its completion is out.
struct RunState {
  AcceptedRequest request;
  std::atomic<bool> closed{false};
};

// A runner thread and the request it is running, if any.
struct Runner {
  task::Task task;
  std::shared_ptr<RunState> current;  // under the pool's mutex
};

struct EventRouter::Pool : std::enable_shared_from_this<EventRouter::Pool> {
  assembly::SharedRuntime runtime;
  std::shared_ptr<handlers::RunOwner> owner;
  std::size_t max_runs = 1;
  std::function<void(std::string_view)> console;  // the router's, for the line of a failed run

  mutable std::mutex mutex;
  std::deque<std::shared_ptr<RunState>> queue;
  std::vector<std::shared_ptr<Runner>> runners;
  std::size_t runner_count = 0;  // runner threads started and not ended
  std::size_t starting = 0;      // runner threads started that have not taken a request yet
  std::size_t active = 0;        // runs going that are not waiting for a person
  std::size_t waiting = 0;       // runs waiting for a person that gave their slot back
  bool stopping = false;

  // A run's slot among the `max_runs`: given back while any of its steps waits for a person (at
  // most kMaxWaitingRuns runs at once; past them a waiting run keeps its slot).
  struct RunSlot final : task::Parkable {
    explicit RunSlot(std::shared_ptr<Pool> p) : pool(std::move(p)) {}
    void park() override {
      std::unique_lock lock(pool->mutex);
      if (parked++ > 0 || pool->waiting >= kMaxWaitingRuns) return;
      released = true;
      ++pool->waiting;
      --pool->active;
      pool->start_runner(lock);
    }
    // The run goes on at once, past the limit if need be; no request starts until it is below again.
    void unpark() override {
      std::lock_guard lock(pool->mutex);
      if (--parked > 0 || !released) return;
      released = false;
      --pool->waiting;
      ++pool->active;
    }
    std::shared_ptr<Pool> pool;
    std::size_t parked = 0;  // the run's threads in a wait, under the pool's mutex
    bool released = false;
  };

  // Starts a runner when a request waits and the runs going (or about to) leave room for it. With
  // no runner at all left, the waiting requests are closed as failed to start. Takes `lock` (on
  // the pool's mutex) and may release it.
  void start_runner(std::unique_lock<std::mutex>& lock);

  // Publishes the run's completion unless it is out already (from the run itself, from `drain` or
  // from the router's end), so every accepted request gets exactly one; then the claim goes.
  void close_once(RunState& state, bool success, std::optional<std::string> final_output,
                  std::optional<std::string> error) {
    if (state.closed.exchange(true)) return;
    const AcceptedRequest& r = state.request;
    // An interrupted run's open questions to a human close with it (its driver denies them too when
    // it gets to its own close; only those still open are denied).
    if (error == kInterruptedError && runtime->store) {
      (void)approval::deny_open_requests(*runtime->store, r.stream, approval::kInterruptedReason,
                                         [this](events::Event e) { return runtime->bus->publish(std::move(e)); });
    }
    const bool logged = publish_completion(*runtime->bus, r.stream, r.pipeline, success, std::move(final_output),
                                           std::move(error), r.correlation);
    // A completion the log refused keeps the claim, so a later process closes the run.
    if (logged && owner) owner->release(r.stream, r.correlation);
  }

  // A runner's life: the queued requests one after the other, until none waits or the router stops.
  static void run_queue(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Runner>& self) {
    bool fresh = true;
    for (;;) {
      std::shared_ptr<RunState> next;
      {
        std::lock_guard lock(pool->mutex);
        if (fresh) --pool->starting;
        fresh = false;
        if (pool->stopping || pool->queue.empty() || pool->active >= pool->max_runs) {
          self->current.reset();
          --pool->runner_count;
          return;
        }
        next = std::move(pool->queue.front());
        pool->queue.pop_front();
        self->current = next;
        ++pool->active;
      }
      auto close = [&](bool success, std::optional<std::string> output, std::optional<std::string> error) {
        // The pipeline and the error may quote the request and tools: shown with controls escaped.
        if (!success && pool->console)
          pool->console(fmt::format("  -> run of '{}' failed (corr={}): {}\n", text::visible(next->request.pipeline),
                                    next->request.correlation.to_string(),
                                    text::visible(error.value_or("pipeline completed with errors"))));
        pool->close_once(*next, success, std::move(output), std::move(error));
      };
      {
        task::HeldSlot slot(std::make_shared<RunSlot>(pool));
        try {
          handle_request(*pool->runtime, next->request, pool->runtime->cancel, close);
        } catch (...) {
          // The slot must not be lost with the run.
          close(false, std::nullopt, "the run ended by an unexpected exception");
        }
      }
      std::lock_guard lock(pool->mutex);
      --pool->active;
    }
  }

  // Whether the log shows the request's run started or closed after the request: a process that
  // took it before this one lets it go only once its completion is in the log.
  bool already_run(const AcceptedRequest& r) const {
    if (!runtime->store) return false;
    auto events = runtime->store->read_stream(r.stream, r.sequence);
    if (!events) return false;
    return std::any_of(events->begin(), events->end(), [&](const events::Event& e) {
      return e.correlation_id == r.correlation &&
             (e.kind.get_if<events::WorkflowStarted>() || e.kind.get_if<events::PipelineCompleted>());
    });
  }

  // Takes the request's run for this process (handlers/liveness.hpp): false when another process
  // holds it, or has run it already.
  bool take(const AcceptedRequest& r) {
    if (!owner) return true;
    switch (owner->take({handlers::RunKind::Served, r.stream, r.pipeline, r.correlation, true})) {
      case handlers::Take::Held: return true;
      case handlers::Take::Lost: return false;
      case handlers::Take::Taken: break;
    }
    if (!already_run(r)) return true;
    owner->release(r.stream, r.correlation);
    return false;
  }

  // Stops starting requests and takes out those still waiting, for their closing.
  std::deque<std::shared_ptr<RunState>> stop_queue() {
    std::lock_guard lock(mutex);
    stopping = true;
    return std::exchange(queue, {});
  }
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
  (void)publish_completion(bus, stream, pipeline, success, std::move(final_output), std::move(error), correlation);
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

std::size_t default_max_concurrent_runs() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::max<std::size_t>(4, 2 * cores);
}

EventRouter::EventRouter(assembly::SharedRuntime runtime) : console_(stdout_console), pool_(std::make_shared<Pool>()) {
  pool_->runtime = std::move(runtime);
  pool_->max_runs = default_max_concurrent_runs();
  pool_->console = console_;
}

EventRouter::~EventRouter() {
  for (auto& waiting : pool_->stop_queue()) {
    pool_->close_once(*waiting, false, std::nullopt, std::string(kInterruptedError));
  }
  std::lock_guard lock(pool_->mutex);
  for (auto& r : pool_->runners) {
    if (r->task.finished()) {
      (void)r->task.join();
    } else if (r->task.joinable()) {
      r->task.detach();
    }
  }
  pool_->runners.clear();
}

EventRouter& EventRouter::with_pipelines(const std::vector<std::string>& names) {
  pipelines_ = std::set<std::string>(names.begin(), names.end());
  return *this;
}

EventRouter& EventRouter::with_console(std::function<void(std::string_view)> console) {
  console_ = std::move(console);
  pool_->console = console_;
  return *this;
}

EventRouter& EventRouter::with_max_concurrent_runs(std::size_t n) {
  std::lock_guard lock(pool_->mutex);
  pool_->max_runs = std::max<std::size_t>(n, 1);
  return *this;
}

std::size_t EventRouter::max_concurrent_runs() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->max_runs;
}

EventRouter& EventRouter::with_owner(std::shared_ptr<handlers::RunOwner> owner) {
  pool_->owner = std::move(owner);
  return *this;
}

bool EventRouter::serves(const events::Event& event) const {
  const auto* request = event.kind.get_if<events::PipelineRequested>();
  if (request == nullptr) return false;
  if (pipelines_ && !pipelines_->contains(request->pipeline)) return false;
  return !is_self_run_request(event, request->pipeline);
}

std::optional<AcceptedRequest> EventRouter::accept(const events::Event& event) const {
  if (!serves(event)) return std::nullopt;
  const auto& request = *event.kind.get_if<events::PipelineRequested>();
  // Without a correlation the request's own id is the run's: every process names the run alike.
  return AcceptedRequest{request.pipeline, event.stream_id, request.inputs, event.correlation_id.value_or(event.id),
                         event.sequence};
}

bool EventRouter::run(const events::Subscription& sub, const task::CancelToken& stop) {
  for (;;) {
    auto event = sub.recv(stop);
    if (!event) return event.error() == task::RecvError::Closed;
    auto accepted = accept(**event);
    if (!accepted || !pool_->take(*accepted)) continue;
    // The pipeline and stream are the request's, from outside: shown with their controls escaped.
    console_(fmt::format("  -> received PipelineRequested for '{}' (corr={}, stream={})\n",
                         text::visible(accepted->pipeline), accepted->correlation.to_string(),
                         text::visible(accepted->stream)));
    queue(std::move(*accepted));
  }
}

bool EventRouter::submit(AcceptedRequest request) {
  if (!pool_->take(request)) return false;
  queue(std::move(request));
  return true;
}

void EventRouter::queue(AcceptedRequest request) {
  auto state = std::make_shared<RunState>();
  state->request = std::move(request);
  std::unique_lock lock(pool_->mutex);
  if (pool_->stopping) {
    lock.unlock();
    pool_->close_once(*state, false, std::nullopt, std::string(kInterruptedError));
    return;
  }
  pool_->queue.push_back(state);
  pool_->start_runner(lock);
}

void EventRouter::Pool::start_runner(std::unique_lock<std::mutex>& lock) {
  std::erase_if(runners, [](const std::shared_ptr<Runner>& runner) {
    if (!runner->task.finished()) return false;
    (void)runner->task.join();
    return true;
  });
  if (stopping || queue.size() <= starting || active + starting >= max_runs) return;
  auto runner = std::make_shared<Runner>();
  ++runner_count;
  ++starting;
  auto task = task::Task::spawn([pool = shared_from_this(), runner] { Pool::run_queue(pool, runner); }, "serve-run");
  if (task) {
    runner->task = std::move(*task);
    runners.push_back(std::move(runner));
    return;
  }
  --runner_count;
  --starting;
  // With no runner at all, nothing queued can start: answered as runs that failed to start.
  if (runner_count > 0) return;
  auto left = std::exchange(queue, {});
  lock.unlock();
  for (auto& w : left) close_once(*w, false, std::nullopt, "failed to start the run: " + task.error());
}

std::size_t EventRouter::drain(task::Clock::duration timeout) {
  for (auto& waiting : pool_->stop_queue()) {
    pool_->close_once(*waiting, false, std::nullopt, std::string(kInterruptedError));
  }
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard lock(pool_->mutex);
    runners.swap(pool_->runners);
  }
  const task::Deadline deadline = task::deadline_after(timeout);
  std::size_t left = 0;
  for (auto& r : runners) {
    if (r->task.join_for(task::remaining(deadline))) continue;
    std::shared_ptr<RunState> current;
    {
      std::lock_guard lock(pool_->mutex);
      current = r->current;
    }
    if (current) {
      ++left;
      pool_->close_once(*current, false, std::nullopt, std::string(kInterruptedError));
    }
    r->task.detach();
  }
  return left;
}

std::size_t EventRouter::in_flight() const {
  std::lock_guard lock(pool_->mutex);
  std::size_t n = 0;
  for (const auto& r : pool_->runners) n += r->current ? 1 : 0;
  return n;
}

std::size_t EventRouter::queued() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->queue.size();
}

}  // namespace kelo::router
