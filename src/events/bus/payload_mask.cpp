/*
 * Walks an event's payload and masks registered secret values in place in each outside text it
 * carries, through one Masking visitor. mask_payload picks the payload's type with std::visit. The
 * matching payload overload sends that payload's text fields through the operator() overloads for
 * strings, optional strings and LLM messages, and each of those folds the masker's result into
 * changed. Payload kinds with no overload fall to the empty template and are left untouched.
 */
#include "events/bus/payload_mask.hpp"

#include <type_traits>

namespace kelo::events {
namespace {

struct Masking {
  const text::SecretMasker& masker;
  bool changed = false;

  // changed accumulates with |=, so one masked field keeps the result true even when later fields
  // are untouched.
  void operator()(std::string& s) { changed |= masker.mask(s); }
  void operator()(std::optional<std::string>& s) {
    if (s) (*this)(*s);
  }
  void operator()(llm::Message& m) {
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Multimodal user messages mask only their text parts; other content parts are left as
          // they are.
          if constexpr (std::is_same_v<V, llm::Message::UserMultimodal>) {
            for (llm::ContentPart& part : v.parts)
              if (auto* t = std::get_if<llm::ContentPart::Text>(&part.value)) (*this)(t->text);
          } else if constexpr (std::is_same_v<V, llm::Message::Assistant>) {
            (*this)(v.content);
            // Of each tool call, only the arguments are masked.
            for (llm::ToolCallInfo& call : v.tool_calls) (*this)(call.arguments);
          } else {
            (*this)(v.content);
          }
        },
        m.value());
  }
  void operator()(std::optional<llm::Message>& m) {
    if (m) (*this)(*m);
  }

  void payload(UserMessageReceived& p) { (*this)(p.content); }
  void payload(ScheduledTaskTriggered& p) { (*this)(p.task); }
  void payload(LlmCallCompleted& p) {
    (*this)(p.response_message);
    (*this)(p.content_preview);
  }
  void payload(ToolCallRequested& p) { (*this)(p.arguments); }
  void payload(ApprovalRequested& p) {
    (*this)(p.description);
    (*this)(p.explanation);
  }
  void payload(ApprovalGranted& p) { (*this)(p.reason); }
  void payload(ApprovalDenied& p) { (*this)(p.reason); }
  void payload(ToolCallCompleted& p) {
    (*this)(p.result);
    (*this)(p.result_preview);
  }
  void payload(IntentionEmitted& p) { (*this)(p.intention_data); }
  void payload(IntentionEvaluated& p) { (*this)(p.verdict); }
  void payload(ResponseReady& p) { (*this)(p.content); }
  void payload(WorkflowStarted& p) { (*this)(p.user_message); }
  void payload(WorkflowNodeStarted& p) { (*this)(p.description); }
  void payload(StepSkipped& p) { (*this)(p.reason); }
  void payload(MemoryWritten& p) { (*this)(p.value); }
  void payload(ContextCompacted& p) { (*this)(p.summary); }
  void payload(ShellSessionClosed& p) { (*this)(p.reason); }
  void payload(PipelineRequested& p) {
    // Only the input values are masked; the input names are kept.
    for (auto& [name, value] : p.inputs) (*this)(value);
  }
  void payload(PipelineCompleted& p) {
    (*this)(p.final_output);
    (*this)(p.error);
  }
  void payload(McpServerDisconnected& p) { (*this)(p.reason); }
  void payload(OutboundFailed& p) { (*this)(p.reason); }
  // Kinds that carry no outside text: counts, flags, names and ids only.
  template <class P>
  void payload(P&) {}
};

}  // namespace

bool mask_payload(EventKind& kind, const text::SecretMasker& masker) {
  // An empty masker returns false at once, so no payload is walked.
  if (masker.empty()) return false;
  Masking m{masker};
  std::visit([&](auto& p) { m.payload(p); }, kind.value());
  return m.changed;
}

}  // namespace kelo::events
