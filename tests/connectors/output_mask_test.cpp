#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/context.hpp"
#include "events/event_kind.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::connectors {
namespace {

// An event that reached an output without the bus masking it (stored by another process, say):
// the output masks what it renders from the event, and keeps its own template text.
TEST(OutputMask, RenderedEventTextsAreMaskedAndTheTemplateKept) {
  const std::string secret = "output-secret-4d0e8b";
  text::register_secrets(std::vector<std::string>{secret});
  struct Case {
    events::EventKind kind;
    std::string source;
    std::string expected;
  } cases[] = {
      {events::ResponseReady{"c", "the key is " + secret}, "{{ event.content }}", "the key is ***"},
      {events::UserMessageReceived{llm::Message::user(secret), "hook"}, "{{ event.content }}", "***"},
      {events::ToolCallCompleted{.call_id = "c1", .result = "K=" + secret, .result_preview = "K"}, "{{ event.call_id }} {{ event.result }}",
       "c1 K=***"},
      {events::PipelineCompleted{.pipeline = "p", .success = false, .final_output = std::nullopt, .error = secret}, "{{ event.error }}", "***"},
      {events::WorkflowCompleted{.success = true}, "literal " + secret,
       "literal output-secret-4d0e8b"},
  };
  for (const Case& c : cases) {
    auto r = render_event_template(events::Event::create("s", c.kind, "other"), "body", c.source);
    ASSERT_TRUE(r.has_value()) << c.source;
    EXPECT_EQ(*r, c.expected) << c.source;
  }
}

}  // namespace
}  // namespace kelo::connectors
