// Fork-resume: a new run of a pipeline that continues a logged run from a chosen step.
//
// `plan_resume` reads the parent run stream (one read, no writes), matches it against the project
// as loaded now and splits the steps: the fork step and everything downstream of it re-execute;
// every other step is frozen and must have completed successfully in the parent.
//
// `execute_resume` plans again, rebuilds each frozen step's output from its parent step stream (a
// tool step's from its last ToolCallCompleted result, an agent step's from its last LlmCallCompleted
// without tool calls), writes the fork's opening straight to the store (PipelineRequested,
// ResumeForked, WorkflowStarted, and per frozen step its node events around a copy of its step
// stream) in one transaction, then runs the driver in resume mode under a new stream and
// correlation id. The opening and the copies never reach this process's bus subscribers. A fork
// that is cancelled before the opening, or whose opening the store refuses, leaves nothing in the
// log; a store that keeps part of a refused opening gets the fork closed (WorkflowCompleted false,
// PipelineCompleted with the error), so no fork is left "running" in the log.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/loader.hpp"
#include "events/store/store.hpp"
#include "handlers/run_services.hpp"
#include "handlers/run_types.hpp"
#include "runtime/context/tool_ports.hpp"

namespace kelo::handlers {

struct ResumeRequest {
  std::string parent_stream_id;
  std::string from_step;
};

struct ResumePlan {
  std::string pipeline;
  std::string parent_stream_id;
  std::string fork_at_step;
  std::vector<std::string> frozen_steps;      // execution-plan order
  std::vector<std::string> re_execute_steps;  // the fork step first
  std::vector<std::pair<std::string, std::string>> shadowed_tools;  // (step id, tool)
  std::map<std::string, std::string> inputs;
  uuid::Uuid parent_correlation_id;
};

struct ResumeOutcome {
  std::string new_stream_id;
  std::vector<std::string> frozen_steps;
  RunPipelineResult result;
};

// `catalog` may be null: no_resume flags then come from the project's declared tools only.
std::expected<ResumePlan, std::string> plan_resume(events::EventStore& store, const config::LoadedProject& project,
                                                   const ResumeRequest& request,
                                                   const runtime::ToolCatalog* catalog = nullptr);
// plan_resume with the services' store, project and catalog.
std::expected<ResumePlan, std::string> resume_pipeline(const RunServices& services, const ResumeRequest& request);

// Appends one event (source "engine", the correlation id) straight to the store.
// Error: "failed to append event: {}".
std::expected<void, std::string> append_fork_event(events::EventStore& store, std::string_view stream_id,
                                                   const uuid::Uuid& correlation_id, events::EventKind kind);

std::expected<ResumeOutcome, std::string> execute_resume(const RunServices& services, ResumeRequest request);

}  // namespace kelo::handlers
