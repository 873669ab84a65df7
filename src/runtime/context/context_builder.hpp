// ContextBuilder: rebuilds an agent step's message list from the event log before every model call.
//
// The list is a preamble (the system prompt, the step's user message when not empty, and a
// "[memory]\n" block of the run memory, one "key: value" line each, sorted by key, values cut to 200
// bytes) followed by the step's history read back from its step stream: LlmCallCompleted → the
// assistant message, ToolCallCompleted → a tool result, UserMessageReceived → its message. The
// history is forgotten (when `forget_after_turns` is set) and masked (context_window.hpp).
//
// Above `soft_cap_chars` the oldest exchanges beyond `min_tail_turns` are summarised by one extra
// model call; the summary is logged (LlmCallStarted, LlmCallCompleted, ContextCompacted, source
// "compaction", a fresh correlation id) and replaces that sequence range in this and every later
// build. Above `hard_cap_chars` the build fails.
//
// Later compactions of a stream begin at the earlier summary, so they share its `lo`. Where several
// ranges share one `lo`, the history shows the summary of the widest range (the latest compaction,
// whose transcript held the earlier summary) and leaves out every event up to its `hi`.
//
// A builder keeps what it decoded of its step stream (step_history.hpp): each build reads only the
// events appended since the previous one, and gives the list a build from sequence 0 would give.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run_memory.hpp"
#include "events/bus/bus.hpp"
#include "events/event.hpp"
#include "events/store/store.hpp"
#include "llm/provider.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"
#include "runtime/context/step_history.hpp"
#include "runtime/context/tool_ports.hpp"

namespace kelo::runtime {

struct ContextConfig {
  std::uint64_t observation_window = 10;
  std::uint64_t soft_cap_chars = 400000;
  std::uint64_t hard_cap_chars = 600000;
  std::uint64_t min_tail_turns = 4;
  std::optional<std::uint64_t> forget_after_turns;
  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

struct ContextError {
  enum class Kind { Store, HardCapExceeded };
  Kind kind = Kind::Store;
  events::StoreError store;  // Store
  std::uint64_t chars = 0;   // HardCapExceeded
  std::uint64_t cap = 0;
  // "event store error: {}" / "context exceeds hard cap: {} chars > {} hard cap"
  std::string to_string() const;
};

// The system message of every compaction request.
extern const std::string_view kCompactionInstruction;
inline constexpr std::string_view kCompactionSource = "compaction";

struct ContextBuilder {
  ContextConfig config;
  std::string step_stream_id;
  std::string system_prompt;
  std::string user_message;
  events::EventStorePtr store;
  std::shared_ptr<engine::RunMemory> memory;  // may be null: no memory block
  llm::SharedLlmProvider provider;            // null: no compaction
  events::EventBusPtr bus;                    // null: no compaction
  std::optional<time::Timestamp> step_start;  // fresh context: events before it are left out
  const task::CancelToken* cancel = nullptr;  // handed to the compaction call
  // The run's barrier: once an event of the run could not be stored, no compaction call goes out.
  const events::AppendWatch* appends = nullptr;
  // The step stream as decoded by earlier builds; a copied builder carries a copy.
  mutable SharedStepHistory decoded;

  // The list shares the settled part of the history with the builder (llm::MessageList).
  std::expected<llm::MessageList, ContextError> build() const;
};

std::vector<HistoryItem> collect_history(std::span<const events::Event> events);
std::vector<llm::Message> build_step_messages(std::span<const events::Event> events);
std::string render_transcript(std::span<const llm::Message> messages);

// Publishes one compaction event into the step stream (source "compaction", the compaction id as
// correlation id); false when the log refused it.
bool emit_compaction_event(events::EventBus& bus, std::string_view step_stream_id, events::EventKind kind,
                           const uuid::Uuid& compaction_id);

// The catalog's definitions of the agent's tools, in list order; unknown names are left out.
std::vector<llm::ToolDefinition> agent_tool_definitions(std::span<const std::string> tools,
                                                        const ToolCatalog& catalog);

}  // namespace kelo::runtime
