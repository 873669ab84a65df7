#pragma once
// What happened in one event: 32 kinds in a fixed order, each with its payload record.
//
// A kind is built from its payload: `EventKind kind = WorkflowCompleted{.success = true};`
// Written inside event JSON as {"type":"<Name>","data":{<fields in declaration order>}}, absent
// optional fields as null. `kind_tag()` is the snake_case name kept by the event store.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "events/decode_error.hpp"
#include "events/output_resolution.hpp"
#include "llm/message/message.hpp"
#include "platform/json/value.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::events {

struct UserMessageReceived {
  llm::Message content;
  std::string connector;
  friend bool operator==(const UserMessageReceived&, const UserMessageReceived&) = default;
};
struct ScheduledTaskTriggered {
  std::string entry_id;
  std::string task;
  friend bool operator==(const ScheduledTaskTriggered&, const ScheduledTaskTriggered&) = default;
};
struct AgentProcessingStarted {
  std::string conversation_id;
  friend bool operator==(const AgentProcessingStarted&, const AgentProcessingStarted&) = default;
};
struct AgentProcessingCompleted {
  std::string conversation_id;
  bool success = false;
  friend bool operator==(const AgentProcessingCompleted&, const AgentProcessingCompleted&) = default;
};
struct LlmCallStarted {
  std::uint64_t iteration = 0;
  std::uint64_t message_count = 0;
  std::uint64_t approx_context_chars = 0;
  friend bool operator==(const LlmCallStarted&, const LlmCallStarted&) = default;
};
struct LlmCallCompleted {
  std::optional<llm::Message> response_message;
  bool has_tool_calls = false;
  std::optional<llm::TokenUsage> usage;
  std::optional<std::string> content_preview;
  friend bool operator==(const LlmCallCompleted&, const LlmCallCompleted&) = default;
};
struct ToolCallRequested {
  std::string tool_name;
  std::string arguments;  // JSON text, written as a string
  std::string call_id;
  friend bool operator==(const ToolCallRequested&, const ToolCallRequested&) = default;
};
struct ApprovalRequested {
  std::string approval_id;
  std::string stream_id;
  std::string description;
  std::optional<std::string> explanation;
  std::string channel;
  friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};
// The payload shared by ApprovalGranted and ApprovalDenied.
struct ApprovalDecision {
  std::string approval_id;
  std::string stream_id;
  std::string decided_by;
  std::optional<std::string> reason;
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};
struct ApprovalGranted : ApprovalDecision {
  friend bool operator==(const ApprovalGranted&, const ApprovalGranted&) = default;
};
struct ApprovalDenied : ApprovalDecision {
  friend bool operator==(const ApprovalDenied&, const ApprovalDenied&) = default;
};
struct ToolCallCompleted {
  std::string call_id;
  std::string result;  // "" when absent on reading
  std::string result_preview;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
  bool replayed = false;  // false when absent on reading
  friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
struct IntentionEmitted {
  std::string intention_tag;
  std::string intention_data;  // the intention's JSON text, written as a string
  friend bool operator==(const IntentionEmitted&, const IntentionEmitted&) = default;
};
struct IntentionEvaluated {
  std::string intention_tag;
  std::string verdict;
  friend bool operator==(const IntentionEvaluated&, const IntentionEvaluated&) = default;
};
struct ResponseReady {
  std::string conversation_id;
  std::string content;
  friend bool operator==(const ResponseReady&, const ResponseReady&) = default;
};
struct WorkflowStarted {
  std::string user_message;
  std::uint64_t node_count = 0;
  friend bool operator==(const WorkflowStarted&, const WorkflowStarted&) = default;
};
struct WorkflowNodeStarted {
  std::string node_id;
  std::string description;
  friend bool operator==(const WorkflowNodeStarted&, const WorkflowNodeStarted&) = default;
};
struct WorkflowNodeCompleted {
  std::string node_id;
  bool success = false;
  friend bool operator==(const WorkflowNodeCompleted&, const WorkflowNodeCompleted&) = default;
};
struct WorkflowCompleted {
  bool success = false;
  friend bool operator==(const WorkflowCompleted&, const WorkflowCompleted&) = default;
};
struct StepSkipped {
  std::string step_id;
  std::string reason;
  friend bool operator==(const StepSkipped&, const StepSkipped&) = default;
};
struct OutputResolved {
  std::string chosen_step;
  OutputResolutionVia via;
  friend bool operator==(const OutputResolved&, const OutputResolved&) = default;
};
struct MemoryWritten {
  std::string key;
  std::string value;
  std::optional<std::uint64_t> previous_value_seq;
  friend bool operator==(const MemoryWritten&, const MemoryWritten&) = default;
};
struct MemoryDeleted {
  std::string key;
  std::uint64_t previous_value_seq = 0;  // always present, unlike MemoryWritten's
  friend bool operator==(const MemoryDeleted&, const MemoryDeleted&) = default;
};
struct ContextCompacted {
  std::pair<std::uint64_t, std::uint64_t> replaces_seq_range;
  std::string summary;
  std::int64_t bytes_saved = 0;  // may be negative
  friend bool operator==(const ContextCompacted&, const ContextCompacted&) = default;
};
struct ShellSessionStarted {
  std::string stream_id;
  std::uint32_t pid = 0;
  std::string shell_path;
  friend bool operator==(const ShellSessionStarted&, const ShellSessionStarted&) = default;
};
struct ShellSessionClosed {
  std::string stream_id;
  std::string reason;
  friend bool operator==(const ShellSessionClosed&, const ShellSessionClosed&) = default;
};
struct PipelineRequested {
  std::string pipeline;
  std::map<std::string, std::string> inputs;  // written in ascending key order
  friend bool operator==(const PipelineRequested&, const PipelineRequested&) = default;
};
struct PipelineCompleted {
  std::string pipeline;
  bool success = false;
  std::optional<std::string> final_output;
  std::optional<std::string> error;
  friend bool operator==(const PipelineCompleted&, const PipelineCompleted&) = default;
};
struct McpServerConnected {
  std::string server;
  std::uint64_t tool_count = 0;
  friend bool operator==(const McpServerConnected&, const McpServerConnected&) = default;
};
struct McpServerDisconnected {
  std::string server;
  std::string reason;
  friend bool operator==(const McpServerDisconnected&, const McpServerDisconnected&) = default;
};
struct ResumeForked {
  std::string parent_stream_id;
  uuid::Uuid parent_correlation_id;
  std::string fork_at_step;
  friend bool operator==(const ResumeForked&, const ResumeForked&) = default;
};
struct OutboundDispatched {
  std::string sink;
  std::string sink_type;
  std::uint16_t status = 0;
  std::string triggered_by;
  friend bool operator==(const OutboundDispatched&, const OutboundDispatched&) = default;
};
struct OutboundFailed {
  std::string sink;
  std::string sink_type;
  std::string reason;
  std::string triggered_by;
  friend bool operator==(const OutboundFailed&, const OutboundFailed&) = default;
};

inline constexpr std::size_t kKindCount = 32;
// CamelCase names ("type" in JSON) and snake_case tags, indexed by kind.
extern const std::string_view kKindNames[kKindCount];
extern const std::string_view kKindTags[kKindCount];
// "struct variant EventKind::<Name>": what a payload of another form is reported against.
extern const std::string_view kKindDescriptions[kKindCount];

class EventKind {
public:
  // Alternatives in kind order: index() is the kind's position.
  using Variant =
      std::variant<UserMessageReceived, ScheduledTaskTriggered, AgentProcessingStarted, AgentProcessingCompleted,
                   LlmCallStarted, LlmCallCompleted, ToolCallRequested, ApprovalRequested, ApprovalGranted,
                   ApprovalDenied, ToolCallCompleted, IntentionEmitted, IntentionEvaluated, ResponseReady,
                   WorkflowStarted, WorkflowNodeStarted, WorkflowNodeCompleted, WorkflowCompleted, StepSkipped,
                   OutputResolved, MemoryWritten, MemoryDeleted, ContextCompacted, ShellSessionStarted,
                   ShellSessionClosed, PipelineRequested, PipelineCompleted, McpServerConnected,
                   McpServerDisconnected, ResumeForked, OutboundDispatched, OutboundFailed>;

  EventKind() = default;  // UserMessageReceived with empty fields
  template <class P>
    requires std::is_constructible_v<Variant, P&&> && (!std::is_same_v<std::remove_cvref_t<P>, EventKind>)
  EventKind(P&& payload) : value_(std::forward<P>(payload)) {}

  std::size_t index() const noexcept { return value_.index(); }
  std::string_view name() const noexcept { return kKindNames[value_.index()]; }
  std::string_view kind_tag() const noexcept { return kKindTags[value_.index()]; }

  const Variant& value() const noexcept { return value_; }
  Variant& value() noexcept { return value_; }
  template <class P> const P* get_if() const noexcept { return std::get_if<P>(&value_); }
  template <class P> P* get_if() noexcept { return std::get_if<P>(&value_); }

  // Appends {"type":"<Name>","data":{...}}.
  void to_json(std::string& out) const;
  // About the length of that text: the texts it holds plus room for keys and escapes. Writers
  // reserve it, so a large payload is written into one allocation instead of a string that grows.
  std::size_t json_size_hint() const noexcept;
  std::string to_json() const;
  // The in-memory value {"data":{...},"type":"<Name>"} (objects in key order at every depth).
  json::Value to_value() const;

  // Reads the kind envelope from a text that holds a kind alone (whitespace around it allowed).
  static std::expected<EventKind, DecodeError> from_json(std::string_view text);

  EventKind clone() const { return *this; }
  friend bool operator==(const EventKind&, const EventKind&) = default;

private:
  Variant value_;
};

// The snake_case tag of a kind ("workflow_completed"), as the event store keeps it.
inline std::string_view kind_tag(const EventKind& kind) noexcept { return kind.kind_tag(); }

// Index of a CamelCase kind name, or nullopt.
std::optional<std::size_t> kind_index(std::string_view name) noexcept;

}  // namespace kelo::events
