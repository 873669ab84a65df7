// EventRouter: turns the PipelineRequested events on a runtime's bus into pipeline runs, at most
// a set number at once.
//
//   auto sub = bus->subscribe();              // before anything that may publish a request starts
//   router::EventRouter router(runtime);
//   router.with_pipelines({"triage"});       // absent: every pipeline
//   router.with_max_concurrent_runs(8);      // absent: default_max_concurrent_runs()
//   router.with_owner(owner);                // records each accepted request (handlers/liveness.hpp)
//   router.run(sub, stop);                    // until `stop` is cancelled or the subscription ends
//   router.drain(std::chrono::seconds(10));   // after cancelling the runs' token
//
// For every request it accepts the router takes its run for its owner (handlers/liveness.hpp: of
// the processes serving one log exactly one runs each request; a request without correlation is run
// under its own event id), prints "  -> received PipelineRequested for '{}' (corr={}, stream={})"
// and queues it (a run that fails then prints "  -> run of '{}' failed (corr={}): {error}"); a
// request whose run another process holds, or has run, is left to it. Queued requests start in arrival
// order, at most `max_concurrent_runs` at once, each running the pipeline on the request's stream
// and correlation (the driver then publishes no request of its own) and publishing exactly one
// PipelineCompleted with the source "kelo-serve" on that stream, whatever the outcome, followed by a
// passive checkpoint of the store; then the claim is released. The loop never waits for a run or
// for room in the queue, so a burst of requests is taken off the bus (and its senders answered) at
// once while the runs proceed a few at a time: unbounded runs in flight would all contend for the
// store and none would finish soon.
//
// Runs go on runner threads: one is started when a request arrives and fewer runs than the limit
// are going; when its run ends a runner takes the next queued request, or ends when none waits or
// the limit is reached. A runner has a small stack (platform/task: a thread that mostly waits); the
// deep work of its run goes to the process's full-stack workers. A request whose runner cannot be
// started fails at once ("failed to start the run: {os error}") rather than wait, and the console
// says so once per streak: "  -> no thread can be started for a run ({os error}): runs fail until one
// can".
//
// A run whose threads all wait for a person or a server (an approval, an MCP call:
// platform/task/park.hpp) gives its slot
// back meanwhile, so runs held by unanswered questions leave the others to start; before any of its
// threads goes on again it takes a slot again, waiting for a free one like a request does but
// ahead of every request (runs back from a wait in the order they came back), so at no moment do
// more than the limit run. At most kMaxWaitingRuns runs wait so at once; past them a waiting run
// keeps its slot (until fewer wait), and requests that wait because of that are told once per
// streak: "  -> {N} runs wait for a free slot: {M} waits for a human or a server hold {M} of the {limit} slots,
// past the 1024 waits that gave theirs back". So the router's threads are at most
// `max_concurrent_runs` + kMaxWaitingRuns, the waiting ones on small stacks.
//
// The runs are given the runtime's cancellation token: cancelling it makes them stop and close, and
// `drain` waits for them, bounded. Requests still queued then never start and are closed at once
// as "interrupted"; a run that has not ended by the deadline is closed in the log by the router
// (PipelineCompleted, success false, "interrupted") and its thread left to end on its own, so no
// accepted request is ever left open by a stopping serve process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "events/bus/bus.hpp"
#include "events/event.hpp"
#include "handlers/liveness.hpp"
#include "platform/task/task.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::router {

// The source of the completions the router publishes.
inline constexpr std::string_view kRouterSource = "kelo-serve";

// How many runs waiting for a person may give their slot back at once.
inline constexpr std::size_t kMaxWaitingRuns = 1024;

// The error a run still open at the end of `drain` is closed with.
inline constexpr std::string_view kInterruptedError = "interrupted";

// One accepted request, as its run receives it.
struct AcceptedRequest {
  std::string pipeline;
  std::string stream;
  std::map<std::string, std::string> inputs;
  uuid::Uuid correlation;
  std::uint64_t sequence = 0;  // the request's in its stream; 0 when not known
};

// Whether `event`, a PipelineRequested for `pipeline`, opens a run that its own driver is already
// running (an announced run, a fork, an MCP task), so that serving it would run it twice.
bool is_self_run_request(const events::Event& event, std::string_view pipeline);

// Publishes PipelineCompleted {pipeline, success, final_output, error} on `stream` with the source
// "kelo-serve" and the correlation, then asks the store for a passive checkpoint. Failures of either
// are dropped.
void publish_pipeline_completed(events::EventBus& bus, const std::string& stream, const std::string& pipeline,
                                bool success, std::optional<std::string> final_output,
                                std::optional<std::string> error, const uuid::Uuid& correlation);

// Runs one accepted request to its end on the calling thread and publishes its completion through
// `close` (given success, final output and error). A pipeline the project lacks is answered with
// "pipeline '{}' not found" without a run; a failed run with the driver's error text.
using CloseRun = std::function<void(bool, std::optional<std::string>, std::optional<std::string>)>;
void handle_request(const assembly::Runtime& runtime, const AcceptedRequest& request, const task::CancelToken& cancel,
                    const CloseRun& close);

// How many runs `kelo serve` runs at once unless told otherwise: twice the processor cores, at
// least 4. Runs of tool steps are bound by the store, runs of agent steps mostly wait on the model.
std::size_t default_max_concurrent_runs();

class EventRouter {
 public:
  explicit EventRouter(assembly::SharedRuntime runtime);
  // Requests still queued are closed as interrupted; runs still going are left to end (and close)
  // on their own, each holding the runtime. `drain` is how a caller waits for them.
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Serves only requests for these names (repeats collapse; an earlier set is replaced; an empty
  // set serves nothing).
  EventRouter& with_pipelines(const std::vector<std::string>& names);

  // Where the received and failed lines go; standard output (flushed, under the console lock) by
  // default. Set before the first request.
  EventRouter& with_console(std::function<void(std::string_view)> console);

  // At most this many runs at once (0 counts as 1); set before the first request.
  EventRouter& with_max_concurrent_runs(std::size_t n);
  std::size_t max_concurrent_runs() const;

  // The owner that claims every accepted request until its completion is in the log.
  EventRouter& with_owner(std::shared_ptr<handlers::RunOwner> owner);

  // The request `event` stands for when the router serves it: a PipelineRequested for a served
  // pipeline that nobody else is running. A request without correlation id is run under its own id.
  std::optional<AcceptedRequest> accept(const events::Event& event) const;

  // Whether `event` is a PipelineRequested this router would serve (without making an id).
  bool serves(const events::Event& event) const;

  // Takes events off `sub` one at a time and queues a run for each accepted request, until `stop`
  // is cancelled (returns false) or the subscription ends (returns true).
  bool run(const events::Subscription& sub, const task::CancelToken& stop);

  // Takes and queues one accepted request; it starts at once when fewer than the limit run. False:
  // another process holds its run, or has run it (nothing is queued).
  bool submit(AcceptedRequest request);

  // Closes the requests still queued as interrupted, then waits until every run started so far
  // has ended or `timeout` has passed. The runs still going then are closed in the log as
  // interrupted and left to end on their own; their number is returned. No request is started
  // after it.
  std::size_t drain(task::Clock::duration timeout);

  // Runs started and not yet ended.
  std::size_t in_flight() const;
  // Requests accepted and not started yet.
  std::size_t queued() const;
  // Runs back from a wait for a person that wait for a free slot.
  std::size_t returning() const;

  // How runner threads are started: task::Task::spawn_small unless replaced (a test that needs a
  // thread start to fail). Set before the first request.
  using StartThread = std::function<std::expected<task::Task, std::string>(std::move_only_function<void()>)>;
  EventRouter& with_thread_start(StartThread start);

 private:
  void queue(AcceptedRequest request);

  struct Pool;
  std::optional<std::set<std::string>> pipelines_;
  std::function<void(std::string_view)> console_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kelo::router
