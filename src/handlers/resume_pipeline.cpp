#include "handlers/resume_pipeline.hpp"

#include <fmt/format.h>

#include <set>

#include "config/dag.hpp"
#include "handlers/liveness.hpp"
#include "handlers/run_pipeline.hpp"

namespace kelo::handlers {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

bool declared_no_resume(const config::LoadedProject& project, const std::string& name) {
  auto it = project.tools.find(name);
  return it != project.tools.end() && it->second.no_resume.value_or(false);
}

}  // namespace

std::expected<ResumePlan, std::string> plan_resume(events::EventStore& store, const config::LoadedProject& project,
                                                   const ResumeRequest& request, const runtime::ToolCatalog* catalog) {
  auto events = store.read_stream(request.parent_stream_id, 1);
  if (!events) return std::unexpected("failed to read parent stream: " + events.error().to_string());
  if (events->empty()) return std::unexpected(fmt::format("parent stream '{}' has no events", request.parent_stream_id));
  const events::Event* requested = nullptr;
  for (const auto& e : *events) {
    if (e.kind.get_if<events::PipelineRequested>()) {
      requested = &e;
      break;
    }
  }
  if (!requested) {
    return std::unexpected(fmt::format(
        "parent stream '{}' has no PipelineRequested event \u2014 not a pipeline run", request.parent_stream_id));
  }
  const auto& pr = *requested->kind.get_if<events::PipelineRequested>();
  ResumePlan plan;
  plan.pipeline = pr.pipeline;
  plan.inputs = pr.inputs;
  plan.parent_correlation_id = requested->correlation_id ? *requested->correlation_id : uuid::Uuid::new_v4();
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
                                       pipeline.name, join(ids)));
  }
  auto exec = config::ExecutionPlan::build(pipeline);
  if (!exec) return std::unexpected("failed to build execution plan: " + exec.error().display());

  std::set<std::string> closure;
  std::vector<std::string> stack{request.from_step};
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
  std::set<std::string> completed;
  for (const auto& e : *events) {
    if (auto* c = e.kind.get_if<events::WorkflowNodeCompleted>(); c && c->success) completed.insert(c->node_id);
  }
  // Frozen steps are examined in plan order, so the error names the earliest one.
  for (const auto& level : exec->levels) {
    for (const auto& id : level) {
      if (closure.contains(id)) {
        plan.re_execute_steps.push_back(id);
        continue;
      }
      if (!completed.contains(id)) {
        return std::unexpected(fmt::format(
            "step '{}' is upstream of fork point '{}' but did not complete successfully in parent stream \u2014 cannot "
            "resume",
            id, request.from_step));
      }
      plan.frozen_steps.push_back(id);
    }
  }
  auto shadowed = [&](const std::string& name) {
    return catalog ? catalog->no_resume(name) : declared_no_resume(project, name);
  };
  for (const auto& id : plan.re_execute_steps) {
    const config::PipelineStep* step = nullptr;
    for (const auto& s : pipeline.steps)
      if (s.id == id) step = &s;
    if (!step) continue;
    std::vector<std::string> candidates;
    if (auto* a = std::get_if<config::AgentStep>(&step->kind)) {
      if (auto agent = project.agents.find(a->agent); agent != project.agents.end()) candidates = agent->second.tools;
    } else {
      candidates.push_back(std::get<config::ToolStep>(step->kind).tool);
    }
    for (const auto& t : candidates) {
      if (shadowed(t)) plan.shadowed_tools.emplace_back(id, t);
    }
  }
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
  auto found = services.project->pipelines.find(plan->pipeline);
  // Planning found it a moment ago in the same project; say so rather than stop the process.
  if (found == services.project->pipelines.end()) {
    return std::unexpected(fmt::format("pipeline '{}' vanished from the project after planning", plan->pipeline));
  }
  const config::PipelineConfig pipeline = found->second;
  auto exec = config::ExecutionPlan::build(pipeline);
  if (!exec) return std::unexpected("failed to build execution plan: " + exec.error().display());
  std::set<std::string> frozen(plan->frozen_steps.begin(), plan->frozen_steps.end());
  const std::string new_stream = new_run_stream_id(plan->pipeline);
  const uuid::Uuid corr = uuid::Uuid::new_v4();
  events::EventStore& store = *services.store;

  auto parent = store.read_stream(request.parent_stream_id, 1);
  if (!parent) return std::unexpected("failed to re-read parent stream: " + parent.error().to_string());

  // Each frozen step's stream is read once: its output is rebuilt from it, and it is what is copied.
  std::map<std::string, std::string> frozen_outputs;
  std::vector<std::vector<events::Event>> frozen_streams;
  for (const auto& id : plan->frozen_steps) {
    const std::string sub = step_stream_id(request.parent_stream_id, id);
    auto events = store.read_stream(sub, 1);
    if (!events) return std::unexpected(fmt::format("failed to read frozen sub-stream '{}': {}", sub, events.error().to_string()));
    const config::PipelineStep* step = nullptr;
    for (const auto& s : pipeline.steps)
      if (s.id == id) step = &s;
    std::optional<std::string> output = frozen_output(step, *events);
    if (!output) {
      const bool tool = step && std::holds_alternative<config::ToolStep>(step->kind);
      return std::unexpected(fmt::format(
          "could not reconstruct output for frozen step '{}' from parent stream \u2014 missing terminal {} event", id,
          tool ? "ToolCallCompleted" : "LlmCallCompleted"));
    }
    frozen_outputs[id] = std::move(*output);
    frozen_streams.push_back(std::move(*events));
  }

  std::size_t step_count = 0;
  for (const auto& level : exec->levels) step_count += level.size();
  // Nothing is written for a fork cancelled before it began.
  if (services.cancel.cancelled()) return std::unexpected(std::string(kInterruptedError));
  // The fork is this process's before its first event: if the process ends while copying, the next
  // kelo process closes it (liveness.hpp).
  claim_current_run(RunClaim{RunKind::Driven, new_stream, plan->pipeline, corr, false});

  // The opening and every copy are stored in one transaction: the fork appears whole or not at all,
  // with one sync to disk however long the frozen steps' streams are.
  std::vector<events::Event> opening;
  std::vector<bool> is_copy;
  auto add = [&](events::Event e, bool copy) {
    opening.push_back(std::move(e));
    is_copy.push_back(copy);
  };
  add(fork_event(new_stream, corr, events::PipelineRequested{plan->pipeline, plan->inputs}), false);
  add(fork_event(new_stream, corr,
                 events::ResumeForked{request.parent_stream_id, plan->parent_correlation_id, request.from_step}),
      false);
  add(fork_event(new_stream, corr, events::WorkflowStarted{fmt::format("pipeline: {} (resumed)", plan->pipeline), step_count}),
      false);
  for (std::size_t k = 0; k < plan->frozen_steps.size(); ++k) {
    const std::string& id = plan->frozen_steps[k];
    std::string description = fmt::format("frozen from parent stream {}", request.parent_stream_id);
    for (const auto& e : *parent) {
      if (auto* s = e.kind.get_if<events::WorkflowNodeStarted>(); s && s->node_id == id) {
        description = s->description;
        break;
      }
    }
    add(fork_event(new_stream, corr, events::WorkflowNodeStarted{id, description}), false);
    const std::string target = step_stream_id(new_stream, id);
    for (auto& e : frozen_streams[k]) {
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
  frozen_streams.clear();
  std::size_t failed = 0;
  if (auto r = store.append_batch(opening, &failed); !r) {
    std::string error = (failed < is_copy.size() && is_copy[failed] ? "failed to copy frozen event: "
                                                                     : "failed to append event: ") +
                        r.error().to_string();
    // A store that cannot write them together may have kept the first ones: that fork is a run in
    // the log, closed as a failed run is closed, so that it is not left "running".
    auto written = store.last_sequence(new_stream);
    if (written && *written > 0) {
      (void)append_fork_event(store, new_stream, corr, events::WorkflowCompleted{false});
      (void)append_fork_event(store, new_stream, corr,
                              events::PipelineCompleted{plan->pipeline, false, std::nullopt, error});
    }
    return std::unexpected(std::move(error));
  }

  PipelineRunRequest run;
  run.pipeline = plan->pipeline;
  run.stream_id = new_stream;
  run.resume = ResumeContext{request.parent_stream_id, request.from_step, std::move(frozen_outputs), std::move(frozen)};
  run.inputs = plan->inputs;
  run.correlation_id = corr;
  auto result = run_pipeline(services, std::move(run));
  if (!result) return std::unexpected(result.error());
  return ResumeOutcome{new_stream, plan->frozen_steps, std::move(*result)};
}

}  // namespace kelo::handlers
