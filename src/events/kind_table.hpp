/*
 * Gives each event kind a compile-time descriptor: the record type whose members are filled, and a
 * tuple of Field entries in declaration order. Each entry pairs a JSON key with a member pointer,
 * an integer expectation name and a defaulted flag. Both payload readers build their name arrays
 * and required-field masks from these tuples and dispatch on a field's tuple position, so position
 * i must mean the same field everywhere. KindAt maps a kind index to its variant alternative,
 * which is how the reader tables pick Desc<KindAt<I>>.
 */
#pragma once
// One descriptor per kind: the payload record type and its fields in declaration order, each with
// its key, member and reading details. The writers, the value builder and both readers are driven
// by these descriptors, so the kinds cannot drift apart between them.

#include <cstdint>
#include <string_view>
#include <tuple>

#include "events/event_kind.hpp"

namespace kelo::events::detail {

// Holds a field's key, its member pointer into Record and its reading details. Type is the
// member's type, which the readers use to choose an rd or tk overload and to tell optional members
// apart.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  // The JSON key. The readers match payload keys against these names, and their order fixes each
  // field's bit in the seen and required masks.
  std::string_view name;
  // Applied to the payload through a Record&, so it may point into a record that the kind type
  // builds on.
  T R::*member;
  std::string_view int_name;  // the expectation of an integer field ("u64", "usize")
  bool defaulted;             // absent key leaves the member's initial value
};

// A plain field is required unless its type is std::optional, and it uses "u64" as the integer
// expectation.
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member, "u64", false};
}
// For std::uint64_t members whose integer errors should say "usize" rather than "u64"; otherwise
// the same as field.
template <class R>
constexpr Field<R, std::uint64_t> usize(std::string_view name, std::uint64_t R::*member) {
  return {name, member, "usize", false};
}
// Excluded from the required mask whatever its type, so a payload without this key still reads.
template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view name, T R::*member) {
  return {name, member, "u64", true};
}

// Only declared: a kind without a specialization below fails to compile wherever its descriptor is
// used, so each variant alternative needs one.
template <class K> struct Desc;

// Specializes Desc for a kind whose payload type is also its record; the fields are listed in the
// order their bits are numbered.
#define KELO_KIND(K, ...)                                   \
  template <> struct Desc<K> {                              \
    using Record = K;                                       \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

// The readers use each field's position in its tuple. Reordering entries changes which missing
// field is reported first, but not what is accepted.
KELO_KIND(UserMessageReceived, field("content", &UserMessageReceived::content),
          field("connector", &UserMessageReceived::connector))
KELO_KIND(ScheduledTaskTriggered, field("entry_id", &ScheduledTaskTriggered::entry_id),
          field("task", &ScheduledTaskTriggered::task))
KELO_KIND(AgentProcessingStarted, field("conversation_id", &AgentProcessingStarted::conversation_id))
KELO_KIND(AgentProcessingCompleted, field("conversation_id", &AgentProcessingCompleted::conversation_id),
          field("success", &AgentProcessingCompleted::success))
KELO_KIND(LlmCallStarted, usize("iteration", &LlmCallStarted::iteration),
          usize("message_count", &LlmCallStarted::message_count),
          usize("approx_context_chars", &LlmCallStarted::approx_context_chars))
KELO_KIND(LlmCallCompleted, field("response_message", &LlmCallCompleted::response_message),
          field("has_tool_calls", &LlmCallCompleted::has_tool_calls), field("usage", &LlmCallCompleted::usage),
          field("content_preview", &LlmCallCompleted::content_preview))
KELO_KIND(ToolCallRequested, field("tool_name", &ToolCallRequested::tool_name),
          field("arguments", &ToolCallRequested::arguments), field("call_id", &ToolCallRequested::call_id))
KELO_KIND(ApprovalRequested, field("approval_id", &ApprovalRequested::approval_id),
          field("stream_id", &ApprovalRequested::stream_id), field("description", &ApprovalRequested::description),
          field("explanation", &ApprovalRequested::explanation), field("channel", &ApprovalRequested::channel))
#define KELO_APPROVAL_FIELDS                                                                               \
  field("approval_id", &ApprovalDecision::approval_id), field("stream_id", &ApprovalDecision::stream_id), \
      field("decided_by", &ApprovalDecision::decided_by), field("reason", &ApprovalDecision::reason)
template <> struct Desc<ApprovalGranted> {
  using Record = ApprovalDecision;
  // ApprovalGranted and ApprovalDenied share ApprovalDecision as their record and the same four
  // fields, so both payloads read through one set of member pointers. Each kind must bind as an
  // ApprovalDecision& for the readers' Record& to compile.
  static constexpr auto fields = std::make_tuple(KELO_APPROVAL_FIELDS);
};
template <> struct Desc<ApprovalDenied> {
  using Record = ApprovalDecision;
  static constexpr auto fields = std::make_tuple(KELO_APPROVAL_FIELDS);
};
#undef KELO_APPROVAL_FIELDS
// result and replayed are defaulted, so only call_id, result_preview, is_error and duration_ms can
// be required; which of them are depends on whether their types are optional.
KELO_KIND(ToolCallCompleted, field("call_id", &ToolCallCompleted::call_id),
          defaulted("result", &ToolCallCompleted::result),
          field("result_preview", &ToolCallCompleted::result_preview),
          field("is_error", &ToolCallCompleted::is_error), field("duration_ms", &ToolCallCompleted::duration_ms),
          defaulted("replayed", &ToolCallCompleted::replayed))
KELO_KIND(IntentionEmitted, field("intention_tag", &IntentionEmitted::intention_tag),
          field("intention_data", &IntentionEmitted::intention_data))
KELO_KIND(IntentionEvaluated, field("intention_tag", &IntentionEvaluated::intention_tag),
          field("verdict", &IntentionEvaluated::verdict))
KELO_KIND(ResponseReady, field("conversation_id", &ResponseReady::conversation_id),
          field("content", &ResponseReady::content))
KELO_KIND(WorkflowStarted, field("user_message", &WorkflowStarted::user_message),
          usize("node_count", &WorkflowStarted::node_count))
KELO_KIND(WorkflowNodeStarted, field("node_id", &WorkflowNodeStarted::node_id),
          field("description", &WorkflowNodeStarted::description))
KELO_KIND(WorkflowNodeCompleted, field("node_id", &WorkflowNodeCompleted::node_id),
          field("success", &WorkflowNodeCompleted::success))
KELO_KIND(WorkflowCompleted, field("success", &WorkflowCompleted::success))
KELO_KIND(StepSkipped, field("step_id", &StepSkipped::step_id), field("reason", &StepSkipped::reason))
KELO_KIND(OutputResolved, field("chosen_step", &OutputResolved::chosen_step), field("via", &OutputResolved::via))
KELO_KIND(MemoryWritten, field("key", &MemoryWritten::key), field("value", &MemoryWritten::value),
          field("previous_value_seq", &MemoryWritten::previous_value_seq))
KELO_KIND(MemoryDeleted, field("key", &MemoryDeleted::key),
          field("previous_value_seq", &MemoryDeleted::previous_value_seq))
KELO_KIND(ContextCompacted, field("replaces_seq_range", &ContextCompacted::replaces_seq_range),
          field("summary", &ContextCompacted::summary), field("bytes_saved", &ContextCompacted::bytes_saved))
KELO_KIND(ShellSessionStarted, field("stream_id", &ShellSessionStarted::stream_id),
          field("pid", &ShellSessionStarted::pid), field("shell_path", &ShellSessionStarted::shell_path))
KELO_KIND(ShellSessionClosed, field("stream_id", &ShellSessionClosed::stream_id),
          field("reason", &ShellSessionClosed::reason))
KELO_KIND(PipelineRequested, field("pipeline", &PipelineRequested::pipeline),
          field("inputs", &PipelineRequested::inputs))
KELO_KIND(PipelineCompleted, field("pipeline", &PipelineCompleted::pipeline),
          field("success", &PipelineCompleted::success), field("final_output", &PipelineCompleted::final_output),
          field("error", &PipelineCompleted::error))
KELO_KIND(McpServerConnected, field("server", &McpServerConnected::server),
          usize("tool_count", &McpServerConnected::tool_count))
KELO_KIND(McpServerDisconnected, field("server", &McpServerDisconnected::server),
          field("reason", &McpServerDisconnected::reason))
KELO_KIND(ResumeForked, field("parent_stream_id", &ResumeForked::parent_stream_id),
          field("parent_correlation_id", &ResumeForked::parent_correlation_id),
          field("fork_at_step", &ResumeForked::fork_at_step))
KELO_KIND(OutboundDispatched, field("sink", &OutboundDispatched::sink),
          field("sink_type", &OutboundDispatched::sink_type), field("status", &OutboundDispatched::status),
          field("triggered_by", &OutboundDispatched::triggered_by))
KELO_KIND(OutboundFailed, field("sink", &OutboundFailed::sink), field("sink_type", &OutboundFailed::sink_type),
          field("reason", &OutboundFailed::reason), field("triggered_by", &OutboundFailed::triggered_by))

#undef KELO_KIND

template <std::size_t I> using KindAt = std::variant_alternative_t<I, EventKind::Variant>;

}  // namespace kelo::events::detail
