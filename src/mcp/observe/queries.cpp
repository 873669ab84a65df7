// kelo.runs.list, kelo.runs.get and kelo.runs.events.
#include <fmt/format.h>

#include <algorithm>

// The run tools sit beside the MCP server they extend, and reach up to the event rows of `kelo events`.
#include "cli/logview/event_lines.hpp"
#include "mcp/observe/observability.hpp"

namespace kelo::mcp_observe {

namespace {

// Rows requested per read_stream_family call in runs_events. A batch shorter than this size means
// the stream family is exhausted.
constexpr std::uint64_t kEventBatch = 256;

RpcErrorObject rpc(std::int64_t code, std::string message) { return RpcErrorObject{code, std::move(message), std::nullopt}; }

// A member of the expected kind, else nothing (its default applies).
const std::string* string_arg(const json::Value& arguments, std::string_view key) {
  // A member of the wrong kind also gives nullptr, so "status": 3 acts as if no status filter were
  // given.
  const json::Value* v = arguments.find(key);
  return v != nullptr ? v->as_string() : nullptr;
}

// A non-negative integer member; negative numbers, fractions (5.0 too) and other kinds count as absent.
std::uint64_t count_arg(const json::Value& arguments, std::string_view key, std::uint64_t fallback) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr) return fallback;
  // as_u64 rejects anything that is not a non-negative integer, so "limit": -1 falls back to the
  // default, e.g. 20.
  return v->as_u64().value_or(fallback);
}

json::Value time_text(const time::Timestamp& t) { return time::format_rfc3339_utc(t); }

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

std::string step_prefix(const std::string& run_id) { return run_id + ":step:"; }

}  // namespace

// Steps run in this order: load (pipeline filter), keep visible runs, status filter, then the
// limit cut while rows are built. The limit therefore counts only runs that survive both filters.
ToolAnswer runs_list(const ObservabilityTools& tools, const json::Value& arguments) {
  std::optional<std::string> pipeline;
  if (const std::string* p = string_arg(arguments, "pipeline")) pipeline = *p;
  const std::string* status = string_arg(arguments, "status");
  const std::uint64_t limit = count_arg(arguments, "limit", 20);

  // A store failure surfaces as -32603, the internal-error code, carrying the loader's text.
  auto runs = cli::load_runs(tools.runtime().store, pipeline);
  if (!runs) return std::unexpected(rpc(-32603, runs.error()));
  tools.retain_visible(*runs);
  if (status != nullptr) {
    std::optional<cli::RunStatus> wanted;
    // The word is compared against each status's tool word. An unmatched word is a -32602 error,
    // not an empty list.
    for (auto s : {cli::RunStatus::Running, cli::RunStatus::Ok, cli::RunStatus::Failed}) {
      if (*status == cli::status_tool_word(s)) wanted = s;
    }
    if (!wanted) {
      return std::unexpected(rpc(-32602, fmt::format("invalid status `{}` (expected running|ok|failed)", *status)));
    }
    std::erase_if(*runs, [&](const cli::RunSummary& r) { return r.status != *wanted; });
  }

  json::Value rows = json::Value::array();
  for (const auto& run : *runs) {
    // A limit of 0 yields an empty "runs" array.
    if (rows.size() >= limit) break;
    json::Value row = json::Value::object();
    row.set("duration_ms", run.duration ? json::Value(cli::duration_millis(*run.duration)) : json::Value());
    row.set("error", optional_text(run.error));
    row.set("pipeline", run.pipeline);
    row.set("run_id", run.stream_id);
    row.set("started_at", time_text(run.started_at));
    row.set("status", std::string(cli::status_tool_word(run.status)));
    rows.push(std::move(row));
  }
  json::Value answer = json::Value::object();
  answer.set("runs", std::move(rows));
  return answer;
}

ToolAnswer runs_get(const ObservabilityTools& tools, const json::Value& arguments) {
  auto run_id = require_str_arg(arguments, "run_id");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (auto visible = tools.check_run_scope(*run_id); !visible) return std::unexpected(std::move(visible.error()));

  // The whole stream is read from sequence 0. The scope check above runs first, so a run outside
  // the scope is never read.
  auto stream = tools.runtime().store->read_stream(*run_id, 0);
  if (!stream) return std::unexpected(rpc(-32603, stream.error().to_string()));
  // An empty stream means the run is unknown. A non-empty stream without PipelineRequested is
  // reported below as not a pipeline run.
  if (stream->empty()) return std::unexpected(rpc(-32602, fmt::format("unknown run `{}`", *run_id)));

  const events::PipelineRequested* requested = nullptr;
  const events::PipelineCompleted* first_completed = nullptr;
  const events::Event* last_completed = nullptr;
  const std::string* last_started = nullptr;
  // Single pass over the stream. The first PipelineRequested gives the pipeline; the first
  // PipelineCompleted decides status and error; the last one gives finished_at; the last
  // WorkflowNodeStarted is the candidate current step.
  for (const auto& e : *stream) {
    if (const auto* r = e.kind.get_if<events::PipelineRequested>(); r && !requested) requested = r;
    if (const auto* c = e.kind.get_if<events::PipelineCompleted>()) {
      if (!first_completed) first_completed = c;
      last_completed = &e;
    }
    if (const auto* s = e.kind.get_if<events::WorkflowNodeStarted>()) last_started = &s->node_id;
  }
  if (!requested) return std::unexpected(rpc(-32602, fmt::format("stream `{}` is not a pipeline run", *run_id)));

  // total_steps counts the steps configured in the loaded project, not the steps executed. It
  // stays null when the pipeline is no longer in the project.
  json::Value total = json::Value();
  const auto& pipelines = tools.runtime().project->pipelines;
  if (auto it = pipelines.find(requested->pipeline); it != pipelines.end()) {
    total = json::Value(static_cast<std::uint64_t>(it->second.steps.size()));
  }

  json::Value current = json::Value();
  // Set only while the run is running: the last started node, unless a WorkflowNodeCompleted with
  // that id appears anywhere in the stream. Example: started A, completed A, started B gives "B";
  // if B also completed, the value is null.
  if (!first_completed && last_started) {
    bool done = false;
    for (const auto& e : *stream) {
      if (const auto* c = e.kind.get_if<events::WorkflowNodeCompleted>(); c && c->node_id == *last_started) done = true;
    }
    if (!done) current = *last_started;
  }

  json::Value answer = json::Value::object();
  answer.set("current_step", std::move(current));
  answer.set("error", first_completed && !first_completed->success ? optional_text(first_completed->error) : json::Value());
  answer.set("finished_at", last_completed ? time_text(last_completed->timestamp) : json::Value());
  answer.set("pipeline", requested->pipeline);
  answer.set("run_id", *run_id);
  // started_at is the timestamp of the stream's first event, whatever its kind.
  answer.set("started_at", time_text(stream->front().timestamp));
  answer.set("status", !first_completed ? "running" : first_completed->success ? "ok" : "failed");
  answer.set("total_steps", std::move(total));
  return answer;
}

ToolAnswer runs_events(const ObservabilityTools& tools, const json::Value& arguments) {
  auto run_id = require_str_arg(arguments, "run_id");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (auto visible = tools.check_run_scope(*run_id); !visible) return std::unexpected(std::move(visible.error()));

  // An exclusive global sequence bound; it also serves as the read cursor and advances batch by
  // batch.
  std::uint64_t after = count_arg(arguments, "since_seq", 0);
  const std::uint64_t limit = count_arg(arguments, "limit", 50);
  std::optional<std::vector<std::string>> types;
  // A non-array "types" means no filter, and non-string items are dropped. An empty array still
  // installs a filter, which then matches nothing and returns no events.
  if (const json::Value* t = arguments.find("types"); t != nullptr && t->is_array()) {
    types.emplace();
    for (const auto& item : *t->as_array()) {
      if (const std::string* s = item.as_string()) types->push_back(*s);
    }
  }
  // Step streams are named "<run_id>:step:<step_id>", so one prefix selects them all.
  const std::string prefix = step_prefix(*run_id);

  // The run's own events and its steps', read through the stream index, a batch at a time.
  json::Value rows = json::Value::array();
  // Type filtering happens after the read, so a batch may contribute no rows and the loop simply
  // continues. It stops at the limit, on an empty batch, or on a short batch.
  while (rows.size() < limit) {
    auto batch = tools.runtime().store->read_stream_family(*run_id, prefix, after, kEventBatch);
    if (!batch) return std::unexpected(rpc(-32603, batch.error().to_string()));
    if (batch->empty()) break;
    for (const auto& row : *batch) {
      const events::Event& event = row.event;
      // Rows from the run's own stream get a null step_id; step rows carry the text after the
      // prefix.
      const bool in_step = row.stream_id.starts_with(prefix);
      const std::string_view tag = event.kind.kind_tag();
      if (types && std::find(types->begin(), types->end(), tag) == types->end()) continue;
      const cli::EventRow display = cli::summarize_event(event);
      json::Value r = json::Value::object();
      r.set("seq", row.global_id);
      r.set("step_id", in_step ? json::Value(row.stream_id.substr(prefix.size())) : json::Value());
      r.set("summary", fmt::format("{} \u2014 {}", display.label, display.summary));
      r.set("ts", time_text(event.timestamp));
      r.set("type", std::string(tag));
      rows.push(std::move(r));
      // Stops mid-batch; the outer while condition then ends the loop as well.
      if (rows.size() >= limit) break;
    }
    if (batch->size() < kEventBatch) break;
    // Resumes after the last row read rather than the last row kept, so filtered-out rows are not
    // read again.
    after = batch->back().global_id;
  }
  json::Value answer = json::Value::object();
  // count is the number of rows returned, not the total number of matching events.
  answer.set("count", static_cast<std::uint64_t>(rows.size()));
  answer.set("events", std::move(rows));
  return answer;
}

}  // namespace kelo::mcp_observe
