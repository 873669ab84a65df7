// EventRouter: turns the PipelineRequested events on a runtime's bus into pipeline runs.
//
//   auto sub = bus->subscribe();              // before anything that may publish a request starts
//   router::EventRouter router(runtime);
//   router.with_pipelines({"triage"});       // absent: every pipeline
//   router.run(sub, stop);                    // until `stop` is cancelled or the subscription ends
//   router.drain(std::chrono::seconds(10));   // after cancelling the runs' token
//
// For every request it accepts the router prints "  -> received PipelineRequested for '{}'
// (corr={}, stream={})" and starts one thread that runs the pipeline on the request's stream and
// correlation (the driver then publishes no request of its own) and publishes exactly one
// PipelineCompleted with the source "kelo-serve" on that stream, whatever the outcome, followed by a
// passive checkpoint of the store. The loop never waits for a run; any number may be in flight.
//
// The runs are given the runtime's cancellation token: cancelling it makes them stop and close, and
// `drain` waits for them, bounded. A run that has not ended by then is closed in the log by the
// router (PipelineCompleted, success false, "interrupted") and its thread left to end on its own, so
// no run is ever left open by a stopping serve process.
#pragma once

#include <atomic>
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
#include "platform/task/task.hpp"
#include "runtime/assembly/runtime.hpp"

namespace kelo::router {

// The source of the completions the router publishes.
inline constexpr std::string_view kRouterSource = "kelo-serve";

// The error a run still open at the end of `drain` is closed with.
inline constexpr std::string_view kInterruptedError = "interrupted";

// One accepted request, as its run receives it.
struct AcceptedRequest {
  std::string pipeline;
  std::string stream;
  std::map<std::string, std::string> inputs;
  uuid::Uuid correlation;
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

class EventRouter {
 public:
  explicit EventRouter(assembly::SharedRuntime runtime);
  ~EventRouter();
  EventRouter(const EventRouter&) = delete;
  EventRouter& operator=(const EventRouter&) = delete;

  // Serves only requests for these names (repeats collapse; an earlier set is replaced; an empty
  // set serves nothing).
  EventRouter& with_pipelines(const std::vector<std::string>& names);

  // Where the received lines go; standard output (flushed, under the console lock) by default.
  EventRouter& with_console(std::function<void(std::string_view)> console);

  // The request `event` stands for when the router serves it: a PipelineRequested for a served
  // pipeline that nobody else is running. A request without correlation id gets a fresh one.
  std::optional<AcceptedRequest> accept(const events::Event& event) const;

  // Takes events off `sub` one at a time and starts a run for each accepted request, until `stop` is
  // cancelled (returns false) or the subscription ends (returns true).
  bool run(const events::Subscription& sub, const task::CancelToken& stop);

  // Starts the run of one accepted request on its own thread.
  void spawn(AcceptedRequest request);

  // Waits until every run started so far has ended or `timeout` has passed. The runs still going
  // then are closed in the log as interrupted and left to end on their own; their number is
  // returned.
  std::size_t drain(task::Clock::duration timeout);

  // Runs started and not yet ended.
  std::size_t in_flight() const;

 private:
  struct InFlight;

  assembly::SharedRuntime runtime_;
  std::optional<std::set<std::string>> pipelines_;
  std::function<void(std::string_view)> console_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<InFlight>> runs_;
};

}  // namespace kelo::router
