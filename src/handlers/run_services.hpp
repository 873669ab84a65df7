// RunServices: the parts of a runtime that a pipeline run uses, filled by the runtime that owns
// them. Every member but the console sink is a shared handle, handed on to the step tasks.
//
//   project            the loaded project (pipelines, agents, declared tools, defaults, context)
//   project_root       the project directory, handed to every tool call
//   store, bus         the event log and the bus over it (every run event goes through the bus)
//   provider           the LLM back end of agent steps and compaction
//   catalog, executor  the tool catalog and the action executor (tool_ports.hpp)
//   orchestrator       the policy gate every judged tool call goes through
//   shell_pool         the shell sessions; a run's end closes the session under its stream id.
//                      May be null (nothing to close).
//   default_approval_channel, approval_timeout   what the gate is asked with when the pipeline
//                      names no channel of its own
//   console            where announced runs print their progress lines; empty: standard output
//                      under the process-wide console lock
//   cancel             stops a run: model calls end with their cancelled error (the step fails and
//                      the run is closed), a wait for a human ends, a running tool call is cut and
//                      no call starts (step_tasks.hpp)
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approval/duration.hpp"
#include "config/loader.hpp"
#include "events/bus/bus.hpp"
#include "events/store/store.hpp"
#include "llm/provider.hpp"
#include "platform/task/task.hpp"
#include "runtime/context/tool_ports.hpp"
#include "runtime/shell/shell_pool.hpp"
#include "vuve/orchestrator.hpp"

namespace kelo::handlers {

struct RunServices {
  std::shared_ptr<const config::LoadedProject> project;
  std::string project_root;
  events::EventStorePtr store;
  events::EventBusPtr bus;
  llm::SharedLlmProvider provider;
  runtime::SharedToolCatalog catalog;
  runtime::SharedActionExecutor executor;
  std::shared_ptr<const vuve::Orchestrator> orchestrator;
  std::shared_ptr<runtime::ShellSessionPool> shell_pool;
  std::optional<std::string> default_approval_channel;
  approval::ApprovalTimeout approval_timeout = approval::ApprovalTimeout::seconds(300);
  std::function<void(std::string_view)> console;
  task::CancelToken cancel = task::CancelToken::never();
};

// Writes one console text through `services.console`, or to standard output (flushed) under the
// process-wide console lock.
void console_write(const RunServices& services, std::string_view text);

}  // namespace kelo::handlers
