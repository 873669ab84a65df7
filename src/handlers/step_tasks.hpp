// The two kinds of step a pipeline run starts as tasks.
//
// `run_agent_step`: the agent loop. Before every model call the step's ContextBuilder rebuilds the
// conversation from the step stream "{run}:step:{id}"; the model answers or asks for tool calls,
// which run one after the other behind the policy gate; the loop ends at a reply without tool calls
// (WorkflowNodeCompleted, success) or at the iteration limit (no WorkflowNodeCompleted, success
// false). Model and context failures end the step with an error text, which stops the run.
//
// `run_tool_step`: one deterministic tool call with the step's resolved arguments, through the
// same gate and with the same events; it always closes with WorkflowNodeCompleted.
//
// Result texts of a tool call: the executor's text, "[tool error] {}", "[denied by policy] {}",
// "[rejected by human]", "[requires approval but no approval handler configured]", or in a fork the
// no_resume placeholder for a tool marked no_resume (neither judged nor run).
//
// Before each effect (a model call, a question to a human, a tool's run) the step passes the run's
// barrier (`StepShared::appends`): once an event of the run could not be stored, the step ends at once
// with `log_unwritable`, which stops the run, and the call is neither made nor recorded.
//
// Once the run's token is cancelled no call starts and none is recorded with its own result: a call
// that had not started is recorded with kCallNotStarted, one running (or judged) then with
// kCallInterrupted, both errors; a tool step then fails (WorkflowNodeCompleted, success false) and an
// agent step ends with "[{step}] interrupted" after recording its remaining calls.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approval/duration.hpp"
#include "config/agent.hpp"
#include "engine/run_memory.hpp"
#include "handlers/run_types.hpp"
#include "platform/json/value.hpp"
#include "runtime/context/context_builder.hpp"
#include "runtime/context/tool_ports.hpp"
#include "vuve/orchestrator.hpp"

namespace kelo::handlers {

using StepOutcome = std::expected<StepResult, std::string>;

inline constexpr std::string_view kCallInterrupted = "[tool error] interrupted: the run was cancelled during the call";
inline constexpr std::string_view kCallNotStarted = "[tool error] interrupted: the run was cancelled before the call started";
inline constexpr std::string_view kInterruptedStep = "interrupted";

// What every step task shares with the run.
struct StepShared {
  std::string run_stream_id;
  uuid::Uuid correlation_id;
  std::string project_root;
  std::optional<std::string> approval_channel;
  approval::ApprovalTimeout approval_timeout;
  bool resuming = false;
  events::EventBusPtr bus;
  runtime::SharedToolCatalog catalog;
  runtime::SharedActionExecutor executor;
  std::shared_ptr<const vuve::Orchestrator> orchestrator;
  std::shared_ptr<engine::RunMemory> memory;
  task::CancelToken cancel = task::CancelToken::never();
  // The run's events the log could not take, and the barrier before each of the run's effects.
  events::AppendWatch appends;
};

struct AgentStepInputs {
  std::string step_id;
  config::AgentConfig agent;
  std::string task;
  std::string upstream_context;
  runtime::ContextConfig context_config;
  bool fresh_context = false;
  std::uint64_t default_max_iterations = 10;
  llm::SharedLlmProvider provider;
  events::EventStorePtr store;
};

struct ToolStepInputs {
  std::string step_id;
  std::string tool;
  json::Value args;
};

StepOutcome run_agent_step(const AgentStepInputs& in, const StepShared& shared);
StepOutcome run_tool_step(const ToolStepInputs& in, const StepShared& shared);

}  // namespace kelo::handlers
