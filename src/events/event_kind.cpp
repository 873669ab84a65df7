/*
 * Turns an event kind into three forms: the compact JSON text written inside an event, a byte
 * estimate used to reserve that text, and an in-memory json::Value. Each payload type K has a
 * detail::Desc<K> giving a Record type and a tuple of fields, each with a name and a member
 * pointer. write_payload, payload_size_hint and payload_value expand that tuple with std::apply
 * and pick a write_field, text_bytes or to_val overload by each field's C++ type. EventKind's
 * methods std::visit the stored variant to reach the payload, and name() indexes kKindNames by the
 * variant index, so both tables must keep the variant's alternative order.
 */
#include "events/event_kind.hpp"

#include "events/kind_table.hpp"
#include "events/value_fields.hpp"
#include "events/write_support.hpp"
#include "platform/json/write.hpp"

namespace kelo::events {

// Entry i is the "type" written for variant alternative i, so an entry out of order would label a
// payload with another kind's name.
const std::string_view kKindNames[kKindCount] = {
    "UserMessageReceived",   "ScheduledTaskTriggered", "AgentProcessingStarted", "AgentProcessingCompleted",
    "LlmCallStarted",        "LlmCallCompleted",       "ToolCallRequested",      "ApprovalRequested",
    "ApprovalGranted",       "ApprovalDenied",         "ToolCallCompleted",      "IntentionEmitted",
    "IntentionEvaluated",    "ResponseReady",          "WorkflowStarted",        "WorkflowNodeStarted",
    "WorkflowNodeCompleted", "WorkflowCompleted",      "StepSkipped",            "OutputResolved",
    "MemoryWritten",         "MemoryDeleted",          "ContextCompacted",       "ShellSessionStarted",
    "ShellSessionClosed",    "PipelineRequested",      "PipelineCompleted",      "McpServerConnected",
    "McpServerDisconnected", "ResumeForked",           "OutboundDispatched",     "OutboundFailed"};

// Entry i is the snake_case form of kKindNames[i], in the same order; kind_tag() returns it for
// the event store.
const std::string_view kKindTags[kKindCount] = {
    "user_message_received",   "scheduled_task_triggered", "agent_processing_started", "agent_processing_completed",
    "llm_call_started",        "llm_call_completed",       "tool_call_requested",      "approval_requested",
    "approval_granted",        "approval_denied",          "tool_call_completed",      "intention_emitted",
    "intention_evaluated",     "response_ready",           "workflow_started",         "workflow_node_started",
    "workflow_node_completed", "workflow_completed",       "step_skipped",             "output_resolved",
    "memory_written",          "memory_deleted",           "context_compacted",        "shell_session_started",
    "shell_session_closed",    "pipeline_requested",       "pipeline_completed",       "mcp_server_connected",
    "mcp_server_disconnected", "resume_forked",            "outbound_dispatched",      "outbound_failed"};

// Linear, case-sensitive scan; the position found equals the variant index, e.g.
// "WorkflowCompleted" gives 17, while "workflowCompleted" or an unknown name gives nullopt.
std::optional<std::size_t> kind_index(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindCount; ++i)
    if (kKindNames[i] == name) return i;
  return std::nullopt;
}

namespace {

using json::JsonObjectWriter;

// ---- compact text, one overload per field type ----

using detail::member_key;

// Each overload writes the key through member_key and then the value in that field type's
// encoding; overload resolution on the field's exact type chooses the encoding.
void write_field(JsonObjectWriter& w, std::string_view k, const std::string& v) {
  member_key(w, k);
  json::write_string(*w.out, v);
}
void write_field(JsonObjectWriter& w, std::string_view k, bool v) {
  member_key(w, k);
  w.out->append(v ? "true" : "false");
}
void write_field(JsonObjectWriter& w, std::string_view k, std::uint64_t v) {
  member_key(w, k);
  json::write_u64(*w.out, v);
}
// Widening to uint64 lets pid and status share the unsigned writer; without these two overloads, a
// narrower integer would be an ambiguous call among the bool, uint64 and int64 overloads.
void write_field(JsonObjectWriter& w, std::string_view k, std::uint32_t v) { write_field(w, k, std::uint64_t{v}); }
void write_field(JsonObjectWriter& w, std::string_view k, std::uint16_t v) { write_field(w, k, std::uint64_t{v}); }
void write_field(JsonObjectWriter& w, std::string_view k, std::int64_t v) {
  member_key(w, k);
  json::write_i64(*w.out, v);
}
// An absent optional keeps its key and writes null, so every declared field appears in the text.
void write_field(JsonObjectWriter& w, std::string_view k, const std::optional<std::string>& v) {
  member_key(w, k);
  if (v)
    json::write_string(*w.out, *v);
  else
    w.out->append("null");
}
void write_field(JsonObjectWriter& w, std::string_view k, const std::optional<std::uint64_t>& v) {
  member_key(w, k);
  if (v)
    json::write_u64(*w.out, *v);
  else
    w.out->append("null");
}
void write_field(JsonObjectWriter& w, std::string_view k, const llm::Message& v) {
  member_key(w, k);
  v.write_json(*w.out);
}
void write_field(JsonObjectWriter& w, std::string_view k, const std::optional<llm::Message>& v) {
  member_key(w, k);
  if (v)
    v->write_json(*w.out);
  else
    w.out->append("null");
}
void write_field(JsonObjectWriter& w, std::string_view k, const std::optional<llm::TokenUsage>& v) {
  member_key(w, k);
  if (v)
    v->write_json(*w.out);
  else
    w.out->append("null");
}
// Written as a two-element array, e.g. {3, 9} becomes [3,9].
void write_field(JsonObjectWriter& w, std::string_view k, const std::pair<std::uint64_t, std::uint64_t>& v) {
  member_key(w, k);
  std::string& out = *w.out;
  out.push_back('[');
  json::write_u64(out, v.first);
  out.push_back(',');
  json::write_u64(out, v.second);
  out.push_back(']');
}
// std::map iterates in ascending key order, so the members come out sorted and the same inputs
// always give the same bytes; an empty map writes {}.
void write_field(JsonObjectWriter& w, std::string_view k, const std::map<std::string, std::string>& v) {
  member_key(w, k);
  std::string& out = *w.out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
    json::write_string(out, value);
  }
  out.push_back('}');
}
void write_field(JsonObjectWriter& w, std::string_view k, const uuid::Uuid& v) {
  member_key(w, k);
  json::write_uuid(*w.out, v.bytes());
}
// A nested object tagged by "form": the step form is just {"form":"step"}, and the any_of form
// adds "skipped", an array of strings in stored order. The array is built directly on the output
// buffer after its key.
void write_field(JsonObjectWriter& w, std::string_view k, const OutputResolutionVia& v) {
  member_key(w, k);
  JsonObjectWriter inner = json::json_begin_object(*w.out);
  if (const auto* skipped = v.skipped()) {
    json::json_write_internal_tag(inner, "form", "any_of");
    member_key(inner, "skipped");
    std::string& out = *w.out;
    out.push_back('[');
    bool first = true;
    for (const std::string& s : *skipped) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, s);
    }
    out.push_back(']');
  } else {
    json::json_write_internal_tag(inner, "form", "step");
  }
  json::json_end_object(inner);
}

// ---- size hints: the bytes of the texts a field holds ----

std::size_t text_bytes(const std::string& v) { return v.size(); }
std::size_t text_bytes(const std::optional<std::string>& v) { return v ? v->size() : 0; }
// Six bytes per pair cover the four quotes, the colon and the comma.
std::size_t text_bytes(const std::map<std::string, std::string>& v) {
  std::size_t n = 0;
  for (const auto& [key, value] : v) n += key.size() + value.size() + 6;
  return n;
}
// Three bytes per skipped string cover its two quotes and a comma.
std::size_t text_bytes(const OutputResolutionVia& v) {
  std::size_t n = 0;
  if (const auto* skipped = v.skipped())
    for (const std::string& s : *skipped) n += s.size() + 3;
  return n;
}
// Counts only the texts of the message alternative held; the fixed 48 and 24 add room for the keys
// and framing around each tool call or content part.
std::size_t text_bytes(const llm::Message& m) {
  constexpr std::size_t kPerCall = 48;  // keys and framing of one tool call
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, llm::Message::Assistant>) {
          std::size_t n = v.content ? v.content->size() : 0;
          for (const auto& c : v.tool_calls) n += c.id.size() + c.name.size() + c.arguments.size() + kPerCall;
          return n;
        } else if constexpr (std::is_same_v<V, llm::Message::ToolResult>) {
          return v.tool_call_id.size() + v.content.size();
        } else if constexpr (std::is_same_v<V, llm::Message::UserMultimodal>) {
          std::size_t n = 0;
          for (const auto& p : v.parts)
            std::visit([&](const auto& part) {
              using P = std::decay_t<decltype(part)>;
              if constexpr (std::is_same_v<P, llm::ContentPart::Text>) n += part.text.size() + 24;
              else n += part.media_type.size() + part.data.size() + 48;
            }, p.value);
          return n;
        } else {
          return v.content.size();
        }
      },
      m.value());
}
std::size_t text_bytes(const std::optional<llm::Message>& v) { return v ? text_bytes(*v) : 0; }
// Less preferred than the exact overloads above, so only field types without one land here, among
// them optional<TokenUsage> and Uuid; they count zero, and their digits fit in the 24 bytes per
// field.
template <class T> std::size_t text_bytes(const T&) { return 0; }  // numbers, flags, ids: within the slack

// Sums, for each described field, its text bytes plus its key length plus 24. For
// WorkflowCompleted, the single field "success" gives 0 + 7 + 24 = 31.
template <class K> std::size_t payload_size_hint(const K& payload) {
  using D = detail::Desc<K>;
  // Kinds such as ApprovalGranted derive from ApprovalDecision, so Record can be a base class; the
  // descriptor's member pointers apply to the Record, which is why the payload is cast first.
  const auto& record = static_cast<const typename D::Record&>(payload);
  std::size_t n = 0;
  std::apply([&](const auto&... f) { ((n += text_bytes(record.*(f.member)) + f.name.size() + 24), ...); }, D::fields);
  return n;
}

// ---- in-memory values ----

using Obj = json::Value::Object;

json::Value to_val(const std::string& v) { return json::Value(v); }
json::Value to_val(bool v) { return json::Value(v); }
json::Value to_val(std::uint64_t v) { return json::Value(v); }
json::Value to_val(std::uint32_t v) { return json::Value(v); }
json::Value to_val(std::uint16_t v) { return json::Value(v); }
json::Value to_val(std::int64_t v) { return json::Value(v); }
// An absent optional becomes a default-constructed json::Value.
json::Value to_val(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value to_val(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value to_val(const llm::Message& v) { return v.to_json_value(); }
json::Value to_val(const std::optional<llm::Message>& v) { return v ? v->to_json_value() : json::Value(); }
json::Value to_val(const std::optional<llm::TokenUsage>& v) { return v ? v->to_json_value() : json::Value(); }
json::Value to_val(const std::pair<std::uint64_t, std::uint64_t>& v) {
  return json::Value(json::Value::Array{json::Value(v.first), json::Value(v.second)});
}
// Members go in through value_map_str_field, one per map entry.
json::Value to_val(const std::map<std::string, std::string>& v) {
  Obj o;
  for (const auto& [key, value] : v) value_map_str_field(o, key, value);
  return json::Value(std::move(o));
}
// A Uuid becomes its to_string() text, not a byte array.
json::Value to_val(const uuid::Uuid& v) { return json::Value(v.to_string()); }
// Has the same shape as the text form: "form" set to "step", or to "any_of" with a "skipped"
// sequence.
json::Value to_val(const OutputResolutionVia& v) {
  Obj o;
  if (const auto* skipped = v.skipped()) {
    value_map_str_field(o, "form", "any_of");
    value_map_seq_field(o, "skipped", *skipped);
  } else {
    value_map_str_field(o, "form", "step");
  }
  return json::Value(std::move(o));
}

// Writes the "data" key into the kind envelope, then a nested object. The comma fold runs left to
// right, so keys follow the descriptor's order, which the byte-exact text relies on.
template <class K> void write_payload(JsonObjectWriter& kind_writer, const K& payload) {
  using D = detail::Desc<K>;
  const auto& record = static_cast<const typename D::Record&>(payload);
  member_key(kind_writer, "data");
  JsonObjectWriter w = json::json_begin_object(*kind_writer.out);
  std::apply([&](const auto&... f) { (write_field(w, f.name, record.*(f.member)), ...); }, D::fields);
  json::json_end_object(w);
}

// Fields are inserted by name, so the value's member order comes from the object type, not from
// the descriptor.
template <class K> json::Value payload_value(const K& payload) {
  using D = detail::Desc<K>;
  const auto& record = static_cast<const typename D::Record&>(payload);
  Obj o;
  std::apply([&](const auto&... f) { (o.insert_or_assign(std::string(f.name), to_val(record.*(f.member))), ...); },
             D::fields);
  return json::Value(std::move(o));
}

}  // namespace

// "type" is written before "data", and the visit must run between opening and closing the envelope
// so the payload lands inside it.
void EventKind::to_json(std::string& out) const {
  JsonObjectWriter w = json::json_begin_object(out);
  json::json_write_variant_tag(w, name());
  std::visit([&](const auto& payload) { write_payload(w, payload); }, value_);
  json::json_end_object(w);
}

// Continuing the WorkflowCompleted case: 31 + 31/8 (3) + 17 + 32 = 83, against 52 bytes actually
// written.
std::size_t EventKind::json_size_hint() const noexcept {
  const std::size_t texts = std::visit([](const auto& payload) { return payload_size_hint(payload); }, value_);
  // An eighth more for escapes (a line feed takes two bytes), and the envelope.
  return texts + texts / 8 + name().size() + 32;
}

// Reserving the hint first lets the text usually fit one allocation while to_json(out) appends to
// it.
std::string EventKind::to_json() const {
  std::string out;
  out.reserve(json_size_hint());
  to_json(out);
  return out;
}

// Builds the "type" member and then the "data" member that the visit returns for the payload held.
json::Value EventKind::to_value() const {
  Obj envelope;
  value_map_str_field(envelope, "type", name());
  envelope.insert_or_assign("data", std::visit([](const auto& payload) { return payload_value(payload); }, value_));
  return json::Value(std::move(envelope));
}

}  // namespace kelo::events
