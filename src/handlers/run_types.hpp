// The records of one pipeline run: what starts it (PipelineRunRequest, with a ResumeContext for a
// fork), what each step ends with (StepResult) and what a run that reached its end returns
// (RunPipelineResult); `emit_run_event`, through which the driver and the steps publish.
//
//   auto req = PipelineRunRequest::create("review", {{"topic", "tea"}});  // announce mode
//   auto out = run_pipeline(services, std::move(req));   // RunPipelineResult or an error text
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events/bus/bus.hpp"
#include "events/event_kind.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::handlers {

// The source of every event the driver, the steps and fork-resume write themselves.
inline constexpr std::string_view kEngineSource = "engine";

struct ResumeContext {
  std::string parent_stream_id;
  std::string fork_at_step;
  std::map<std::string, std::string> frozen_outputs;
  std::set<std::string> frozen_steps;
};

struct PipelineRunRequest {
  std::string pipeline;
  // Absent: the driver names the stream "pipeline-{name}-{uuid}" and announces the run itself.
  std::optional<std::string> stream_id;
  std::optional<ResumeContext> resume;
  std::map<std::string, std::string> inputs;
  uuid::Uuid correlation_id;

  // No stream id, no resume context, a fresh random correlation id.
  static PipelineRunRequest create(std::string pipeline, std::map<std::string, std::string> inputs);
};

struct StepResult {
  std::string step_id;
  std::string agent_name;  // the agent's name, or "tool:{name}"
  std::string output;
  std::uint64_t iterations = 0;
  bool success = false;
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

struct RunPipelineResult {
  std::string pipeline_name;
  std::string stream_id;
  std::optional<std::string> final_output;
  std::map<std::string, StepResult> step_results;
  bool success = false;
};

// "pipeline-{name}-{fresh uuid}".
std::string new_run_stream_id(std::string_view pipeline);
// "{run stream}:step:{step id}".
std::string step_stream_id(std::string_view run_stream_id, std::string_view step_id);

// Why a run stopped once an event of it could not be stored: its next effect would have none.
inline constexpr std::string_view kLogUnwritable = "the event log cannot be written: ";
// kLogUnwritable followed by the store's error.
std::string log_unwritable(std::string_view cause);

// Publishes one event of a run (source "engine", the correlation id, no causation id), where a full
// stack is (full_stack.hpp). A failed publish is noted by the run's AppendWatch, whose barrier stops
// the run before its next effect; the caller goes on to that barrier.
void emit_run_event(events::EventBus& bus, std::string_view stream_id, const uuid::Uuid& correlation_id,
                    events::EventKind kind);

}  // namespace kelo::handlers
