#include "runtime/router/event_router.hpp"

#include <algorithm>
#include <condition_variable>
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
#include "platform/task/channel.hpp"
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
  StartThread start_thread = [](std::move_only_function<void()> body) {
    return task::Task::spawn_small(std::move(body), "serve-run");
  };

  struct RunSlot;

  mutable std::mutex mutex;
  std::deque<std::shared_ptr<RunState>> queue;
  std::vector<std::shared_ptr<Runner>> runners;
  std::size_t runner_count = 0;  // runner threads started and not ended
  std::size_t starting = 0;      // runner threads started that have not taken a request yet
  std::size_t active = 0;        // runs holding a slot
  std::size_t waiting = 0;       // runs waiting for a person that gave their slot back
  // Runs back from a wait, waiting to take a slot again, oldest first: they go before the queue.
  std::deque<const void*> returning;
  std::condition_variable slot_freed;
  // Runs waiting for a person that keep their slot (kMaxWaitingRuns give theirs back already), oldest
  // first: the first to give it back when a waiting run returns.
  std::deque<RunSlot*> held_by_waits;
  bool stopping = false;
  bool said_held_up = false;     // the streak of requests held up by waits holding slots is told
  bool said_no_thread = false;   // the streak of runners that could not be started is told
  std::vector<std::string> lines;  // console lines to write once the mutex is released

  // A run's slot among the `max_runs`, and the run's threads that work in it (its own, and its step
  // threads: platform/task/park.hpp). Given back once every one of them waits, for a person or for the
  // others, while one waits for a person (at most kMaxWaitingRuns runs at once; past them a waiting
  // run keeps its slot); taken again, before any of them works again, once a slot is free: runs back
  // from a wait take the free slots in the order they came back, before any request starts.
  struct RunSlot final : task::Parkable {
    explicit RunSlot(std::shared_ptr<Pool> p) : pool(std::move(p)) {}
    void enter() override { change(+1, 0); }
    void leave() override { change(-1, 0); }
    void park() override { change(-1, +1); }
    void unpark() override { change(+1, -1); }

    void change(int working_by, int parked_by) {
      std::unique_lock lock(pool->mutex);
      if (working_by > 0) take_back(lock);
      working += working_by;
      parked += parked_by;
      settle(lock);
      lock.unlock();
      pool->say_lines();
    }
    // Before one of the run's threads works again.
    void take_back(std::unique_lock<std::mutex>& lock) {
      if (held) {
        held = false;
        std::erase(pool->held_by_waits, this);
      }
      if (!released) return;
      pool->wait_for_slot(lock, this);
      released = false;
      --pool->waiting;
      ++pool->active;
      pool->release_held_slot(lock);
    }
    void settle(std::unique_lock<std::mutex>& lock) {
      if (released || held || working > 0 || parked == 0) return;
      if (pool->waiting >= kMaxWaitingRuns) {
        held = true;
        pool->held_by_waits.push_back(this);
        pool->note_stalls();
        return;
      }
      give_back(lock);
    }
    void give_back(std::unique_lock<std::mutex>& lock) {
      released = true;
      ++pool->waiting;
      --pool->active;
      pool->slot_freed.notify_all();
      pool->start_runner(lock);
    }
    std::shared_ptr<Pool> pool;
    // Under the pool's mutex.
    int working = 0;        // the run's threads working now
    int parked = 0;         // the run's threads waiting for a person
    bool released = false;  // the slot is given back
    bool held = false;      // all of the run waits, and it keeps its slot past kMaxWaitingRuns
  };

  // Waits until the slot of a run back from a wait is free, in the order the runs came back; a
  // stopping serve lets it go on at once, so it can close.
  void wait_for_slot(std::unique_lock<std::mutex>& lock, const void* who) {
    returning.push_back(who);
    (void)task::detail::wait_cv(slot_freed, mutex, lock, &runtime->cancel, task::kNoDeadline,
                                [&] { return stopping || (returning.front() == who && active < max_runs); });
    std::erase(returning, who);
    slot_freed.notify_all();  // the next one back may fit too
  }

  // A waiting run that kept its slot gives it back once fewer than kMaxWaitingRuns have.
  void release_held_slot(std::unique_lock<std::mutex>& lock) {
    if (held_by_waits.empty() || waiting >= kMaxWaitingRuns) return;
    RunSlot* slot = held_by_waits.front();
    held_by_waits.pop_front();
    slot->held = false;
    slot->give_back(lock);
  }

  // Whether requests can start now: a slot is free, and no run back from a wait is waiting for one.
  bool room() const { return active + starting + returning.size() < max_runs; }

  // Tells, once per streak, that queued requests wait while waits for a person hold slots. Not once
  // the runs are cancelled: the waits they leave move the slots about until the queue is closed, and
  // none of its requests will start.
  void note_stalls() {
    if (stopping || runtime->cancel.cancelled()) return;
    const bool held_up = !queue.empty() && !held_by_waits.empty() && !room();
    if (held_up && !said_held_up) {
      const std::size_t n = queue.size();
      const std::size_t m = held_by_waits.size();
      lines.push_back(fmt::format("  -> {} run{} for a free slot: {} wait{} for a human or a server hold{} {} of the "
                                  "{} slots, past the {} waits that gave theirs back\n",
                                  n, n == 1 ? " waits" : "s wait", m, m == 1 ? "" : "s", m == 1 ? "s" : "", m,
                                  max_runs, kMaxWaitingRuns));
    }
    said_held_up = held_up;
  }

  // Writes the console lines noted under the mutex; called without it.
  void say_lines() {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mutex);
      out.swap(lines);
    }
    if (!console) return;
    for (const std::string& line : out) console(line);
  }

  // Starts runners while requests wait and the runs going (or about to) leave room for them. A
  // request whose runner cannot be started fails at once with its own error (said once per streak),
  // rather than wait for threads that may not come. Takes `lock` (on the pool's mutex) and may
  // release it.
  void start_runner(std::unique_lock<std::mutex>& lock);

  // A request that fails before it runs: its failure line, then its completion.
  void fail_request(RunState& state, std::string error) {
    if (console)
      console(fmt::format("  -> run of '{}' failed (corr={}): {}\n", text::visible(state.request.pipeline),
                          state.request.correlation.to_string(), text::visible(error)));
    close_once(state, false, std::nullopt, std::move(error));
  }

  // Publishes the run's completion unless it is out already (from the run itself, from `drain` or
  // from the router's end), so every accepted request gets exactly one; then the claim goes.
  void close_once(RunState& state, bool success, std::optional<std::string> final_output,
                  std::optional<std::string> error) {
    if (state.closed.exchange(true)) return;
    // The log's work goes deep; a runner has a small stack. With no thread to do it on, nothing is
    // written and the claim stays: a later process closes the run.
    try {
      task::on_full_stack([&] {
        const AcceptedRequest& r = state.request;
        // An interrupted run's open questions to a human close with it (its driver denies them too
        // when it gets to its own close; only those still open are denied).
        if (error == kInterruptedError && runtime->store) {
          (void)approval::deny_open_requests(*runtime->store, r.stream, approval::kInterruptedReason,
                                             [this](events::Event e) { return runtime->bus->publish(std::move(e)); });
        }
        const bool logged = publish_completion(*runtime->bus, r.stream, r.pipeline, success,
                                               std::move(final_output), std::move(error), r.correlation);
        // A completion the log refused keeps the claim, so a later process closes the run.
        if (logged && owner) owner->release(r.stream, r.correlation);
      });
    } catch (const std::exception&) {
    }
  }

  // Takes the next queued request for a runner, when there is room; nothing when the runner ends.
  std::shared_ptr<RunState> take_next(const std::shared_ptr<Runner>& self, bool fresh) {
    std::lock_guard lock(mutex);
    if (fresh) --starting;
    if (stopping || queue.empty() || !room()) {
      self->current.reset();
      --runner_count;
      note_stalls();
      return nullptr;
    }
    std::shared_ptr<RunState> next = std::move(queue.front());
    queue.pop_front();
    self->current = next;
    ++active;
    note_stalls();
    return next;
  }

  // A runner's life: the queued requests one after the other, until none waits, no slot is free or
  // the router stops. Runs on a small stack: the run's deep work goes to the process's full-stack
  // workers (handlers/full_stack.hpp), so a thousand runs waiting for people cost little.
  static void run_queue(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Runner>& self) {
    bool fresh = true;
    while (std::shared_ptr<RunState> next = pool->take_next(self, std::exchange(fresh, false))) {
      pool->say_lines();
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
        } catch (const std::exception& e) {
          // The slot must not be lost with the run; the error says what ended it (no thread for its
          // work, memory running out).
          close(false, std::nullopt, std::string("the run ended by an unexpected exception: ") + e.what());
        } catch (...) {
          close(false, std::nullopt, "the run ended by an unexpected exception");
        }
      }
      std::lock_guard lock(pool->mutex);
      --pool->active;
      pool->slot_freed.notify_all();
    }
    pool->say_lines();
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

  // Stops starting requests and takes out those still waiting, for their closing; runs waiting for
  // a slot go on.
  std::deque<std::shared_ptr<RunState>> stop_queue() {
    std::lock_guard lock(mutex);
    stopping = true;
    slot_freed.notify_all();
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
  lock.unlock();
  pool_->say_lines();
}

void EventRouter::Pool::start_runner(std::unique_lock<std::mutex>& lock) {
  std::erase_if(runners, [](const std::shared_ptr<Runner>& runner) {
    if (!runner->task.finished()) return false;
    (void)runner->task.join();
    return true;
  });
  std::vector<std::pair<std::shared_ptr<RunState>, std::string>> failed;
  while (!stopping && queue.size() > starting && room()) {
    auto runner = std::make_shared<Runner>();
    ++runner_count;
    ++starting;
    auto task = start_thread([pool = shared_from_this(), runner] { Pool::run_queue(pool, runner); });
    if (task) {
      said_no_thread = false;
      runner->task = std::move(*task);
      runners.push_back(std::move(runner));
      continue;
    }
    --runner_count;
    --starting;
    // The request would start now but for a thread: it fails with its own error instead of waiting.
    if (!said_no_thread) {
      said_no_thread = true;
      lines.push_back(fmt::format("  -> no thread can be started for a run ({}): runs fail until one can\n",
                                  task.error()));
    }
    failed.emplace_back(std::move(queue.front()), "failed to start the run: " + task.error());
    queue.pop_front();
  }
  note_stalls();
  if (failed.empty()) return;
  lock.unlock();
  say_lines();
  for (auto& [state, error] : failed) fail_request(*state, std::move(error));
  lock.lock();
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

std::size_t EventRouter::returning() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->returning.size();
}

EventRouter& EventRouter::with_thread_start(StartThread start) {
  std::lock_guard lock(pool_->mutex);
  pool_->start_thread = std::move(start);
  return *this;
}

}  // namespace kelo::router
