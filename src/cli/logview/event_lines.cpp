/*
 * Turns one recorded event into a display row with a label, a one-line summary, a multi-line
 * detail, a marker glyph, a colour tone and an indent level. summarize_event visits the event's
 * variant with Summarizer, and each of its overloads builds the row through the shared row helper.
 * Summaries cut long text with UTF-8-aware truncation, while details keep the full text. Indent 0
 * is used for top-level events such as user input, responses, workflows, pipelines, MCP servers
 * and outbound sinks. Indent 1 is used for processing, workflow nodes, memory and shell, and
 * indent 2 for LLM calls, tools, approvals and intentions.
 */
#include "cli/logview/event_lines.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace kelo::cli {
namespace {

using namespace kelo::events;

// Truncates without splitting a UTF-8 sequence, then copies the resulting view into an owned
// string so the row does not point into s.
std::string cut(std::string_view s, std::size_t n) { return std::string(text::truncate_utf8(s, n)); }
// Spells a flag as "true" or "false" for detail lines.
const char* b(bool v) { return v ? "true" : "false"; }

// A plain user message returns its whole content, and a multimodal one returns only its first text
// part. A multimodal message without a text part, or any other message kind, yields the fixed
// "<multimodal>" placeholder.
std::string message_text(const llm::Message& m) {
  if (auto* u = m.get_if<llm::Message::User>()) return u->content;
  if (auto* mm = m.get_if<llm::Message::UserMultimodal>()) {
    for (const auto& part : mm->parts)
      if (auto* t = std::get_if<llm::ContentPart::Text>(&part.value)) return t->text;
  }
  return "<multimodal>";
}

// Moves the owned strings into the row. The marker stays a view, so every caller passes a string
// literal or an ok_marker result, both of which have static storage.
EventRow row(std::string label, std::string summary, std::string detail, std::string_view marker, RowTone tone,
             std::uint8_t indent) {
  return EventRow{std::move(label), std::move(summary), std::move(detail), marker, tone, indent};
}

// Pairs with ok_tone so the glyph and colour always agree: success gives ✓ and green, failure
// gives ✗ and red.
std::string_view ok_marker(bool ok) { return ok ? "✓" : "✗"; }
RowTone ok_tone(bool ok) { return ok ? RowTone::Green : RowTone::Red; }

// Has one call operator per event kind. std::visit needs every variant alternative to be callable
// here, so a new event kind fails to compile until it gets an overload.
struct Summarizer {
  // The summary shows the connector and the first 80 units of the text, while the detail repeats
  // the connector and then the full text.
  EventRow operator()(const UserMessageReceived& p) const {
    std::string text = message_text(p.content);
    return row("User", fmt::format("{}: {}", p.connector, cut(text, 80)), fmt::format("connector: {}\n{}", p.connector, text),
               "@", RowTone::Cyan, 0);
  }
  EventRow operator()(const ScheduledTaskTriggered& p) const {
    return row("Scheduled", fmt::format("{}: {}", p.entry_id, cut(p.task, 60)),
               fmt::format("entry: {}\ntask: {}", p.entry_id, p.task), "*", RowTone::Cyan, 0);
  }
  EventRow operator()(const AgentProcessingStarted& p) const {
    return row("Processing", fmt::format("conversation={}", p.conversation_id),
               fmt::format("conversation: {}", p.conversation_id), "▸", RowTone::Plain, 1);
  }
  EventRow operator()(const AgentProcessingCompleted& p) const {
    return row("Completed", fmt::format("{}conversation={}", p.success ? "" : "FAIL ", p.conversation_id),
               fmt::format("conversation: {}\nsuccess: {}", p.conversation_id, b(p.success)), ok_marker(p.success),
               ok_tone(p.success), 1);
  }
  EventRow operator()(const LlmCallStarted& p) const {
    // Integer division rounds down, so 5000 chars shows as ~4k and anything under 1024 shows as
    // ~0k.
    std::uint64_t k = p.approx_context_chars / 1024;
    return row("LLM call", fmt::format("iter={} msgs={} ~{}k", p.iteration, p.message_count, k),
               fmt::format("iteration: {}\nmessages: {}\ncontext: {} chars (~{}k)", p.iteration, p.message_count,
                           p.approx_context_chars, k),
               "·", RowTone::Plain, 2);
  }
  EventRow operator()(const LlmCallCompleted& p) const {
    // Formats as "120in/45out" when usage is reported, otherwise as the kNotAvailable text.
    std::string tokens =
        p.usage ? fmt::format("{}in/{}out", p.usage->input_tokens, p.usage->output_tokens) : std::string(kNotAvailable);
    // An absent preview becomes empty, so the summary then ends with a trailing space and no text.
    std::string preview = p.content_preview.value_or("");
    std::string detail = fmt::format("tokens: {}\ntool_calls: {}\n", tokens, b(p.has_tool_calls));
    // The response line is added only for a present, non-empty preview. Without it the detail
    // still ends in the newline after tool_calls.
    if (p.content_preview && !p.content_preview->empty()) detail += fmt::format("response: {}", *p.content_preview);
    return row("LLM done", fmt::format("tokens={}{} {}", tokens, p.has_tool_calls ? " +tools" : "", cut(preview, 60)),
               std::move(detail), "✓", RowTone::Green, 2);
  }
  EventRow operator()(const ToolCallRequested& p) const {
    return row(fmt::format("Tool: {}", p.tool_name), cut(p.arguments, 80),
               fmt::format("call_id: {}\ntool: {}\nargs: {}", p.call_id, p.tool_name, p.arguments), "⚙",
               RowTone::Magenta, 2);
  }
  EventRow operator()(const ApprovalRequested& p) const {
    std::string detail = fmt::format("id: {}\nchannel: {}\n{}", p.approval_id, p.channel, p.description);
    // The explanation line is appended only when one was given.
    if (p.explanation) detail += fmt::format("\nexplanation: {}", *p.explanation);
    return row("Approval", fmt::format("{}: {}", p.channel, cut(p.description, 70)), std::move(detail), "?",
               RowTone::Yellow, 2);
  }
  // Shared by the granted and denied overloads, which both pass their event here as an
  // ApprovalDecision. The reason line appears only when a reason is set.
  static std::string decision_detail(const ApprovalDecision& p) {
    std::string detail = fmt::format("id: {}\ndecided_by: {}", p.approval_id, p.decided_by);
    if (p.reason) detail += fmt::format("\nreason: {}", *p.reason);
    return detail;
  }
  EventRow operator()(const ApprovalGranted& p) const {
    return row("Approved", fmt::format("by {}", p.decided_by), decision_detail(p), "✓", RowTone::Green, 2);
  }
  EventRow operator()(const ApprovalDenied& p) const {
    // The reason, cut to 60, joins the summary only when present, for example "by alice: too
    // risky". Otherwise the summary is just "by alice".
    std::string summary =
        p.reason ? fmt::format("by {}: {}", p.decided_by, cut(*p.reason, 60)) : fmt::format("by {}", p.decided_by);
    return row("Denied", std::move(summary), decision_detail(p), "✗", RowTone::Red, 2);
  }
  EventRow operator()(const ToolCallCompleted& p) const {
    return row("Tool done", fmt::format("{}ms {}", p.duration_ms, cut(p.result_preview, 60)),
               fmt::format("call_id: {}\nduration: {}ms\nerror: {}\nresult: {}", p.call_id, p.duration_ms,
                           b(p.is_error), p.result_preview),
               p.is_error ? "✗" : "✓", p.is_error ? RowTone::Red : RowTone::Green, 2);
  }
  EventRow operator()(const IntentionEmitted& p) const {
    return row("Intention", p.intention_tag, fmt::format("tag: {}\ndata: {}", p.intention_tag, p.intention_data), "!",
               RowTone::Yellow, 2);
  }
  EventRow operator()(const IntentionEvaluated& p) const {
    return row("Contract", fmt::format("{}: {}", p.intention_tag, p.verdict),
               fmt::format("tag: {}\nverdict: {}", p.intention_tag, p.verdict), "=", RowTone::Yellow, 2);
  }
  EventRow operator()(const ResponseReady& p) const {
    return row("Response", cut(p.content, 80), fmt::format("conversation: {}\n{}", p.conversation_id, p.content), "»",
               RowTone::Green, 0);
  }
  EventRow operator()(const WorkflowStarted& p) const {
    return row("Workflow", fmt::format("{} node(s) — {}", p.node_count, cut(p.user_message, 60)),
               fmt::format("nodes: {}\nmessage: {}", p.node_count, p.user_message), "◆", RowTone::Cyan, 0);
  }
  EventRow operator()(const WorkflowNodeStarted& p) const {
    return row(fmt::format("WF:{}", p.node_id), cut(p.description, 80),
               fmt::format("node: {}\n{}", p.node_id, p.description), "▸", RowTone::Cyan, 1);
  }
  EventRow operator()(const WorkflowNodeCompleted& p) const {
    return row(fmt::format("WF:{}", p.node_id), p.success ? "ok" : "FAIL",
               fmt::format("node: {}\nsuccess: {}", p.node_id, b(p.success)), ok_marker(p.success), ok_tone(p.success),
               1);
  }
  EventRow operator()(const WorkflowCompleted& p) const {
    return row("WF done", p.success ? "ok" : "FAIL", fmt::format("success: {}", b(p.success)), ok_marker(p.success),
               ok_tone(p.success), 0);
  }
  EventRow operator()(const StepSkipped& p) const {
    return row(fmt::format("WF:{}", p.step_id), fmt::format("skipped ({})", p.reason),
               fmt::format("step: {}\nreason: {}", p.step_id, p.reason), "⊘", RowTone::Dim, 1);
  }
  EventRow operator()(const OutputResolved& p) const {
    // A null list means the output came directly from a step. A non-null list means it was
    // resolved through any_of, and the list, possibly empty, names the steps passed over.
    const std::vector<std::string>* skipped = p.via.skipped();
    std::string summary, detail;
    if (!skipped) {
      summary = fmt::format("→ {}", p.chosen_step);
      detail = fmt::format("chosen: {}\nvia: step", p.chosen_step);
    } else {
      // With skipped = {"a","b"} and chosen step x, the summary is "→ x (any_of, skipped 2)". With
      // an empty list it is just "→ x (any_of)".
      summary = skipped->empty() ? fmt::format("→ {} (any_of)", p.chosen_step)
                                 : fmt::format("→ {} (any_of, skipped {})", p.chosen_step, skipped->size());
      std::string joined;
      // Puts ", " before every item but the first, giving "a, b" for the example above and an
      // empty string for no items.
      for (std::size_t i = 0; i < skipped->size(); ++i) joined += (i ? ", " : "") + (*skipped)[i];
      detail = fmt::format("chosen: {}\nvia: any_of\nskipped: [{}]", p.chosen_step, joined);
    }
    return row("Output", std::move(summary), std::move(detail), "↳", RowTone::Cyan, 0);
  }
  EventRow operator()(const MemoryWritten& p) const {
    // A set previous_value_seq means the key already held a value, so both summary and detail are
    // tagged as an overwrite.
    const char* overwrite = p.previous_value_seq ? " (overwrite)" : "";
    return row("Memory", fmt::format("{}{} = {}", p.key, overwrite, cut(p.value, 60)),
               fmt::format("key: {}{}\nvalue: {}", p.key, overwrite, p.value), "+", RowTone::Cyan, 1);
  }
  EventRow operator()(const MemoryDeleted& p) const {
    return row("Memory del", p.key, fmt::format("key: {}", p.key), "✗", RowTone::Yellow, 1);
  }
  EventRow operator()(const ContextCompacted& p) const {
    auto [lo, hi] = p.replaces_seq_range;
    // bytes_saved is signed. Values of zero or more get an explicit "+" ("+300 bytes"), and
    // negative ones print their own minus ("-20 bytes") and switch the tone to yellow. The range
    // is printed inclusive with "..=".
    return row("Compact", fmt::format("seq={}..={} {}{} bytes", lo, hi, p.bytes_saved >= 0 ? "+" : "", p.bytes_saved),
               fmt::format("replaces: {}..={}\nbytes_saved: {}\nsummary: {}", lo, hi, p.bytes_saved, p.summary), "~",
               p.bytes_saved < 0 ? RowTone::Yellow : RowTone::Cyan, 1);
  }
  EventRow operator()(const ShellSessionStarted& p) const {
    return row("Shell", fmt::format("{} pid={}", p.shell_path, p.pid),
               fmt::format("stream: {}\nshell: {}\npid: {}", p.stream_id, p.shell_path, p.pid), "$", RowTone::Cyan, 1);
  }
  EventRow operator()(const ShellSessionClosed& p) const {
    return row("Shell closed", fmt::format("reason={}", p.reason),
               fmt::format("stream: {}\nreason: {}", p.stream_id, p.reason), "$", RowTone::Dim, 1);
  }
  EventRow operator()(const PipelineRequested& p) const {
    std::string names;
    std::string detail = fmt::format("pipeline: {}\n", p.pipeline);
    bool first = true;
    // Inputs are walked in the container's order. The summary collects only the names, joined by
    // ", ", and the detail adds one indented "key: value" line per input. With no inputs the
    // summary shows "inputs=[]".
    for (const auto& [k, v] : p.inputs) {
      names += (first ? "" : ", ") + k;
      first = false;
      detail += fmt::format("  {}: {}\n", k, v);
    }
    return row("Pipeline", fmt::format("pipeline={} inputs=[{}]", p.pipeline, names), std::move(detail), "●",
               RowTone::Cyan, 0);
  }
  EventRow operator()(const PipelineCompleted& p) const {
    // The summary text depends on whether error is set, while the marker and tone follow success,
    // so the two are chosen independently.
    std::string summary = p.error ? fmt::format("pipeline={} FAIL error={}", p.pipeline, cut(*p.error, 60))
                                  : fmt::format("pipeline={} ok", p.pipeline);
    std::string detail = fmt::format("pipeline: {}\nsuccess: {}\n", p.pipeline, b(p.success));
    if (p.error) detail += fmt::format("error: {}\n", *p.error);
    // Error and output lines are added only when those values are present, each ending in a
    // newline.
    if (p.final_output) detail += fmt::format("output: {}\n", *p.final_output);
    return row("Pipeline done", std::move(summary), std::move(detail), ok_marker(p.success), ok_tone(p.success), 0);
  }
  EventRow operator()(const McpServerConnected& p) const {
    return row("MCP up", fmt::format("{} ({} tools)", p.server, p.tool_count),
               fmt::format("server: {}\ntools: {}", p.server, p.tool_count), "◆", RowTone::Green, 0);
  }
  EventRow operator()(const McpServerDisconnected& p) const {
    return row("MCP down", fmt::format("{} — {}", p.server, p.reason),
               fmt::format("server: {}\nreason: {}", p.server, p.reason), "◇",
               p.reason == "shutdown" ? RowTone::Cyan : RowTone::Yellow, 0);
  }
  EventRow operator()(const ResumeForked& p) const {
    // Only the parent stream id is cut (to 40) in the summary. The detail keeps it in full and
    // adds the parent correlation id through its to_string.
    return row("Resume", fmt::format("from {} at step '{}'", cut(p.parent_stream_id, 40), p.fork_at_step),
               fmt::format("parent: {}\nparent_corr: {}\nfork_at: {}", p.parent_stream_id,
                           p.parent_correlation_id.to_string(), p.fork_at_step),
               "↩", RowTone::Magenta, 0);
  }
  EventRow operator()(const OutboundDispatched& p) const {
    // The label is the arrow plus the sink name, and the summary reports the sink type, the HTTP
    // status and the triggering event.
    return row(fmt::format("→{}", p.sink), fmt::format("{} HTTP {} (on {})", p.sink_type, p.status, p.triggered_by),
               fmt::format("sink: {}\ntype: {}\nstatus: {}\ntriggered_by: {}", p.sink, p.sink_type, p.status,
                           p.triggered_by),
               "↗", RowTone::Green, 0);
  }
  EventRow operator()(const OutboundFailed& p) const {
    // The failure row keeps the arrow-and-sink label with a FAIL suffix and always uses the
    // warning glyph and red, whatever the reason.
    return row(fmt::format("→{} FAIL", p.sink), fmt::format("{}: {}", p.sink_type, cut(p.reason, 60)),
               fmt::format("sink: {}\ntype: {}\ntriggered_by: {}\nreason: {}", p.sink, p.sink_type, p.triggered_by,
                           p.reason),
               "⚠", RowTone::Red, 0);
  }
};

}  // namespace

// Builds a fresh, stateless Summarizer for each call and dispatches on whichever alternative the
// event's kind holds.
EventRow summarize_event(const events::Event& event) { return std::visit(Summarizer{}, event.kind.value()); }

}  // namespace kelo::cli
