/*
 * Checks how summarize_event turns each event payload into a display row: its one-line summary,
 * multi-line detail, marker, colour tone, label and indent. Each test builds a payload, passes it
 * through the local helper and compares fields of the returned EventRow. The last test walks every
 * variant alternative by index, so a kind with no row, or with a changed indent, fails.
 */
#include "cli/logview/event_lines.hpp"

#include <gtest/gtest.h>

namespace kelo::cli {
namespace {

using namespace kelo::events;

// Wraps a payload in an event with fixed placeholder strings, so each check sees only how the
// payload shapes the row.
EventRow of(EventKind kind) { return summarize_event(Event::create("s", std::move(kind), "t")); }

// Summaries keep at most 80 bytes of message text after the channel prefix, so exactly 80 ASCII
// bytes are kept whole.
TEST(EventRow, SummariesCutOnCharBoundaries) {
  std::string exact(80, 'a');
  EXPECT_EQ(of(UserMessageReceived{llm::Message::user(exact), "cli"}).summary, "cli: " + exact);
  // 79 ASCII bytes then a 3-byte character: byte 80 falls inside it, so the cut keeps 79 bytes.
  std::string wide = std::string(79, 'a') + "€x";
  EXPECT_EQ(of(UserMessageReceived{llm::Message::user(wide), "cli"}).summary, "cli: " + std::string(79, 'a'));
  // A message made only of non-text parts is summarized as a fixed placeholder rather than its
  // content.
  auto image = llm::Message::user_multimodal({llm::ContentPart::image_base64("image/png", "AAAA")});
  EventRow r = of(UserMessageReceived{image, "tg"});
  EXPECT_EQ(r.summary, "tg: <multimodal>");
  EXPECT_EQ(r.marker, "@");
  EXPECT_EQ(r.tone, RowTone::Cyan);
  // The fork source is cut to its first 40 characters, so a 41-character value loses its last one.
  EXPECT_EQ(of(ResumeForked{std::string(41, 'p'), uuid::Uuid::new_v4(), "b"}).summary,
            "from " + std::string(40, 'p') + " at step 'b'");
}

TEST(EventRow, KindsWithConditionalParts) {
  // The byte count is shown in whole kibibytes rounded down: 1536 / 1024 gives 1 and 1023 / 1024
  // gives 0.
  EXPECT_EQ(of(LlmCallStarted{1, 3, 1536}).summary, "iter=1 msgs=3 ~1k");
  EXPECT_EQ(of(LlmCallStarted{1, 3, 1023}).summary, "iter=1 msgs=3 ~0k");
  // With no usage and no response, the summary keeps a trailing space where the response would go,
  // and the detail ends after the tool_calls line.
  EventRow done = of(LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt});
  EXPECT_EQ(done.summary, "tokens=n/a ");
  EXPECT_EQ(done.detail, "tokens: n/a\ntool_calls: false\n");
  EventRow done2 = of(LlmCallCompleted{std::nullopt, true, llm::TokenUsage{10, 5, 0, 0}, "hi"});
  EXPECT_EQ(done2.summary, "tokens=10in/5out +tools hi");
  EXPECT_EQ(done2.detail, "tokens: 10in/5out\ntool_calls: true\nresponse: hi");

  // The reason line is added to the detail only once the reason is set.
  ApprovalDenied denied;
  denied.approval_id = "a1";
  denied.decided_by = "bob";
  EventRow d = of(denied);
  EXPECT_EQ(d.summary, "by bob");
  EXPECT_EQ(d.detail, "id: a1\ndecided_by: bob");
  denied.reason = "no";
  EXPECT_EQ(of(denied).detail, "id: a1\ndecided_by: bob\nreason: no");

  // The summary counts the skipped outputs and drops the skipped count when the list is empty; a
  // step resolution has no skipped line in its detail.
  EventRow out = of(OutputResolved{"c", OutputResolutionVia::any_of({"a", "b", "x"})});
  EXPECT_EQ(out.summary, "→ c (any_of, skipped 3)");
  EXPECT_EQ(out.detail, "chosen: c\nvia: any_of\nskipped: [a, b, x]");
  EXPECT_EQ(of(OutputResolved{"c", OutputResolutionVia::any_of({})}).summary, "→ c (any_of)");
  EXPECT_EQ(of(OutputResolved{"c", OutputResolutionVia::step()}).detail, "chosen: c\nvia: step");

  // With 3 as the third field, the summary marks the write as an overwrite.
  EXPECT_EQ(of(MemoryWritten{"k", "v", 3}).summary, "k (overwrite) = v");
  // A zero size change is printed with a plus sign; a negative one keeps its minus sign and turns
  // the row yellow.
  EXPECT_EQ(of(ContextCompacted{{1, 9}, "s", 0}).summary, "seq=1..=9 +0 bytes");
  EventRow neg = of(ContextCompacted{{1, 9}, "s", -5});
  EXPECT_EQ(neg.summary, "seq=1..=9 -5 bytes");
  EXPECT_EQ(neg.tone, RowTone::Yellow);
  // The disconnect reason is compared case-sensitively: only the capitalised spelling gives the
  // yellow tone.
  EXPECT_EQ(of(McpServerDisconnected{"fs", "Shutdown"}).tone, RowTone::Yellow);
  EXPECT_EQ(of(McpServerDisconnected{"fs", "shutdown"}).tone, RowTone::Cyan);

  // The summary lists only the input keys, in the given order; the detail puts each key and value
  // on its own line, indented by two spaces.
  EventRow req = of(PipelineRequested{"main", {}});
  EXPECT_EQ(req.summary, "pipeline=main inputs=[]");
  EXPECT_EQ(req.detail, "pipeline: main\n");
  EventRow req2 = of(PipelineRequested{"main", {{"a", "1"}, {"b", "2"}}});
  EXPECT_EQ(req2.summary, "pipeline=main inputs=[a, b]");
  EXPECT_EQ(req2.detail, "pipeline: main\n  a: 1\n  b: 2\n");

  // The summary reads ok or FAIL from whether an error is set, while the marker and tone follow
  // the success flag, so these two rows show both mixes.
  EventRow pc = of(PipelineCompleted{"main", false, std::nullopt, std::nullopt});
  EXPECT_EQ(pc.summary, "pipeline=main ok");
  EXPECT_EQ(pc.marker, "✗");
  EXPECT_EQ(pc.tone, RowTone::Red);
  EventRow pc2 = of(PipelineCompleted{"main", true, "out", "boom"});
  EXPECT_EQ(pc2.summary, "pipeline=main FAIL error=boom");
  EXPECT_EQ(pc2.detail, "pipeline: main\nsuccess: true\nerror: boom\noutput: out\n");
  EXPECT_EQ(pc2.tone, RowTone::Green);

  // An error result gets the cross marker, and tool calls sit two levels deep.
  ToolCallCompleted tc;
  tc.call_id = "c";
  tc.result_preview = "r";
  tc.is_error = true;
  tc.duration_ms = 12;
  EventRow t = of(tc);
  EXPECT_EQ(t.summary, "12ms r");
  EXPECT_EQ(t.detail, "call_id: c\nduration: 12ms\nerror: true\nresult: r");
  EXPECT_EQ(t.marker, "✗");
  EXPECT_EQ(t.indent, 2);
}

TEST(EventRow, EveryKindHasARowWithItsIndent) {
  // Indent per kind, in kind order.
  const int indents[kKindCount] = {0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 1,
                                   1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < kKindCount; ++i) {
    EventKind::Variant v;
    // Build a default payload of kind i.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (void)(v = std::variant_alternative_t<I, EventKind::Variant>{}) : void()), ...);
    }(std::make_index_sequence<kKindCount>{});
    EventKind kind;
    kind.value() = v;
    EventRow r = of(kind);
    EXPECT_EQ(r.indent, indents[i]) << kKindNames[i];
    EXPECT_FALSE(r.label.empty()) << kKindNames[i];
    EXPECT_FALSE(r.marker.empty()) << kKindNames[i];
  }
}

}  // namespace
}  // namespace kelo::cli
