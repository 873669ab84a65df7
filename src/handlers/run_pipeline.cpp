#include "handlers/run_pipeline.hpp"

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "approval/terminal.hpp"
#include "config/dag.hpp"
#include "handlers/liveness.hpp"
#include "handlers/shell_stop.hpp"
#include "handlers/step_refs.hpp"
#include "handlers/step_tasks.hpp"
#include "platform/task/task.hpp"

namespace kelo::handlers {

void console_write(const RunServices& services, std::string_view text) {
  if (services.console) {
    services.console(text);
    return;
  }
  std::lock_guard lock(approval::console_output_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

const config::PipelineStep* find_step(const config::PipelineConfig& p, std::string_view id) {
  for (const auto& s : p.steps)
    if (s.id == id) return &s;
  return nullptr;
}

std::string step_agent_name(const config::PipelineStep* step) {
  if (!step) return {};
  if (auto* a = std::get_if<config::AgentStep>(&step->kind)) return a->agent;
  return "tool:" + std::get<config::ToolStep>(step->kind).tool;
}

runtime::ContextConfig context_config_of(const config::ProjectConfig& c) {
  runtime::ContextConfig out;
  if (c.runtime) {
    const auto& w = c.runtime->context;
    out = {w.observation_window, w.soft_cap_chars, w.hard_cap_chars, w.min_tail_turns, w.forget_after_turns};
  }
  return out;
}

// One started step: its thread and the slot its body fills.
struct Started {
  std::string step_id;
  bool tool_step = false;
  std::shared_ptr<StepOutcome> outcome;
  task::Task task;
  std::string spawn_error;  // set when no thread could be started
};

// Waits for a step task. Once the run is cancelled, the commands of the run's shell get SIGTERM (the
// shell itself lives on and is closed in order at the end of the run); a step still running after
// the grace period gets its shell and everything in it killed.
std::expected<void, std::string> join_step(task::Task& task, const RunServices& services, const std::string& stream_id) {
  if (services.cancel.same_as(task::CancelToken::never()) || !services.store) return task.join();
  using namespace std::chrono_literals;
  constexpr auto kPoll = 50ms;
  std::optional<task::Deadline> kill_at;
  bool killed = false;
  for (;;) {
    if (auto joined = task.join_for(kPoll)) return *joined;
    if (!services.cancel.cancelled() || killed) continue;
    if (!kill_at) {
      signal_run_shell(*services.store, stream_id, SIGTERM, false);
      kill_at = task::deadline_after(kShellStopGrace);
    } else if (task::Clock::now() >= *kill_at) {
      signal_run_shell(*services.store, stream_id, SIGKILL, true);
      killed = true;
    }
  }
}

}  // namespace

std::expected<RunPipelineResult, std::string> run_pipeline(const RunServices& services, PipelineRunRequest request) {
  const config::LoadedProject& project = *services.project;
  auto found = project.pipelines.find(request.pipeline);
  if (found == project.pipelines.end()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : project.pipelines) names.push_back(name);
    std::sort(names.begin(), names.end());
    return std::unexpected(fmt::format("pipeline '{}' not found. Available: {}", request.pipeline,
                                       names.empty() ? std::string("(none)") : join(names, ", ")));
  }
  const config::PipelineConfig pipeline = found->second;
  // Every entry reaches this point before anything of the run is published.
  if (auto checked = config::check_run_inputs(pipeline, request.inputs, false); !checked)
    return std::unexpected(std::move(checked.error()));
  auto plan = config::ExecutionPlan::build(pipeline);
  if (!plan) return std::unexpected("failed to build execution plan: " + plan.error().display());

  const bool announce = !request.stream_id.has_value();
  const bool resuming = request.resume.has_value();
  const std::string stream_id = announce ? new_run_stream_id(pipeline.name) : *request.stream_id;
  const uuid::Uuid corr = request.correlation_id;
  events::EventBus& bus = *services.bus;

  TextMap outputs;
  std::map<std::string, StepResult> results;
  std::set<std::string> skipped;
  bool success = true;
  std::optional<std::string> run_error;
  std::optional<std::string> fatal;  // a failure that stops the run at once

  auto shared = std::make_shared<StepShared>();
  shared->run_stream_id = stream_id;
  shared->correlation_id = corr;
  shared->project_root = services.project_root;
  shared->approval_channel = pipeline.approval_channel ? pipeline.approval_channel : services.default_approval_channel;
  shared->approval_timeout = services.approval_timeout;
  shared->resuming = resuming;
  shared->bus = services.bus;
  shared->catalog = services.catalog;
  shared->executor = services.executor;
  shared->orchestrator = services.orchestrator;
  shared->memory = std::make_shared<engine::RunMemory>(services.bus);
  shared->cancel = services.cancel;

  const runtime::ContextConfig context_config = context_config_of(project.config);
  auto say = [&](std::string_view text) {
    if (announce) console_write(services, text);
  };

  // The run is this process's from before its first event: if the process ends without closing
  // it, the next kelo process closes it (liveness.hpp). Served runs are claimed by their router.
  if (announce || resuming) claim_current_run(RunClaim{RunKind::Driven, stream_id, pipeline.name, corr, resuming});
  if (announce) emit_run_event(bus, stream_id, corr, events::PipelineRequested{pipeline.name, request.inputs});
  std::size_t step_count = 0;
  for (const auto& level : plan->levels) step_count += level.size();
  if (!resuming) {
    emit_run_event(bus, stream_id, corr, events::WorkflowStarted{"pipeline: " + pipeline.name, step_count});
  }
  say(fmt::format("  Execution plan: {} steps, {} levels\n\n", step_count, plan->levels.size()));
  if (resuming) {
    for (const auto& [id, output] : request.resume->frozen_outputs) {
      outputs[id] = output;
      results[id] = StepResult{id, step_agent_name(find_step(pipeline, id)), output, 0, true};
    }
  }

  auto interrupted = [&] { return services.cancel.cancelled(); };

  for (std::size_t li = 0; li < plan->levels.size() && !fatal; ++li) {
    if (interrupted()) {
      fatal = std::string(kInterruptedError);
      break;
    }
    const auto& level = plan->levels[li];
    if (level.size() == 1) {
      say(fmt::format("  Level {}: {}\n", li + 1, level[0]));
    } else {
      say(fmt::format("  Level {} (parallel): {}\n", li + 1, join(level, ", ")));
    }
    std::vector<Started> started;
    for (const std::string& id : level) {
      if (resuming && request.resume->frozen_steps.contains(id)) {
        say(fmt::format("    [{}] frozen (resumed from parent)\n", id));
        continue;
      }
      const config::PipelineStep* step = find_step(pipeline, id);
      if (!step) {
        fatal = fmt::format("step '{}' not found in pipeline config", id);
        break;
      }
      if (std::any_of(step->depends_on.begin(), step->depends_on.end(),
                      [&](const std::string& d) { return skipped.contains(d); })) {
        say(fmt::format("    [{}] skipped (ancestor_skipped)\n", id));
        emit_run_event(bus, stream_id, corr, events::StepSkipped{id, "ancestor_skipped"});
        skipped.insert(id);
        continue;
      }
      if (step->when) {
        auto run_it = decide_when(id, *step->when, request.inputs, outputs);
        if (!run_it) {
          fatal = run_it.error();
          break;
        }
        if (!*run_it) {
          say(fmt::format("    [{}] skipped (when=false)\n", id));
          emit_run_event(bus, stream_id, corr, events::StepSkipped{id, "when=false"});
          skipped.insert(id);
          continue;
        }
      }
      if (interrupted()) {
        fatal = std::string(kInterruptedError);
        break;
      }
      Started st;
      st.step_id = id;
      st.outcome = std::make_shared<StepOutcome>(std::unexpected(std::string()));
      std::move_only_function<void()> body;
      if (auto* ts = std::get_if<config::ToolStep>(&step->kind)) {
        st.tool_step = true;
        ToolStepInputs in{id, ts->tool, resolve_step_args(ts->args, request.inputs, outputs)};
        body = [in = std::move(in), shared, slot = st.outcome]() { *slot = run_tool_step(in, *shared); };
      } else {
        const auto& as = std::get<config::AgentStep>(step->kind);
        auto agent = project.agents.find(as.agent);
        if (agent == project.agents.end()) {
          fatal = fmt::format("agent '{}' not found for step '{}'", as.agent, id);
          break;
        }
        AgentStepInputs in;
        in.step_id = id;
        in.agent = agent->second;
        in.task = substitute_step_refs(as.task, request.inputs, outputs);
        for (const std::string& dep : step->depends_on) {
          auto out = outputs.find(dep);
          if (out != outputs.end()) in.upstream_context += fmt::format("## Output from step '{}':\n{}\n\n", dep, out->second);
        }
        in.context_config = context_config;
        in.fresh_context = step->context && step->context->mode == config::StepContextMode::Fresh;
        in.default_max_iterations = project.config.defaults.max_iterations;
        in.provider = services.provider;
        in.store = services.store;
        body = [in = std::move(in), shared, slot = st.outcome]() { *slot = run_agent_step(in, *shared); };
      }
      auto task = task::Task::spawn(std::move(body), "step");
      if (task) {
        st.task = std::move(*task);
      } else {
        st.spawn_error = task.error();
      }
      started.push_back(std::move(st));
    }
    // Every started task is waited for, also when the run already stopped.
    for (Started& st : started) {
      std::optional<std::string> failure;
      if (!st.spawn_error.empty()) {
        failure = "step task panicked: " + st.spawn_error;
      } else if (auto joined = join_step(st.task, services, stream_id); !joined) {
        failure = "step task panicked: " + joined.error();
      } else if (!*st.outcome) {
        failure = st.outcome->error();
      }
      if (fatal) continue;
      if (failure) {
        fatal = std::move(*failure);
        continue;
      }
      StepResult r = std::move(**st.outcome);
      say(fmt::format("    [{}] {} ({} iterations)\n", r.step_id, r.success ? "done" : "FAILED", r.iterations));
      if (!r.success) {
        success = false;
        if (st.tool_step && !run_error) run_error = fmt::format("deterministic tool step '{}' failed: {}", r.step_id, r.output);
      }
      outputs[r.step_id] = r.output;
      results[r.step_id] = std::move(r);
    }
    // Whatever the level's steps made of it (a cancelled model call, a killed command), a
    // cancelled run ends as interrupted.
    if (interrupted()) fatal = std::string(kInterruptedError);
    if (fatal) break;
    say("\n");
    if (run_error) break;
  }

  std::optional<std::string> final_output;
  std::optional<std::pair<std::string, events::OutputResolutionVia>> chosen;
  if (!fatal) {
    std::optional<std::string> resolved;
    std::optional<std::string> output_error;
    if (pipeline.output) {
      if (auto* so = std::get_if<config::StepOutput>(&*pipeline.output)) {
        if (skipped.contains(so->step)) {
          output_error = fmt::format("output step '{}' was skipped", so->step);
        } else {
          chosen.emplace(so->step, events::OutputResolutionVia::step());
        }
      } else {
        const auto& ids = std::get<config::AnyOfOutput>(*pipeline.output).any_of;
        std::vector<std::string> passed;
        for (const std::string& id : ids) {
          if (skipped.contains(id)) {
            passed.push_back(id);
            continue;
          }
          chosen.emplace(id, events::OutputResolutionVia::any_of(passed));
          break;
        }
        if (!chosen) output_error = fmt::format("all any_of outputs were skipped: [{}]", join(ids, ", "));
      }
      if (chosen) {
        if (auto o = outputs.find(chosen->first); o != outputs.end()) resolved = o->second;
      }
    }
    if (output_error) {
      success = false;
      if (!run_error) run_error = std::move(output_error);
    }
    if (resolved) {
      final_output = std::move(resolved);
    } else if (!plan->levels.empty() && !plan->levels.back().empty()) {
      if (auto o = outputs.find(plan->levels.back().back()); o != outputs.end()) final_output = o->second;
    }
  } else {
    success = false;
    run_error = fatal;
  }

  emit_run_event(bus, stream_id, corr, events::WorkflowCompleted{success});
  if (chosen) emit_run_event(bus, stream_id, corr, events::OutputResolved{chosen->first, chosen->second});
  if (success && final_output) emit_run_event(bus, stream_id, corr, events::ResponseReady{stream_id, *final_output});
  if (announce || resuming) {
    emit_run_event(bus, stream_id, corr, events::PipelineCompleted{pipeline.name, success, final_output, run_error});
    release_current_run(stream_id, corr);
    if (services.store) (void)services.store->checkpoint();
  }
  if (services.shell_pool) services.shell_pool->close(stream_id, "workflow_end");

  if (run_error) return std::unexpected(*run_error);
  return RunPipelineResult{pipeline.name, stream_id, std::move(final_output), std::move(results), success};
}

}  // namespace kelo::handlers
