/*
 * Serves the run-observability tools over MCP. list_tools describes four tools with JSON input
 * schemas, and handles matches the same four names. call_tool sends each call to one of the free
 * tool bodies, masks known secrets in a successful answer, and returns it as pretty-printed text.
 * note_run_started records stream ids in a mutex-guarded set. In Session scope, check_run_scope
 * and retain_visible consult that set to decide which runs a caller may see; All scope skips the
 * set entirely.
 */
#include "mcp/observe/observability.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::mcp_observe {

namespace {

// The four tool names. list_tools, handles and call_tool each test against these constants, so a
// new tool must be added to all three.
constexpr std::string_view kList = "kelo.runs.list";
constexpr std::string_view kGet = "kelo.runs.get";
constexpr std::string_view kEvents = "kelo.runs.events";
constexpr std::string_view kStepIo = "kelo.runs.step_io";

// A JSON Schema property of the form {"type": type}; the overload below adds a "description"
// member.
json::Value property(const char* type) {
  json::Value p = json::Value::object();
  p.set("type", type);
  return p;
}

json::Value property(const char* type, const char* description) {
  json::Value p = property(type);
  p.set("description", description);
  return p;
}

// The default is only advertised to the client. The query bodies apply their own fallbacks (20 and
// 50), so changing the value here does not change behaviour.
json::Value with_default(json::Value p, std::uint64_t value) {
  p.set("default", value);
  return p;
}

// Builds {name, description, inputSchema: {type: "object", properties, required}}. "required" is
// omitted entirely when the list is empty, as for kelo.runs.list, rather than written as [].
json::Value descriptor(std::string_view name, const char* description, json::Value properties,
                       std::vector<const char*> required) {
  json::Value schema = json::Value::object();
  schema.set("type", "object");
  schema.set("properties", std::move(properties));
  if (!required.empty()) {
    json::Value names = json::Value::array();
    for (const char* r : required) names.push(r);
    schema.set("required", std::move(names));
  }
  json::Value d = json::Value::object();
  d.set("name", name);
  d.set("description", description);
  d.set("inputSchema", std::move(schema));
  return d;
}

// -32602 is the JSON-RPC invalid-params code; this helper produces every argument and scope
// failure in this file.
RpcErrorObject invalid(std::string message) { return RpcErrorObject{-32602, std::move(message), std::nullopt}; }

// Every text of an answer with the secrets the process knows masked: the log keeps what it was
// given, and an event written before `.env` named a value a secret holds it in clear.
void mask_texts(json::Value& v, const text::SecretMasker& masker) {
  // Only string values are rewritten, in place. Arrays and object members are walked recursively,
  // object keys are never masked, and numbers, booleans and null are left as they are.
  if (std::string* s = v.as_string()) {
    masker.mask(*s);
  } else if (json::Value::Array* items = v.as_array()) {
    for (json::Value& item : *items) mask_texts(item, masker);
  } else if (json::Value::Object* members = v.as_object()) {
    for (auto& [_, member] : *members) mask_texts(member, masker);
  }
}

}  // namespace

// Any value other than All displays as "Session".
std::string_view scope_display(ObservabilityScope scope) { return scope == ObservabilityScope::All ? "All" : "Session"; }

// Matching is case-sensitive, so "Session" or "ALL" yields nullopt.
std::optional<ObservabilityScope> parse_scope(std::string_view text) {
  if (text == "session") return ObservabilityScope::Session;
  if (text == "all") return ObservabilityScope::All;
  return std::nullopt;
}

std::vector<json::Value> ObservabilityTools::list_tools() const {
  std::vector<json::Value> tools;

  json::Value list = json::Value::object();
  list.set("pipeline", property("string", "Filter to one pipeline name"));
  json::Value status = property("string");
  json::Value statuses = json::Value::array();
  // These words must equal cli::status_tool_word of each status; runs_list rejects any status that
  // matches none of them.
  for (const char* s : {"running", "ok", "failed"}) statuses.push(s);
  status.set("enum", std::move(statuses));
  list.set("status", std::move(status));
  list.set("limit", with_default(property("integer"), 20));
  tools.push_back(descriptor(kList,
                             "List recent kelo pipeline runs (newest first). Start here when investigating a run; "
                             "then narrow with kelo.runs.get / events / step_io.",
                             std::move(list), {}));

  json::Value get = json::Value::object();
  get.set("run_id", property("string"));
  tools.push_back(descriptor(
      kGet, "Current state of one run: status, current_step, total_steps, timing, and error if failed.",
      std::move(get), {"run_id"}));

  json::Value events = json::Value::object();
  events.set("run_id", property("string"));
  // The sequence bound is exclusive: since_seq 10 returns events from seq 11 onward.
  events.set("since_seq", property("integer", "Only events with global seq > this"));
  json::Value types = property("array", "Filter to these event type tags");
  types.set("items", property("string"));
  events.set("types", std::move(types));
  events.set("limit", with_default(property("integer"), 50));
  tools.push_back(descriptor(kEvents,
                             "Flat, compact event trace for a run (no nested payloads). Use since_seq/types/limit to "
                             "narrow. Reach for step_io only after locating the failing step here.",
                             std::move(events), {"run_id"}));

  json::Value io = json::Value::object();
  io.set("run_id", property("string"));
  io.set("step_id", property("string"));
  tools.push_back(descriptor(kStepIo,
                             "Full reconstructed prompt-in / output-out for ONE step. Expensive (large) \u2014 call "
                             "only after narrowing to a specific step via events.",
                             std::move(io), {"run_id", "step_id"}));
  return tools;
}

bool ObservabilityTools::handles(std::string_view name) const {
  return name == kList || name == kGet || name == kEvents || name == kStepIo;
}

// An unknown name becomes a -32602 error here without reaching any tool body.
ToolAnswer ObservabilityTools::call_tool(std::string_view name, const json::Value& arguments) {
  ToolAnswer answer = name == kList     ? runs_list(*this, arguments)
                      : name == kGet    ? runs_get(*this, arguments)
                      : name == kEvents ? runs_events(*this, arguments)
                      : name == kStepIo ? step_io(*this, arguments)
                                        : std::unexpected(invalid(fmt::format("unknown observability tool `{}`", name)));
  // Errors return unmasked and unwrapped; only a successful value is masked and turned into tool
  // text.
  if (!answer) return answer;
  // The masker is queried on every call, so secrets registered after construction still apply.
  // When it holds no secrets, the walk over the answer is skipped.
  if (const auto masker = text::registered_secrets(); !masker->empty()) mask_texts(*answer, *masker);
  // The false argument marks the result as not an error; tool failures travel as RPC errors
  // instead.
  return mcp_server::text_tool_result(json::to_pretty(*answer), false);
}

// Stores the id in a set, so reporting the same run twice has no effect.
void ObservabilityTools::note_run_started(std::string_view stream_id) {
  std::lock_guard<std::mutex> g(session_mutex_);
  session_runs_.emplace(stream_id);
}

// All scope returns before taking the lock. The inner braces release the lock before the error
// message is formatted.
std::expected<void, RpcErrorObject> ObservabilityTools::check_run_scope(const std::string& run_id) const {
  if (scope_ == ObservabilityScope::All) return {};
  {
    std::lock_guard<std::mutex> g(session_mutex_);
    if (session_runs_.contains(run_id)) return {};
  }
  return std::unexpected(invalid(fmt::format(
      "run `{}` is not visible in the current observability scope (this serve session did not start it; pass "
      "--observability-scope all to widen)",
      run_id)));
}

// erase_if keeps the survivors in their original order, and the whole filter runs under a single
// lock.
void ObservabilityTools::retain_visible(std::vector<cli::RunSummary>& runs) const {
  if (scope_ == ObservabilityScope::All) return;
  std::lock_guard<std::mutex> g(session_mutex_);
  std::erase_if(runs, [this](const cli::RunSummary& r) { return !session_runs_.contains(r.stream_id); });
}

// A key that is present but holds a non-string value (for example "run_id": 5) is also reported as
// "missing".
std::expected<std::string, RpcErrorObject> require_str_arg(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  if (v == nullptr || !v->is_string()) return std::unexpected(invalid(fmt::format("missing `{}`", key)));
  return *v->as_string();
}

}  // namespace kelo::mcp_observe
