#include "handlers/run_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "approval/close_requests.hpp"
#include "approval/terminal.hpp"
#include "config/dag.hpp"
#include "events/store/effect_barrier.hpp"
#include "handlers/full_stack.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_steps.hpp"
#include "handlers/step_refs.hpp"
#include "handlers/step_tasks.hpp"
#include "platform/stdout/checked_output.hpp"
#include "platform/task/park.hpp"
#include "platform/task/task.hpp"
#include "platform/text/secret_mask.hpp"
#include "platform/text/visible.hpp"

namespace kelo::handlers {

void console_write(const RunServices& services, std::string_view line) {
  (void)events::sync_before_effect();  // what a line reports is on the disk before it is read
  // Progress lines name steps and skip reasons, which may hold outside values: controls escaped.
  const std::string shown = text::visible(line);
  if (services.console) {
    services.console(shown);
    return;
  }
  std::lock_guard lock(approval::console_output_lock());
  stdoutput::write(shown);
}

namespace {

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

// The pipeline a request names and its plan, found and checked before anything of the run is published.
struct PlannedRun {
  config::PipelineConfig pipeline;
  PlannedLevels levels;
};

// A run from its opening to its close: what it was asked, the stream it is written to, what its steps share.
struct OpenRun {
  const RunServices& services;
  const PipelineRunRequest& request;
  config::PipelineConfig pipeline;
  config::ExecutionPlan plan;
  bool announce = false;  // no stream was given: the run is named, announced and closed here
  bool resuming = false;  // a fork: frozen steps are taken as given
  std::string stream_id;
  uuid::Uuid corr;
  std::shared_ptr<StepShared> shared;
  runtime::ContextConfig context_config;
  events::AppendWatch appends;  // the run's events the log could not take

  // A progress line, on the console of announced runs only.
  void say(std::string_view text) const {
    if (announce) with_full_stack([&] { console_write(services, text); });
  }
  void emit(events::EventKind kind) const { emit_run_event(*services.bus, stream_id, corr, std::move(kind)); }
  bool interrupted() const { return services.cancel.cancelled(); }
};

// What the levels have made of the run so far.
struct RunState {
  TextMap outputs;  // what each step hands on: its output as the log holds it
  std::map<std::string, StepResult> results;
  std::set<std::string> skipped;
  bool success = true;
  std::optional<std::string> run_error;
  std::optional<std::string> fatal;  // a failure that stops the run at once
};

// What a step's job leaves: its outcome, unless the run was cancelled before its turn came.
struct StepSlot {
  bool ran = false;
  StepOutcome outcome = std::unexpected(std::string());
};

// One started step: its job in the level's pool and the slot the job fills.
struct Started {
  std::string step_id;
  bool tool_step = false;
  std::shared_ptr<StepSlot> slot;
  std::size_t job = 0;
};

// The chosen output step and how `output:` chose it.
using ChosenOutput = std::pair<std::string, events::OutputResolutionVia>;

// The run's final output and, when `output:` chose it, the step and how.
struct ResolvedOutput {
  std::optional<std::string> final_output;
  std::optional<ChosenOutput> chosen;
};

// Finds the pipeline, checks the request's inputs against it and plans its levels; the error refuses
// the run before anything of it is published.
std::expected<PlannedRun, std::string> plan_run(const RunServices& services, const PipelineRunRequest& request) {
  const config::LoadedProject& project = *services.project;
  auto found = project.pipelines.find(request.pipeline);
  if (found == project.pipelines.end()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : project.pipelines) names.push_back(name);
    std::sort(names.begin(), names.end());
    return std::unexpected(fmt::format("pipeline '{}' not found. Available: {}", request.pipeline,
                                       names.empty() ? std::string("(none)") : join_texts(names, ", ")));
  }
  const config::PipelineConfig pipeline = found->second;
  // Every entry reaches this point before anything of the run is published.
  if (auto checked = config::check_run_inputs(pipeline, request.inputs, false); !checked)
    return std::unexpected(std::move(checked.error()));
  auto levels = plan_levels(pipeline);
  if (!levels) return std::unexpected(std::move(levels.error()));
  return PlannedRun{pipeline, std::move(*levels)};
}

// What every step task of the run shares with it.
std::shared_ptr<StepShared> share_run(const RunServices& services, const config::PipelineConfig& pipeline,
                                      const std::string& stream_id, const uuid::Uuid& corr, bool resuming) {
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
  return shared;
}

// Opens the run: names its stream (announced), claims it (announced or fork), publishes
// PipelineRequested (announced) and WorkflowStarted (not a fork), prints the plan and takes a fork's
// frozen outputs as given.
OpenRun open_run(const RunServices& services, const PipelineRunRequest& request, PlannedRun planned, RunState& state) {
  const bool announce = !request.stream_id.has_value();
  const bool resuming = request.resume.has_value();
  std::string stream_id = announce ? new_run_stream_id(planned.pipeline.name) : *request.stream_id;
  const uuid::Uuid corr = request.correlation_id;
  auto shared = share_run(services, planned.pipeline, stream_id, corr, resuming);
  OpenRun run{services,
              request,
              std::move(planned.pipeline),
              std::move(planned.levels.plan),
              announce,
              resuming,
              std::move(stream_id),
              corr,
              std::move(shared),
              context_config_of(services.project->config),
              services.bus->watch_appends(corr)};
  const std::size_t step_count = planned.levels.step_count;

  // The run is this process's from before its first event: if the process ends without closing
  // it, the next kelo process closes it (liveness.hpp). Served runs are claimed by their router.
  if (announce || resuming)
    claim_current_run(RunClaim{RunKind::Driven, run.stream_id, run.pipeline.name, corr, resuming});
  // The run's shell (inside its walls, which take a while to raise) starts while the run gets going.
  if (services.shell_pool && services.project && may_run_shell(run.pipeline, *services.project))
    services.shell_pool->prestart(services.project_root);
  if (announce) run.emit(events::PipelineRequested{run.pipeline.name, request.inputs});
  if (!resuming) {
    run.emit(events::WorkflowStarted{"pipeline: " + run.pipeline.name, step_count});
  }
  run.say(fmt::format("  Execution plan: {} steps, {} levels\n\n", step_count, run.plan.levels.size()));
  if (resuming) {
    for (const auto& [id, output] : request.resume->frozen_outputs) {
      state.outputs[id] = text::masked_secrets(output);
      state.results[id] = StepResult{id, step_agent_name(find_step(run.pipeline, id)), output, 0, true};
    }
  }
  return run;
}

// Why the step is not run: "ancestor_skipped" (a dependency was skipped) or "when=false"; nothing
// when it runs. Error: its `when:` failed to evaluate.
std::expected<std::optional<std::string_view>, std::string> skip_reason(const OpenRun& run, const RunState& state,
                                                                        const config::PipelineStep& step) {
  if (std::any_of(step.depends_on.begin(), step.depends_on.end(),
                  [&](const std::string& d) { return state.skipped.contains(d); })) {
    return "ancestor_skipped";
  }
  if (step.when) {
    auto run_it = decide_when(step.id, *step.when, run.request.inputs, state.outputs);
    if (!run_it) return std::unexpected(std::move(run_it.error()));
    if (!*run_it) return "when=false";
  }
  return std::nullopt;
}

// An agent step's inputs: its agent, its task with references resolved, the outputs of its
// dependencies as upstream context. Error: "agent '{}' not found for step '{}'".
std::expected<AgentStepInputs, std::string> agent_step_inputs(const OpenRun& run, const RunState& state,
                                                              const config::PipelineStep& step,
                                                              const config::AgentStep& as) {
  const config::LoadedProject& project = *run.services.project;
  auto agent = project.agents.find(as.agent);
  if (agent == project.agents.end())
    return std::unexpected(fmt::format("agent '{}' not found for step '{}'", as.agent, step.id));
  AgentStepInputs in;
  in.step_id = step.id;
  in.agent = agent->second;
  in.task = substitute_step_refs(as.task, run.request.inputs, state.outputs);
  for (const std::string& dep : step.depends_on) {
    auto out = state.outputs.find(dep);
    if (out != state.outputs.end()) in.upstream_context += fmt::format("## Output from step '{}':\n{}\n\n", dep, out->second);
  }
  in.context_config = run.context_config;
  in.fresh_context = step.context && step.context->mode == config::StepContextMode::Fresh;
  in.default_max_iterations = project.config.defaults.max_iterations;
  in.provider = run.services.provider;
  in.store = run.services.store;
  return in;
}

// The error of a step whose body threw: memory running out, or any other failure, fails the step.
std::string step_failure(std::string_view step_id, std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::bad_alloc&) {
    return fmt::format("[{}] out of memory", step_id);
  } catch (const std::exception& e) {
    return fmt::format("[{}] {}", step_id, e.what());
  } catch (...) {
    return fmt::format("[{}] unknown error", step_id);
  }
}

// Adds one step to the level's pool as a job (run_tool_step or run_agent_step). A job whose turn
// comes after the run was cancelled does not start. Error: the step's agent is unknown.
std::expected<Started, std::string> start_step(const OpenRun& run, const RunState& state,
                                               const config::PipelineStep& step, LevelPool& pool) {
  Started st;
  st.step_id = step.id;
  st.slot = std::make_shared<StepSlot>();
  std::move_only_function<StepOutcome()> body;
  if (auto* ts = std::get_if<config::ToolStep>(&step.kind)) {
    st.tool_step = true;
    // A step without `args` calls its tool with no arguments (an empty object), as a model's call
    // without any does: a Python tool then says which of its parameters is missing.
    json::Value args = ts->args.untagged().is_null() ? json::Value::object()
                                                      : resolve_step_args(ts->args, run.request.inputs, state.outputs);
    ToolStepInputs in{step.id, ts->tool, std::move(args)};
    body = [in = std::move(in), shared = run.shared]() { return run_tool_step(in, *shared); };
  } else {
    auto in = agent_step_inputs(run, state, step, std::get<config::AgentStep>(step.kind));
    if (!in) return std::unexpected(std::move(in.error()));
    body = [in = std::move(*in), shared = run.shared]() { return run_agent_step(in, *shared); };
  }
  st.job = pool.add([body = std::move(body), slot = st.slot, cancel = run.services.cancel, id = step.id]() mutable {
    if (cancel.cancelled()) return;
    slot->ran = true;
    try {
      slot->outcome = body();
    } catch (...) {
      try {
        slot->outcome = std::unexpected(step_failure(id, std::current_exception()));
      } catch (...) {
        slot->outcome = std::unexpected(std::string());
      }
    }
  });
  return st;
}

// Starts the level's steps in level order: a frozen step is passed over, a skipped one gets
// StepSkipped. At the first error (`state.fatal`) nothing more starts; returns what was started.
std::vector<Started> start_level(const OpenRun& run, RunState& state, const std::vector<std::string>& level,
                                 LevelPool& pool) {
  std::vector<Started> started;
  for (const std::string& id : level) {
    if (run.resuming && run.request.resume->frozen_steps.contains(id)) {
      run.say(fmt::format("    [{}] frozen (resumed from parent)\n", id));
      continue;
    }
    const config::PipelineStep* step = find_step(run.pipeline, id);
    if (!step) {
      state.fatal = fmt::format("step '{}' not found in pipeline config", id);
      break;
    }
    auto skip = skip_reason(run, state, *step);
    if (!skip) {
      state.fatal = std::move(skip.error());
      break;
    }
    if (*skip) {
      run.say(fmt::format("    [{}] skipped ({})\n", id, **skip));
      run.emit(events::StepSkipped{id, std::string(**skip)});
      state.skipped.insert(id);
      continue;
    }
    if (run.interrupted()) {
      state.fatal = std::string(kInterruptedError);
      break;
    }
    auto st = start_step(run, state, *step, pool);
    if (!st) {
      state.fatal = std::move(st.error());
      break;
    }
    started.push_back(std::move(*st));
  }
  return started;
}

// Records one step's result: a failed tool step becomes the run error, a step's error `state.fatal`.
void record_step(const OpenRun& run, RunState& state, Started& st) {
  if (!st.slot->outcome) {
    state.fatal = std::move(st.slot->outcome.error());
    return;
  }
  StepResult r = std::move(*st.slot->outcome);
  run.say(fmt::format("    [{}] {} ({} iterations)\n", r.step_id, r.success ? "done" : "FAILED", r.iterations));
  if (!r.success) {
    state.success = false;
    if (st.tool_step && !state.run_error)
      state.run_error = fmt::format("deterministic tool step '{}' failed: {}", r.step_id, r.output);
  }
  // A step hands on what the log holds of its output, so that a resume, which reads the log,
  // computes as the run did; a secret the step met arrives as "***".
  state.outputs[r.step_id] = text::masked_secrets(r.output);
  state.results[r.step_id] = std::move(r);
}

// Waits for every started step in start order, also once the run has stopped, and records each
// result until a step's error stops the run. A step the cancelled run never began leaves nothing.
// From the first time the run's own thread has nothing to do but wait for its steps' threads (it runs
// steps itself while some wait for one), it rests: the run's slot goes back while all of its steps
// wait for a person (platform/task/park.hpp), and is taken again before the run goes on.
void join_level(const OpenRun& run, RunState& state, std::vector<Started>& started, LevelPool& pool) {
  std::optional<task::Resting> resting;
  const std::function<void()> rest = [&] {
    if (!resting) resting.emplace();
  };
  for (Started& st : started) {
    pool.wait(st.job, rest);
    if (state.fatal || !st.slot->ran) continue;
    with_full_stack([&] { record_step(run, state, st); });
  }
}

// Runs one level: prints it, starts its steps, waits for them all.
void run_level(const OpenRun& run, RunState& state, std::size_t li) {
  const auto& level = run.plan.levels[li];
  if (level.size() == 1) {
    run.say(fmt::format("  Level {}: {}\n", li + 1, level[0]));
  } else {
    run.say(fmt::format("  Level {} (parallel): {}\n", li + 1, join_texts(level, ", ")));
  }
  LevelPool pool;
  std::vector<Started> started = with_full_stack([&] { return start_level(run, state, level, pool); });
  join_level(run, state, started, pool);
}

// Runs the plan's levels in order until the last has ended, a level ends with a run error (a failed
// tool step), or the run stops (`state.fatal`, "interrupted" once cancelled).
void run_levels(const OpenRun& run, RunState& state) {
  for (std::size_t li = 0; li < run.plan.levels.size() && !state.fatal; ++li) {
    if (run.interrupted()) {
      state.fatal = std::string(kInterruptedError);
      break;
    }
    run_level(run, state, li);
    // Whatever the level's steps made of it (a cancelled model call, a killed command), a
    // cancelled run ends as interrupted.
    if (run.interrupted()) state.fatal = std::string(kInterruptedError);
    if (state.fatal) break;
    run.say("\n");
    if (state.run_error) break;
  }
}

// The step `output:` chooses and how: the named step, or the first of `any_of` not skipped (with
// those passed over); nothing without `output:`. Error: the steps it names were skipped.
std::expected<std::optional<ChosenOutput>, std::string> choose_output(const config::PipelineConfig& pipeline,
                                                                      const std::set<std::string>& skipped) {
  if (!pipeline.output) return std::nullopt;
  if (auto* so = std::get_if<config::StepOutput>(&*pipeline.output)) {
    if (skipped.contains(so->step)) return std::unexpected(fmt::format("output step '{}' was skipped", so->step));
    return ChosenOutput{so->step, events::OutputResolutionVia::step()};
  }
  const auto& ids = std::get<config::AnyOfOutput>(*pipeline.output).any_of;
  std::vector<std::string> passed;
  for (const std::string& id : ids) {
    if (skipped.contains(id)) {
      passed.push_back(id);
      continue;
    }
    return ChosenOutput{id, events::OutputResolutionVia::any_of(passed)};
  }
  return std::unexpected(fmt::format("all any_of outputs were skipped: [{}]", join_texts(ids, ", ")));
}

// The output of a run that reached its end: the chosen step's, else that of the last step of the
// last level, as the step gave it (the caller's own data; what it hands on is masked). An `output:` whose steps were skipped fails the run (its run error unless one is set).
ResolvedOutput resolve_output(const OpenRun& run, RunState& state) {
  ResolvedOutput out;
  std::optional<std::string> resolved;
  auto chosen = choose_output(run.pipeline, state.skipped);
  if (!chosen) {
    state.success = false;
    if (!state.run_error) state.run_error = std::move(chosen.error());
  } else if (*chosen) {
    out.chosen = std::move(**chosen);
    if (auto o = state.results.find(out.chosen->first); o != state.results.end()) resolved = o->second.output;
  }
  if (resolved) {
    out.final_output = std::move(resolved);
  } else if (!run.plan.levels.empty() && !run.plan.levels.back().empty()) {
    const std::string& last = run.plan.levels.back().back();
    if (auto o = state.results.find(last); o != state.results.end()) out.final_output = o->second.output;
  }
  return out;
}

// Closes the run: resolves its output unless it stopped, denies the approval requests an interrupted
// run left open, publishes WorkflowCompleted, OutputResolved,
// ResponseReady and (announced or fork) PipelineCompleted, closes the run's shell, then releases the
// claim and checkpoints. Returns the result, or the run error.
std::expected<RunPipelineResult, std::string> close_run(const OpenRun& run, RunState state) {
  ResolvedOutput out;
  if (!state.fatal) {
    out = resolve_output(run, state);
  } else {
    state.success = false;
    state.run_error = state.fatal;
  }
  // Its steps went on past an event the log could not take (a lock held past the busy time-out, a
  // full disk): the run's record is incomplete, so the run did not succeed.
  auto lost_event = [&]() -> std::optional<std::string> {
    if (auto f = run.appends.first_failure()) return "failed to append event: " + *f;
    return std::nullopt;
  };
  if (auto lost = lost_event(); lost && !state.run_error) {
    state.success = false;
    state.run_error = std::move(lost);
  }

  // A question put to a human dies with the run: left open, the next process would ask it again.
  if (run.interrupted() && run.services.store) {
    (void)approval::deny_open_requests(*run.services.store, run.stream_id, approval::kInterruptedReason,
                                       [&](events::Event e) { return run.services.bus->publish(std::move(e)); });
  }
  run.emit(events::WorkflowCompleted{state.success});
  if (out.chosen) run.emit(events::OutputResolved{out.chosen->first, out.chosen->second});
  if (state.success && out.final_output) run.emit(events::ResponseReady{run.stream_id, *out.final_output});
  if (run.announce || run.resuming) {
    run.emit(events::PipelineCompleted{run.pipeline.name, state.success, out.final_output, state.run_error});
    // The shell's close is in the log before the release's sync and the checkpoint, which then
    // cover it: nothing of the run is left to write, and sync, after them.
    if (run.services.shell_pool) run.services.shell_pool->close(run.stream_id, "workflow_end");
    release_current_run(run.stream_id, run.corr);
    if (run.services.store) (void)run.services.store->checkpoint();
  } else if (run.services.shell_pool) {
    run.services.shell_pool->close(run.stream_id, "workflow_end");
  }

  if (state.run_error) return std::unexpected(*state.run_error);
  if (auto lost = lost_event()) return std::unexpected(std::move(*lost));  // a closing event
  return RunPipelineResult{run.pipeline.name, run.stream_id, std::move(out.final_output), std::move(state.results),
                           state.success};
}

}  // namespace

std::expected<RunPipelineResult, std::string> run_pipeline(const RunServices& services, PipelineRunRequest request) {
  // The thread that drives the run may have a small stack (a served run's): what goes deep runs where
  // a full one is, and this thread keeps to waiting and handing on (full_stack.hpp).
  auto planned = with_full_stack([&] { return plan_run(services, request); });
  if (!planned) return std::unexpected(std::move(planned.error()));
  RunState state;
  const OpenRun run = with_full_stack([&] { return open_run(services, request, std::move(*planned), state); });
  run_levels(run, state);
  return with_full_stack([&] { return close_run(run, std::move(state)); });
}

bool may_run_shell(const config::PipelineConfig& pipeline, const config::LoadedProject& project) {
  auto shell_tool = [&](const std::string& name) {
    if (name == "execute_shell_command") return true;
    auto t = project.tools.find(name);
    return t != project.tools.end() && std::holds_alternative<config::ShellImplementation>(t->second.implementation);
  };
  return std::any_of(pipeline.steps.begin(), pipeline.steps.end(), [&](const config::PipelineStep& step) {
    if (const auto* tool = std::get_if<config::ToolStep>(&step.kind)) return shell_tool(tool->tool);
    const auto& agent = project.agents.find(std::get<config::AgentStep>(step.kind).agent);
    return agent != project.agents.end() && std::any_of(agent->second.tools.begin(), agent->second.tools.end(), shell_tool);
  });
}

}  // namespace kelo::handlers
