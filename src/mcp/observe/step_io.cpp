// kelo.runs.step_io: a step's conversation rebuilt from its own stream, with the agent's system
// prompt and the step's rendered task in front of it, and the step's output.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "handlers/step_refs.hpp"
#include "mcp/observe/observability.hpp"
#include "runtime/context/context_builder.hpp"

namespace kelo::mcp_observe {

namespace {

// Sent as "note" with every answer for a step that has recorded events.
constexpr const char* kReconstructionNote =
    "prompt_in is reconstructed unmasked from the step substream; the exact masked context sent per LLM iteration "
    "is not stored verbatim";

RpcErrorObject rpc(std::int64_t code, std::string message) { return RpcErrorObject{code, std::move(message), std::nullopt}; }

json::Value message_object(const char* role, json::Value content) {
  json::Value o = json::Value::object();
  o.set("content", std::move(content));
  o.set("role", role);
  return o;
}

// Each message variant maps to a role object. Multimodal user content is replaced by a
// placeholder, an assistant message always carries a tool_calls array (possibly empty) with
// content null when absent, and anything not matched above is handled as a tool result.
json::Value message_json(const llm::Message& m) {
  if (const auto* s = m.get_if<llm::Message::System>()) return message_object("system", s->content);
  if (const auto* u = m.get_if<llm::Message::User>()) return message_object("user", u->content);
  if (m.get_if<llm::Message::UserMultimodal>()) return message_object("user", "[multimodal]");
  if (const auto* a = m.get_if<llm::Message::Assistant>()) {
    json::Value o = message_object("assistant", a->content ? json::Value(*a->content) : json::Value());
    json::Value calls = json::Value::array();
    for (const auto& c : a->tool_calls) {
      json::Value call = json::Value::object();
      call.set("arguments", c.arguments);
      call.set("id", c.id);
      call.set("name", c.name);
      calls.push(std::move(call));
    }
    o.set("tool_calls", std::move(calls));
    return o;
  }
  const auto& r = *m.get_if<llm::Message::ToolResult>();
  json::Value o = message_object("tool", r.content);
  o.set("tool_call_id", r.tool_call_id);
  return o;
}

// The last tool result (even empty) or assistant text (not empty) of the conversation.
std::optional<std::string> step_output(const std::vector<llm::Message>& messages) {
  // Walks the messages backwards. A tool result wins even when empty, while an assistant message
  // with missing or empty text is passed over. Examples: [assistant "done", tool ""] gives "";
  // [tool "x", assistant ""] gives "x".
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (const auto* r = it->get_if<llm::Message::ToolResult>()) return r->content;
    if (const auto* a = it->get_if<llm::Message::Assistant>(); a && a->content && !a->content->empty()) {
      return *a->content;
    }
  }
  return std::nullopt;
}

// Step id -> output of every step stream of the run, each stream read whole; streams that cannot be
// read are left out.
handlers::TextMap step_outputs_by_streams(events::EventStore& store, const std::string& run_id) {
  handlers::TextMap outputs;
  auto streams = store.list_streams();
  // If the stream list cannot be read, the result is an empty map.
  if (!streams) return outputs;
  const std::string prefix = run_id + ":step:";
  for (const auto& [stream, count] : *streams) {
    if (!stream.starts_with(prefix)) continue;
    auto events = store.read_stream(stream, 0);
    if (!events) continue;
    // The map is keyed by the text after the prefix, which is the step id.
    if (auto out = step_output(runtime::build_step_messages(*events))) outputs[stream.substr(prefix.size())] = *out;
  }
  return outputs;
}

// The same from the run's step streams alone, read through the stream index; when that read fails,
// stream by stream as above, so that only the streams that cannot be read are left out.
handlers::TextMap step_outputs(events::EventStore& store, const std::string& run_id) {
  const std::string prefix = run_id + ":step:";
  // Reads every event of the stream family after global id 0, with int64 max as the row limit.
  auto rows = store.read_stream_family(run_id, prefix, 0, std::numeric_limits<std::int64_t>::max());
  if (!rows) return step_outputs_by_streams(store, run_id);
  // Each stream in stream order (sequence, then append order), the streams in ascending id.
  std::map<std::string, std::vector<events::StoredEvent*>> streams;
  // The family read also returns the run's own stream; only rows under the step prefix are kept.
  for (auto& row : *rows)
    if (row.stream_id.starts_with(prefix)) streams[row.stream_id].push_back(&row);
  handlers::TextMap outputs;
  for (auto& [stream, members] : streams) {
    // stable_sort keeps read order among events that share a sequence number.
    std::stable_sort(members.begin(), members.end(), [](const events::StoredEvent* a, const events::StoredEvent* b) {
      return a->event.sequence < b->event.sequence;
    });
    std::vector<events::Event> events;
    events.reserve(members.size());
    // Moving the events out is possible because the rows are local and never used again.
    for (auto* m : members) events.push_back(std::move(m->event));
    if (auto out = step_output(runtime::build_step_messages(events))) outputs[stream.substr(prefix.size())] = *out;
  }
  return outputs;
}

}  // namespace

// Both arguments are validated before the scope check, so a missing step_id is reported even for a
// run outside the scope.
ToolAnswer step_io(const ObservabilityTools& tools, const json::Value& arguments) {
  auto run_id = require_str_arg(arguments, "run_id");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  auto step_id = require_str_arg(arguments, "step_id");
  if (!step_id) return std::unexpected(std::move(step_id.error()));
  if (auto visible = tools.check_run_scope(*run_id); !visible) return std::unexpected(std::move(visible.error()));

  events::EventStore& store = *tools.runtime().store;
  // The step stream name follows the same "<run_id>:step:<step_id>" form used by the prefix
  // elsewhere.
  auto step_events = store.read_stream(fmt::format("{}:step:{}", *run_id, *step_id), 0);
  if (!step_events) return std::unexpected(rpc(-32603, step_events.error().to_string()));
  auto run_events = store.read_stream(*run_id, 0);
  if (!run_events) return std::unexpected(rpc(-32603, run_events.error().to_string()));

  const events::PipelineRequested* requested = nullptr;
  // An empty or non-pipeline run stream finds no PipelineRequested and is reported as an unknown
  // run.
  for (const auto& e : *run_events) {
    if ((requested = e.kind.get_if<events::PipelineRequested>())) break;
  }
  if (!requested) return std::unexpected(rpc(-32602, fmt::format("unknown run `{}`", *run_id)));

  const config::LoadedProject& project = *tools.runtime().project;
  // step stays null when the pipeline or the step id is absent from the current project. Recorded
  // events are still returned in that case, just without a system prompt or task.
  const config::PipelineStep* step = nullptr;
  if (auto p = project.pipelines.find(requested->pipeline); p != project.pipelines.end()) {
    for (const auto& s : p->second.steps) {
      if (s.id == *step_id) {
        step = &s;
        break;
      }
    }
  }

  json::Value answer = json::Value::object();
  answer.set("run_id", *run_id);
  answer.set("step_id", *step_id);
  // With no step events, the note is chosen in priority order: no such step, then skipped, then
  // not yet run. The answer has an empty prompt_in, a null output and no "agent" member.
  if (step_events->empty()) {
    const char* note = "no execution recorded for this step yet";
    if (step == nullptr) {
      note = "no such step in this pipeline";
    } else {
      for (const auto& e : *run_events) {
        if (const auto* s = e.kind.get_if<events::StepSkipped>(); s && s->step_id == *step_id) {
          note = "step was skipped (no execution recorded)";
          break;
        }
      }
    }
    answer.set("note", note);
    answer.set("output", json::Value());
    answer.set("prompt_in", json::Value::array());
    return answer;
  }

  json::Value agent = json::Value();
  std::string system_prompt;
  std::string task;
  // Only agent steps receive an agent name, system prompt and rendered task. The task is rendered
  // with the current outputs of every step in the run, which requires reading all the step
  // streams.
  if (const auto* a = step != nullptr ? std::get_if<config::AgentStep>(&step->kind) : nullptr) {
    agent = a->agent;
    if (auto found = project.agents.find(a->agent); found != project.agents.end()) {
      system_prompt = found->second.system_prompt.value_or("");
    }
    task = handlers::substitute_step_refs(a->task, requested->inputs, step_outputs(store, *run_id));
  }

  const std::vector<llm::Message> messages = runtime::build_step_messages(*step_events);
  json::Value prompt = json::Value::array();
  // An empty system prompt or task is left out rather than sent as an empty message.
  if (!system_prompt.empty()) prompt.push(message_object("system", system_prompt));
  if (!task.empty()) prompt.push(message_object("user", task));
  for (const auto& m : messages) prompt.push(message_json(m));
  // The output comes only from the recorded messages, never from the system or task messages
  // prepended above.
  const auto output = step_output(messages);

  answer.set("agent", std::move(agent));
  answer.set("note", kReconstructionNote);
  answer.set("output", output ? json::Value(*output) : json::Value());
  answer.set("prompt_in", std::move(prompt));
  return answer;
}

}  // namespace kelo::mcp_observe
