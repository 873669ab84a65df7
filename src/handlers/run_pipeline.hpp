// The pipeline driver: runs one pipeline from a PipelineRunRequest to its result.
//
// The steps are run level by level of the pipeline's execution plan: every step of a level that is
// to run starts as its own task (agent steps: `run_agent_step`, tool steps: `run_tool_step`), then
// the driver waits for them in start order. A step whose dependency was skipped, or whose `when:`
// is false, gets StepSkipped. A failed tool step ends the run after its level; an agent step that
// fails only marks the run unsuccessful. The output is resolved by the pipeline's `output:`.
//
// Modes: no stream id in the request = announce mode (PipelineRequested, progress lines on the
// console, PipelineCompleted); a stream id alone = a served run (silent, no PipelineCompleted);
// a stream id with a resume context = a fork (frozen steps taken as given, no WorkflowStarted,
// PipelineCompleted at the end).
//
// A run that stops at once (a step missing from the configuration, an unknown agent, a `when:`
// error, a step task that failed) is still closed: the tasks already started are waited for, then
// WorkflowCompleted (success false), PipelineCompleted with the error (announce mode or fork) and
// the shell session's close, and the error text is returned.
//
// A cancelled `services.cancel` stops the run the same way with the error "interrupted": no step
// and no tool call starts after it, model calls and approval waits end, a running shell command is
// ended with its shell (the pool's stop, SIGKILL after its grace for what ignores SIGTERM), and the
// calls cut or answered after the cancel are recorded as interrupted errors (step_tasks.hpp); once
// the started tasks have ended the run is closed: the approval requests it left open are denied
// (decided_by "orchestrator", reason "interrupted"), then WorkflowCompleted false and, in announce
// mode or fork, PipelineCompleted "interrupted". Callers that cancel at shut-down rely on it.
//
// An announced run or a fork is claimed for the process's current run owner (liveness.hpp) before
// its first event, and released once its PipelineCompleted is out; without an owner nothing is
// recorded.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "handlers/run_services.hpp"
#include "handlers/run_types.hpp"

namespace kelo::handlers {

// The run error of a run whose cancellation token was cancelled.
inline constexpr std::string_view kInterruptedError = "interrupted";

std::expected<RunPipelineResult, std::string> run_pipeline(const RunServices& services, PipelineRunRequest request);

// Whether a step of `pipeline` may run a shell command: a tool step of a shell tool, or an agent step
// whose agent may call one (its session shell is then worth starting early).
bool may_run_shell(const config::PipelineConfig& pipeline, const config::LoadedProject& project);

}  // namespace kelo::handlers
