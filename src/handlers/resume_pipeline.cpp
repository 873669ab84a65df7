#include "handlers/resume_pipeline.hpp"

#include <fmt/format.h>

#include <set>

#include "config/dag.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"
#include "handlers/run_steps.hpp"

namespace kelo::handlers {
namespace {

bool declared_no_resume(const config::LoadedProject& project, const std::string& name) {
  auto it = project.tools.find(name);
  return it != project.tools.end() && it->second.no_resume.value_or(false);
}

// The last step of the pipeline with that id, or null.
const config::PipelineStep* last_step_with_id(const config::PipelineConfig& pipeline, std::string_view id) {
  const config::PipelineStep* step = nullptr;
  for (const auto& s : pipeline.steps)
    if (s.id == id) step = &s;
  return step;
}

// The parent run's PipelineRequested, the first in its stream. Error: the stream is empty or has none.
std::expected<const events::Event*, std::string> parent_request(const std::vector<events::Event>& events,
                                                                const std::string& parent_stream_id) {
  if (events.empty()) return std::unexpected(fmt::format("parent stream '{}' has no events", parent_stream_id));
  for (const auto& e : events) {
    if (e.kind.get_if<events::PipelineRequested>()) return &e;
  }
  return std::unexpected(
      fmt::format("parent stream '{}' has no PipelineRequested event \u2014 not a pipeline run", parent_stream_id));
}

// The fork step and every step that depends on it, directly or through others.
std::set<std::string> downstream_of(const config::PipelineConfig& pipeline, const std::string& from_step) {
  std::set<std::string> closure;
  std::vector<std::string> stack{from_step};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (!closure.insert(id).second) continue;
    for (const auto& s : pipeline.steps) {
      for (const auto& d : s.depends_on) {
        if (d == id) stack.push_back(s.id);
      }
    }
  }
  return closure;
}

// Splits the plan's steps, in plan order, into those that re-execute (`downstream`) and those that
// are frozen. Error: a frozen step that did not complete successfully in the parent (the earliest).
std::expected<void, std::string> split_steps(const config::ExecutionPlan& exec, const std::set<std::string>& downstream,
                                             const std::vector<events::Event>& parent, ResumePlan& plan) {
  std::set<std::string> completed;
  for (const auto& e : parent) {
    if (auto* c = e.kind.get_if<events::WorkflowNodeCompleted>(); c && c->success) completed.insert(c->node_id);
  }
  // Frozen steps are examined in plan order, so the error names the earliest one.
  for (const auto& level : exec.levels) {
    for (const auto& id : level) {
      if (downstream.contains(id)) {
        plan.re_execute_steps.push_back(id);
        continue;
      }
      if (!completed.contains(id)) {
        return std::unexpected(fmt::format(
            "step '{}' is upstream of fork point '{}' but did not complete successfully in parent stream \u2014 cannot "
            "resume",
            id, plan.fork_at_step));
      }
      plan.frozen_steps.push_back(id);
    }
  }
  return {};
}

// The no_resume tools that re-executed steps may call, as (step id, tool) in re-execution order.
std::vector<std::pair<std::string, std::string>> shadowed_tools(const config::LoadedProject& project,
                                                                const config::PipelineConfig& pipeline,
                                                                const std::vector<std::string>& re_execute_steps,
                                                                const runtime::ToolCatalog* catalog) {
  auto shadowed = [&](const std::string& name) {
    return catalog ? catalog->no_resume(name) : declared_no_resume(project, name);
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : re_execute_steps) {
    const config::PipelineStep* step = last_step_with_id(pipeline, id);
    if (!step) continue;
    std::vector<std::string> candidates;
    if (auto* a = std::get_if<config::AgentStep>(&step->kind)) {
      if (auto agent = project.agents.find(a->agent); agent != project.agents.end()) candidates = agent->second.tools;
    } else {
      candidates.push_back(std::get<config::ToolStep>(step->kind).tool);
    }
    for (const auto& t : candidates) {
      if (shadowed(t)) out.emplace_back(id, t);
    }
  }
  return out;
}

}  // namespace

std::expected<ResumePlan, std::string> plan_resume(events::EventStore& store, const config::LoadedProject& project,
                                                   const ResumeRequest& request, const runtime::ToolCatalog* catalog) {
  auto events = store.read_stream(request.parent_stream_id, 1);
  if (!events) return std::unexpected("failed to read parent stream: " + events.error().to_string());
  auto requested = parent_request(*events, request.parent_stream_id);
  if (!requested) return std::unexpected(std::move(requested.error()));
  const auto& pr = *(*requested)->kind.get_if<events::PipelineRequested>();
  ResumePlan plan;
  plan.pipeline = pr.pipeline;
  plan.inputs = pr.inputs;
  plan.parent_correlation_id = (*requested)->correlation_id ? *(*requested)->correlation_id : uuid::Uuid::new_v4();
  plan.parent_stream_id = request.parent_stream_id;
  plan.fork_at_step = request.from_step;

  auto found = project.pipelines.find(plan.pipeline);
  if (found == project.pipelines.end()) {
    return std::unexpected(fmt::format("pipeline '{}' from parent stream not found in current project", plan.pipeline));
  }
  const config::PipelineConfig pipeline = found->second;
  // A fork is a new run of the pipeline as loaded now: refused, like any run, before anything is written.
  if (auto checked = config::check_run_inputs(pipeline, plan.inputs, false); !checked)
    return std::unexpected(std::move(checked.error()));
  bool has_fork = false;
  std::vector<std::string> ids;
  for (const auto& s : pipeline.steps) {
    ids.push_back(s.id);
    has_fork = has_fork || s.id == request.from_step;
  }
  if (!has_fork) {
    return std::unexpected(fmt::format("fork step '{}' not found in pipeline '{}'. Available: [{}]", request.from_step,
                                       pipeline.name, join_texts(ids, ", ")));
  }
  auto levels = plan_levels(pipeline);
  if (!levels) return std::unexpected(std::move(levels.error()));
  if (auto split = split_steps(levels->plan, downstream_of(pipeline, request.from_step), *events, plan); !split)
    return std::unexpected(std::move(split.error()));
  plan.shadowed_tools = shadowed_tools(project, pipeline, plan.re_execute_steps, catalog);
  return plan;
}

std::expected<ResumePlan, std::string> resume_pipeline(const RunServices& services, const ResumeRequest& request) {
  return plan_resume(*services.store, *services.project, request, services.catalog.get());
}

namespace {

// An event of the fork's opening: source "engine", the fork's correlation id.
events::Event fork_event(std::string_view stream_id, const uuid::Uuid& correlation_id, events::EventKind kind) {
  return events::Event::create(std::string(stream_id), std::move(kind), std::string(kEngineSource))
      .with_correlation(correlation_id);
}

// The output a frozen step gave in the parent, from its step stream: a tool step's is the result
// of its last tool call; an agent step's the text of its last model call without tool calls (or
// that call's preview when the message has no text).
std::optional<std::string> frozen_output(const config::PipelineStep* step, const std::vector<events::Event>& events) {
  if (step && std::holds_alternative<config::ToolStep>(step->kind)) {
    const events::ToolCallCompleted* last = nullptr;
    for (const auto& e : events) {
      if (auto* c = e.kind.get_if<events::ToolCallCompleted>()) last = c;
    }
    if (!last) return std::nullopt;
    return last->result;
  }
  const events::LlmCallCompleted* terminal = nullptr;
  for (const auto& e : events) {
    if (auto* l = e.kind.get_if<events::LlmCallCompleted>(); l && !l->has_tool_calls) terminal = l;
  }
  if (!terminal) return std::nullopt;
  const llm::Message::Assistant* a =
      terminal->response_message ? terminal->response_message->get_if<llm::Message::Assistant>() : nullptr;
  if (a && a->content) return *a->content;
  return terminal->content_preview;
}

// What a fork is opened from, all read before anything is written.
struct ForkSource {
  std::string stream_id;  // the fork's own, new stream
  uuid::Uuid corr;        // the fork's own, new correlation id
  std::size_t step_count = 0;
  std::vector<events::Event> parent;  // the parent run stream
  std::map<std::string, std::string> frozen_outputs;
  std::vector<std::vector<events::Event>> frozen_streams;  // in the plan's frozen_steps order
};

// The fork's opening in write order, with the copies of step streams marked.
struct ForkOpening {
  std::vector<events::Event> events;
  std::vector<bool> is_copy;
};

// Names the fork and reads what it is opened from: the pipeline's step count, the parent stream, and
// each frozen step's stream (read once) with the output rebuilt from it. Writes nothing.
std::expected<ForkSource, std::string> read_fork_source(const RunServices& services, const ResumeRequest& request,
                                                        const ResumePlan& plan) {
  auto found = services.project->pipelines.find(plan.pipeline);
  // Planning found it a moment ago in the same project; say so rather than stop the process.
  if (found == services.project->pipelines.end()) {
    return std::unexpected(fmt::format("pipeline '{}' vanished from the project after planning", plan.pipeline));
  }
  const config::PipelineConfig& pipeline = found->second;
  auto levels = plan_levels(pipeline);
  if (!levels) return std::unexpected(std::move(levels.error()));
  ForkSource source;
  source.stream_id = new_run_stream_id(plan.pipeline);
  source.corr = uuid::Uuid::new_v4();
  source.step_count = levels->step_count;
  events::EventStore& store = *services.store;

  auto parent = store.read_stream(request.parent_stream_id, 1);
  if (!parent) return std::unexpected("failed to re-read parent stream: " + parent.error().to_string());
  source.parent = std::move(*parent);

  // Each frozen step's stream is read once: its output is rebuilt from it, and it is what is copied.
  for (const auto& id : plan.frozen_steps) {
    const std::string sub = step_stream_id(request.parent_stream_id, id);
    auto events = store.read_stream(sub, 1);
    if (!events) return std::unexpected(fmt::format("failed to read frozen sub-stream '{}': {}", sub, events.error().to_string()));
    const config::PipelineStep* step = last_step_with_id(pipeline, id);
    std::optional<std::string> output = frozen_output(step, *events);
    if (!output) {
      const bool tool = step && std::holds_alternative<config::ToolStep>(step->kind);
      return std::unexpected(fmt::format(
          "could not reconstruct output for frozen step '{}' from parent stream \u2014 missing terminal {} event", id,
          tool ? "ToolCallCompleted" : "LlmCallCompleted"));
    }
    source.frozen_outputs[id] = std::move(*output);
    source.frozen_streams.push_back(std::move(*events));
  }
  return source;
}

// The fork's opening: PipelineRequested, ResumeForked, WorkflowStarted, then per frozen step its
// WorkflowNodeStarted (with the parent's description), a copy of its step stream under the fork,
// and WorkflowNodeCompleted. Takes the frozen streams out of `source`.
ForkOpening fork_opening(const ResumeRequest& request, const ResumePlan& plan, ForkSource& source) {
  ForkOpening opening;
  auto add = [&](events::Event e, bool copy) {
    opening.events.push_back(std::move(e));
    opening.is_copy.push_back(copy);
  };
  const std::string& new_stream = source.stream_id;
  const uuid::Uuid& corr = source.corr;
  add(fork_event(new_stream, corr, events::PipelineRequested{plan.pipeline, plan.inputs}), false);
  add(fork_event(new_stream, corr,
                 events::ResumeForked{request.parent_stream_id, plan.parent_correlation_id, request.from_step}),
      false);
  add(fork_event(new_stream, corr,
                 events::WorkflowStarted{fmt::format("pipeline: {} (resumed)", plan.pipeline), source.step_count}),
      false);
  for (std::size_t k = 0; k < plan.frozen_steps.size(); ++k) {
    const std::string& id = plan.frozen_steps[k];
    std::string description = fmt::format("frozen from parent stream {}", request.parent_stream_id);
    for (const auto& e : source.parent) {
      if (auto* s = e.kind.get_if<events::WorkflowNodeStarted>(); s && s->node_id == id) {
        description = s->description;
        break;
      }
    }
    add(fork_event(new_stream, corr, events::WorkflowNodeStarted{id, description}), false);
    const std::string target = step_stream_id(new_stream, id);
    for (auto& e : source.frozen_streams[k]) {
      events::Event copy = std::move(e);
      copy.id = uuid::Uuid::new_v4();
      copy.stream_id = target;
      copy.sequence = 0;
      copy.correlation_id = corr;
      copy.causation_id.reset();
      add(std::move(copy), true);
    }
    add(fork_event(new_stream, corr, events::WorkflowNodeCompleted{id, true}), false);
  }
  source.frozen_streams.clear();
  return opening;
}

// Opens the fork: writes nothing once cancelled; claims it, then stores its opening in one
// transaction. A refused opening that the store kept in part is closed as a failed run. Error: the
// cancellation, or the store's refusal.
std::expected<void, std::string> open_fork(const RunServices& services, const ResumeRequest& request,
                                           const ResumePlan& plan, ForkSource& source) {
  // Nothing is written for a fork cancelled before it began.
  if (services.cancel.cancelled()) return std::unexpected(std::string(kInterruptedError));
  // The fork is this process's before its first event: if the process ends while copying, the next
  // kelo process closes it (liveness.hpp).
  claim_current_run(RunClaim{RunKind::Driven, source.stream_id, plan.pipeline, source.corr, false});

  // The opening and every copy are stored in one transaction: the fork appears whole or not at all,
  // with one sync to disk however long the frozen steps' streams are.
  ForkOpening opening = fork_opening(request, plan, source);
  events::EventStore& store = *services.store;
  std::size_t failed = 0;
  if (auto r = store.append_batch(opening.events, &failed); !r) {
    std::string error = (failed < opening.is_copy.size() && opening.is_copy[failed] ? "failed to copy frozen event: "
                                                                                    : "failed to append event: ") +
                        r.error().to_string();
    // A store that cannot write them together may have kept the first ones: that fork is a run in
    // the log, closed as a failed run is closed, so that it is not left "running".
    auto written = store.last_sequence(source.stream_id);
    if (written && *written > 0) {
      (void)append_fork_event(store, source.stream_id, source.corr, events::WorkflowCompleted{false});
      (void)append_fork_event(store, source.stream_id, source.corr,
                              events::PipelineCompleted{plan.pipeline, false, std::nullopt, error});
    }
    return std::unexpected(std::move(error));
  }
  return {};
}

// The driver's request for an opened fork: its stream and correlation id, its frozen steps and
// their outputs (taken out of `source`).
PipelineRunRequest fork_run_request(const ResumeRequest& request, const ResumePlan& plan, ForkSource& source) {
  PipelineRunRequest run;
  run.pipeline = plan.pipeline;
  run.stream_id = source.stream_id;
  run.resume = ResumeContext{request.parent_stream_id, request.from_step, std::move(source.frozen_outputs),
                             std::set<std::string>(plan.frozen_steps.begin(), plan.frozen_steps.end())};
  run.inputs = plan.inputs;
  run.correlation_id = source.corr;
  return run;
}

}  // namespace

std::expected<void, std::string> append_fork_event(events::EventStore& store, std::string_view stream_id,
                                                   const uuid::Uuid& correlation_id, events::EventKind kind) {
  events::Event e = fork_event(stream_id, correlation_id, std::move(kind));
  auto r = store.append(e);
  if (!r) return std::unexpected("failed to append event: " + r.error().to_string());
  return {};
}

std::expected<ResumeOutcome, std::string> execute_resume(const RunServices& services, ResumeRequest request) {
  auto plan = resume_pipeline(services, request);
  if (!plan) return std::unexpected(plan.error());
  auto source = read_fork_source(services, request, *plan);
  if (!source) return std::unexpected(std::move(source.error()));
  if (auto opened = open_fork(services, request, *plan, *source); !opened)
    return std::unexpected(std::move(opened.error()));
  // The fork's levels and close are the driver's, in resume mode.
  auto result = run_pipeline(services, fork_run_request(request, *plan, *source));
  if (!result) return std::unexpected(result.error());
  return ResumeOutcome{source->stream_id, plan->frozen_steps, std::move(*result)};
}

}  // namespace kelo::handlers
