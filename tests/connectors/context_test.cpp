/*
 * Checks how events are exposed to templates: kind names turned into tags, KindSet filtering by
 * those tags, and render_event_template output for fixed entries, payload members, message texts
 * and timestamps. The render helper folds a failed render into an `ERR:` string so each case
 * compares one value. The last test checks that errors carry their stage and the template name
 * with a line number.
 */
#include "connectors/context.hpp"

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "llm/message/message.hpp"

namespace kelo::connectors {
namespace {

// Replaces the creation time so the timestamp text is fixed.
events::Event at_time(events::EventKind kind, std::int64_t unix_nanos) {
  events::Event e = events::Event::create("s-1", std::move(kind), "src");
  e.timestamp = time::Timestamp::from_unix_nanos(unix_nanos);
  return e;
}

std::string render(const events::Event& e, std::string_view source, std::string_view name = "body") {
  auto r = render_event_template(e, name, source);
  return r ? *r : "ERR:" + r.error().text;
}

TEST(KindTag, EntriesBecomeTags) {
  // An entry that already contains `_` is returned unchanged (`Response_Ready`). Otherwise `_`
  // goes before each uppercase letter but the first, and only ASCII capitals are lowercased. So
  // every capital of `LLM` is split, while `Ä`, `Ⅰ` and a leading `É` keep their case.
  struct Case {
    const char* entry;
    const char* tag;
  } cases[] = {
      {"ResponseReady", "response_ready"},     {"response_ready", "response_ready"},
      {"Response_Ready", "Response_Ready"},    {"LLMCallStarted", "l_l_m_call_started"},
      {"LlmCallStarted", "llm_call_started"},  {"pipelinecompleted", "pipelinecompleted"},
      {"", ""},                                {"aÄb", "a_Äb"},  // other uppercase letters get "_" but stay
      {"xⅠy", "x_Ⅰy"},                         // Other_Uppercase (Roman numeral one)
      {"ÉtatX", "État_x"},                     // the first character gets no "_"
  };
  for (const auto& c : cases) EXPECT_EQ(to_kind_tag(c.entry), c.tag) << c.entry;
}

TEST(KindTag, SetCollapsesAndFilters) {
  // Entries are stored as tags, so both spellings of PipelineCompleted count once. An empty set
  // lets the event through, and `Pipeline_Completed` stays as written, so it matches no event.
  KindSet set({"PipelineCompleted", "pipeline_completed", "outbound_failed"});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.passes(events::Event::create("s", events::PipelineCompleted{}, "x")));
  EXPECT_TRUE(set.passes(events::Event::create("s", events::OutboundFailed{}, "x")));
  EXPECT_FALSE(set.passes(events::Event::create("s", events::ResponseReady{}, "x")));
  EXPECT_TRUE(KindSet().passes(events::Event::create("s", events::ResponseReady{}, "x")));
  EXPECT_FALSE(KindSet({"Pipeline_Completed"}).passes(events::Event::create("s", events::PipelineCompleted{}, "x")));
}

TEST(TemplateContext, RendersFixedAndPayloadEntries) {
  auto uuid = uuid::Uuid::new_v4();
  // `kind`, `stream_id`, `source` and the correlation id come from the envelope, and `content`
  // comes from the ResponseReady payload. The correlation id renders as its string form.
  events::Event rr = events::Event::create("chat", events::ResponseReady{"c1", "hi"}, "agent").with_correlation(uuid);
  EXPECT_EQ(render(rr, "{{ event.kind }}|{{ event.content }}|{{ event.stream_id }}|{{ event.source }}"),
            "response_ready|hi|chat|agent");
  EXPECT_EQ(render(rr, "{{ event.correlation_id }}"), uuid.to_string());

  events::Event none = events::Event::create("s", events::WorkflowCompleted{.success = true}, "x");
  // With no correlation id the entry is a none value that prints as `none`. The items listing
  // gives envelope and payload keys together in sorted order.
  EXPECT_EQ(render(none, "{{ event.correlation_id }}|{% if event.correlation_id is none %}yes{% endif %}"),
            "none|yes");
  EXPECT_EQ(render(none, "{% for k, v in event|items %}{{ k }} {% endfor %}"),
            "correlation_id kind source stream_id success timestamp ");
  // A missing key renders empty, but reading a member of it fails the render.
  EXPECT_EQ(render(none, "[{{ event.nosuchkey }}]"), "[]");
  EXPECT_EQ(render(none, "{{ event.nosuchkey.x }}").substr(0, 4), "ERR:");

  events::Event pr = events::Event::create("s", events::PipelineRequested{"triage", {{"message", "m"}, {"a", "1"}}}, "x");
  // A map payload member stays a map, and its items come out in key order (`a` before `message`).
  EXPECT_EQ(render(pr, "{{ event.pipeline }}:{{ event.inputs.message }}:{% for k, v in event.inputs|items %}{{ k }}{% endfor %}"),
            "triage:m:amessage");

  // A payload member named like a fixed entry wins.
  events::Event ap = events::Event::create("outer", [] { events::ApprovalRequested a; a.stream_id = "inner"; return a; }(), "x");
  EXPECT_EQ(render(ap, "{{ event.stream_id }}"), "inner");
}

TEST(TemplateContext, MessageTextsOfEveryVariant) {
  using llm::ContentPart;
  using llm::Message;
  struct Case {
    Message message;
    const char* text;
  } cases[] = {
      {Message::user("u"), "u"},
      {Message::system("s"), "s"},
      {Message::user_multimodal({ContentPart::text("a"), ContentPart::image_base64("image/png", "AA=="),
                                 ContentPart::text("b")}),
       "a b"},
      {Message::user_multimodal({ContentPart::image_base64("image/png", "AA==")}), ""},
      {Message::assistant(std::nullopt), ""},
      {Message::assistant("said"), "said"},
      {Message::tool_result("call-1", "result"), "result"},
  };
  for (auto& c : cases) {
    events::Event e = events::Event::create("s", events::UserMessageReceived{c.message, "console"}, "console");
    EXPECT_EQ(render(e, "{{ event.content }}/{{ event.connector }}"), std::string(c.text) + "/console");
  }
  events::Event q = events::Event::create("s", events::UserMessageReceived{Message::user("say \"x\"\n"), "c"}, "c");
  // tojson quotes the text and escapes its quote and newline.
  EXPECT_EQ(render(q, "{{ event.content | tojson }}"), "\"say \\\"x\\\"\\n\"");
}

TEST(TemplateContext, TimestampFractionsAndTrailingNewlines) {
  const std::int64_t base = 1735787045LL * 1000000000LL;  // 2025-01-02T03:04:05Z
  // Fractions print in three, six or nine digits, the shortest that holds the nanoseconds exactly.
  // 1500000 ns needs six (.001500), 250000000 needs three (.250), and zero prints no fraction.
  struct Case {
    std::int64_t plus_nanos;
    const char* text;
  } cases[] = {
      {0, "2025-01-02T03:04:05+00:00"},
      {1500000, "2025-01-02T03:04:05.001500+00:00"},
      {250000000, "2025-01-02T03:04:05.250+00:00"},
      {123456789, "2025-01-02T03:04:05.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(at_time(events::WorkflowCompleted{}, base + c.plus_nanos), "{{ event.timestamp }}"), c.text);
  }
  events::Event e = at_time(events::WorkflowCompleted{}, base);
  // One trailing newline of the template is dropped; with two, one is kept.
  EXPECT_EQ(render(e, "{{ event.kind }}\n"), "workflow_completed");
  EXPECT_EQ(render(e, "{{ event.kind }}\n\n"), "workflow_completed\n");
}

TEST(TemplateContext, ErrorsCarryTheTemplatePlace) {
  events::Event e = events::Event::create("s", events::WorkflowCompleted{}, "x");
  // An unclosed tag fails at the compile stage, and the text ends with the template name and line.
  auto r = render_event_template(e, "body", "{{ event.kind ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, RenderFailure::Stage::Compile);
  EXPECT_TRUE(r.error().text.ends_with(" (in body:1)")) << r.error().text;
  EXPECT_FALSE(check_template("body", "{{ x "));
  EXPECT_TRUE(check_template("body", "{{ x }}"));

  // A context whose data is not an object cannot be flattened.
  EventTemplateContext ctx = EventTemplateContext::from_event(e);
  ctx.data = json::Value(std::uint64_t{5});
  // Flattening reports its failure as a plain string naming the value's type, not as a render
  // error.
  auto v = ctx.to_template_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "can only flatten structs and maps (got an integer)");
}

}  // namespace
}  // namespace kelo::connectors
