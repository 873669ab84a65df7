/*
 * Turns a step's logged events into the message list sent to the model, and shrinks that list with
 * a logged summary when it grows too large. collect_history folds the events into history items,
 * with every compaction range known before any event is fed. build assembles a preamble, then
 * appends the history that StepHistory has decoded and shaped, holding the decoded-history lock
 * throughout, and measures the result. Above the soft cap it summarises the oldest exchanges
 * through one provider call and publishes that call and a ContextCompacted event into the step
 * stream. It then rereads the stream and rebuilds the list from the saved preamble; above the hard
 * cap it fails.
 */
#include "runtime/context/context_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "events/store/effect_barrier.hpp"
#include "platform/text/utf8.hpp"
#include "runtime/context/context_window.hpp"

namespace kelo::runtime {
namespace {

using events::Event;
using llm::Message;

// Memory values longer than this many bytes are cut on a UTF-8 boundary before they enter the
// memory block.
constexpr std::size_t kMemoryValueBytes = 200;
// Only the first 100 bytes of the summary go into the LlmCallCompleted event's preview; the full
// text goes into ContextCompacted.
constexpr std::size_t kSummaryPreviewBytes = 100;

}  // namespace

const std::string_view kCompactionInstruction =
    "You are compressing a sequence of masked observations from an autonomous agent's history. Each entry "
    "shows what tool was called and whether it succeeded. Produce a single paragraph summarizing: (a) what the "
    "agent accomplished in this span, (b) any errors or dead ends, (c) any decisions the agent committed to. Do "
    "NOT preserve individual tool call details \u2014 the summary replaces them entirely.";

std::string ContextError::to_string() const {
  if (kind == Kind::Store) return "event store error: " + store.to_string();
  return fmt::format("context exceeds hard cap: {} chars > {} hard cap", chars, cap);
}

// Two passes: every ContextCompacted range is registered before any event is fed, because a
// compaction event is logged after the events it covers and the fold must already know to leave
// those out.
std::vector<HistoryItem> collect_history(std::span<const Event> events) {
  HistoryFold fold;
  for (const Event& e : events)
    if (auto* c = e.kind.get_if<events::ContextCompacted>()) fold.add_range(*c);
  std::vector<HistoryItem> items;
  items.reserve(events.size());
  for (const Event& e : events) fold.feed(e, items);
  return items;
}

std::vector<Message> build_step_messages(std::span<const Event> events) {
  std::vector<HistoryItem> items = collect_history(events);
  std::vector<Message> out;
  out.reserve(items.size());
  for (auto& i : items) out.push_back(std::move(i.message));
  return out;
}

// System text goes in bare and the other handled kinds behind a speaker label, one message per
// line; assistant messages without text and message kinds not handled here add nothing.
std::string render_transcript(std::span<const Message> messages) {
  std::string out;
  for (const Message& m : messages) {
    if (auto* s = m.get_if<Message::System>()) {
      out += s->content;
      out += '\n';
    } else if (auto* u = m.get_if<Message::User>()) {
      out += "User: ";
      out += u->content;
      out += '\n';
    } else if (auto* a = m.get_if<Message::Assistant>()) {
      if (a->content) {
        out += "Assistant: ";
        out += *a->content;
        out += '\n';
      }
    } else if (auto* r = m.get_if<Message::ToolResult>()) {
      out += "Tool result: ";
      out += r->content;
      out += '\n';
    }
  }
  return out;
}

bool emit_compaction_event(events::EventBus& bus, std::string_view step_stream_id, events::EventKind kind,
                           const uuid::Uuid& compaction_id) {
  Event e = Event::create(std::string(step_stream_id), std::move(kind), std::string(kCompactionSource))
                .with_correlation(compaction_id);
  return bus.publish(std::move(e)).has_value();
}

std::vector<llm::ToolDefinition> agent_tool_definitions(std::span<const std::string> tools,
                                                        const ToolCatalog& catalog) {
  std::vector<llm::ToolDefinition> out;
  for (const std::string& name : tools) {
    if (auto d = catalog.definition(name)) out.push_back(std::move(*d));
  }
  return out;
}

std::expected<llm::MessageList, ContextError> ContextBuilder::build() const {
  llm::MessageList list;
  list.push_back(Message::system(system_prompt));
  if (!user_message.empty()) list.push_back(Message::user(user_message));
  if (memory) {
    auto snapshot = memory->snapshot();
    if (!snapshot.empty()) {
      std::vector<std::pair<std::string, std::string>> lines;
      lines.reserve(snapshot.size());
      for (auto& [k, v] : snapshot) lines.emplace_back(k, std::move(v.value));
      // Sorting the pairs orders the lines by key, so the block's text does not depend on the
      // snapshot's iteration order.
      std::sort(lines.begin(), lines.end());
      std::string block = "[memory]\n";
      for (const auto& [k, v] : lines) {
        block += k;
        block += ": ";
        block += text::truncate_utf8(v, kMemoryValueBytes);
        block += '\n';
      }
      list.push_back(Message::system(std::move(block)));
    }
  }
  // The preamble's length and a copy of it are kept so that, after a compaction, the list can be
  // rebuilt from the same preamble with the shortened history.
  const std::size_t preamble = list.size();
  const llm::MessageList preamble_list = list;

  // The lock holds the shared decoded history for the whole build, including the reread after a
  // compaction.
  auto lock = decoded.lock();
  StepHistory& history = decoded.history();
  const StepHistory::Source source{step_stream_id, store.get(), step_start, config.observation_window,
                                   config.forget_after_turns};
  // Each read pulls into the decoded history only the step-stream events appended since its last
  // update; a store failure becomes a Store error.
  auto read = [&]() -> std::expected<void, ContextError> {
    auto updated = history.update(*store, source);
    if (!updated) return std::unexpected(ContextError{ContextError::Kind::Store, updated.error()});
    return {};
  };
  if (auto r = read(); !r) return std::unexpected(r.error());
  const std::uint64_t preamble_chars = approx_context_chars(preamble_list);
  std::uint64_t measure = preamble_chars + history.append_shaped(list);
  // Number of leading history items that forgetting dropped; the tail below starts after them,
  // which the range bounds must account for.
  const std::size_t forgotten = history.forgotten();

  // Compaction needs both a provider and a bus; without either, an oversized list is only checked
  // against the hard cap.
  if (measure > config.soft_cap_chars && provider && bus) {
    const std::vector<Message> flat = list.to_vector();
    std::span<const Message> tail(flat.data() + preamble, flat.size() - preamble);
    std::vector<Turn> turns = group_turns(tail);
    std::uint64_t n = 0;
    for (const Turn& t : turns) n += t.is_exchange() ? 1 : 0;
    if (n > config.min_tail_turns) {
      // With 6 exchanges in the tail and min_tail_turns 4, k is 2 and span_end is the end index of
      // the second exchange, so those two exchanges and any single messages before them are
      // summarised.
      std::uint64_t k = n - config.min_tail_turns;
      std::size_t span_end = 0;
      for (const Turn& t : turns) {
        if (t.is_exchange() && --k == 0) {
          span_end = t.end;
          break;
        }
      }
      // The tail is the history after `forgotten` leading messages; the range starts at the first
      // history item so that it also covers what forgetting already dropped.
      if (span_end > 0 && history.size() >= forgotten + span_end) {
        // lo is the sequence of the first history item and hi that of the last summarised message;
        // its index is offset by forgotten because the tail starts after the forgotten items.
        const std::uint64_t lo = history.sequence(0);
        const std::uint64_t hi = history.sequence(forgotten + span_end - 1);
        std::span<const Message> span = tail.first(span_end);
        const std::uint64_t chars_before = approx_context_chars(span);
        std::string transcript = render_transcript(span);
        const uuid::Uuid compaction_id = uuid::Uuid::new_v4();
        llm::ChatRequest request;
        request.messages.push_back(Message::system(std::string(kCompactionInstruction)));
        request.messages.push_back(Message::user(std::move(transcript)));
        request.temperature = 0.3f;
        request.max_tokens = 1024;
        // No call without its LlmCallStarted in the log, nor once the run's log failed: the context
        // goes uncompacted, and the run's own barrier stops it before its next model call.
        bool may_call = emit_compaction_event(
            *bus, step_stream_id, events::LlmCallStarted{0, 2, approx_context_chars(request.messages)}, compaction_id);
        // With a barrier, before_effect returning true blocks the call; without one, the global
        // sync runs with its result ignored, so only the LlmCallStarted publish decides.
        if (may_call && appends != nullptr) {
          may_call = !appends->before_effect();
        } else if (may_call) {
          (void)events::sync_before_effect();
        }
        // answered stays empty when no call went out; an empty or failed answer leaves the list as
        // built, with no further event logged.
        std::optional<std::expected<llm::ChatResponse, llm::LlmError>> answered;
        if (may_call) answered.emplace(provider->chat(request, cancel));
        if (answered && *answered) {
          const auto& reply = *answered;
          std::string summary;
          // A reply without assistant text yields an empty summary, which is still logged and
          // still replaces the range.
          if (auto* a = reply->message.get_if<Message::Assistant>(); a && a->content) summary = *a->content;
          emit_compaction_event(*bus, step_stream_id,
                                events::LlmCallCompleted{reply->message, false, reply->usage,
                                                         std::string(text::truncate_utf8(summary, kSummaryPreviewBytes))},
                                compaction_id);
          // saved is signed: a summary longer than the span it replaces gives a negative value,
          // e.g. a 3000-char span and a 3200-byte summary give -200.
          const auto saved = static_cast<std::int64_t>(chars_before) - static_cast<std::int64_t>(summary.size());
          emit_compaction_event(*bus, step_stream_id, events::ContextCompacted{{lo, hi}, summary, saved},
                                compaction_id);
          // The reread picks up the ContextCompacted event just published, so the history now
          // shows the summary in place of the range, and the list is rebuilt on the saved
          // preamble.
          if (auto r = read(); !r) return std::unexpected(r.error());
          list = preamble_list;
          measure = preamble_chars + history.append_shaped(list);
        }
      }
    }
  }
  // The hard cap is judged on the final measure, after any compaction, so a skipped or failed
  // compaction can end the build here.
  if (measure > config.hard_cap_chars) {
    return std::unexpected(ContextError{ContextError::Kind::HardCapExceeded, {}, measure, config.hard_cap_chars});
  }
  return list;
}

}  // namespace kelo::runtime
