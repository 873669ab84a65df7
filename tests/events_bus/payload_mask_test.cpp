/*
 * Tests secret masking of event payloads. mask_payload rewrites the free-text fields of a kind in
 * place, replacing each secret with "***". Identifying fields such as call ids, pipeline names,
 * input keys, tool-call ids and image data keep the secret, and the call reports whether anything
 * changed. A second test registers a secret globally and shows that EventBus::publish masks before
 * appending, so the stored row, the delivered event and the store's chain check all agree on the
 * masked form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../events_store/fixture.hpp"
#include "events/bus/bus.hpp"
#include "events/bus/payload_mask.hpp"
#include "platform/text/secret_mask.hpp"

namespace kelo::events {
namespace {

using testing::open_store_at;
using testing::TempDir;

const std::string kSecret = "bus-secret-7f3a9c";

TEST(PayloadMask, MasksTextsAndKeepsNamesAndIds) {
  // The second secret holds a double quote, so inside JSON argument text it only appears escaped
  // as p\"q-secret; the ToolCallRequested case shows that escaped form is matched too.
  text::SecretMasker m(std::vector<std::string>{kSecret, "p\"q-secret"});
  struct Case {
    EventKind kind;
    EventKind expected;
  } cases[] = {
      {ToolCallCompleted{.call_id = kSecret, .result = "KEY=" + kSecret, .result_preview = "KEY=" + kSecret},
       ToolCallCompleted{.call_id = kSecret, .result = "KEY=***", .result_preview = "KEY=***"}},
      // A JSON text inside a payload holds the escaped form of a value.
      {ToolCallRequested{.tool_name = "t", .arguments = R"({"v":"p\"q-secret"})", .call_id = "c"},
       ToolCallRequested{.tool_name = "t", .arguments = R"({"v":"***"})", .call_id = "c"}},
      {PipelineRequested{.pipeline = kSecret, .inputs = {{kSecret, "x " + kSecret}}},
       PipelineRequested{.pipeline = kSecret, .inputs = {{kSecret, "x ***"}}}},
      {PipelineCompleted{.pipeline = "p", .success = false, .final_output = kSecret, .error = "failed: " + kSecret},
       PipelineCompleted{.pipeline = "p", .success = false, .final_output = "***", .error = "failed: ***"}},
      {LlmCallCompleted{.response_message = llm::Message::assistant(
                            kSecret, {llm::ToolCallInfo{kSecret, "n", "{\"a\":\"" + kSecret + "\"}"}}),
                        .has_tool_calls = true,
                        .usage = std::nullopt,
                        .content_preview = kSecret},
       LlmCallCompleted{.response_message = llm::Message::assistant("***", {llm::ToolCallInfo{kSecret, "n", "{\"a\":\"***\"}"}}),
                        .has_tool_calls = true,
                        .usage = std::nullopt,
                        .content_preview = "***"}},
      {UserMessageReceived{.content = llm::Message::user_multimodal({llm::ContentPart::text(kSecret),
                                                                     llm::ContentPart::image_base64("image/png", kSecret)}),
                           .connector = "c"},
       UserMessageReceived{.content = llm::Message::user_multimodal({llm::ContentPart::text("***"),
                                                                     llm::ContentPart::image_base64("image/png", kSecret)}),
                           .connector = "c"}},
      {ApprovalRequested{.approval_id = "a", .stream_id = "s", .description = "cat " + kSecret, .explanation = kSecret, .channel = "t"},
       ApprovalRequested{.approval_id = "a", .stream_id = "s", .description = "cat ***", .explanation = "***", .channel = "t"}},
      // The gate's verdict quotes the command it judged.
      {IntentionEvaluated{.intention_tag = "shell", .verdict = "requires approval: deploy --token " + kSecret},
       IntentionEvaluated{.intention_tag = "shell", .verdict = "requires approval: deploy --token ***"}},
      {MemoryWritten{.key = "k", .value = kSecret, .previous_value_seq = 1},
       MemoryWritten{.key = "k", .value = "***", .previous_value_seq = 1}},
      {OutboundFailed{.sink = "o", .sink_type = "http_post", .reason = "401: " + kSecret, .triggered_by = "x"},
       OutboundFailed{.sink = "o", .sink_type = "http_post", .reason = "401: ***", .triggered_by = "x"}},
  };
  // In the cases above only text fields change, while equal-valued ids, names and keys stay as
  // they were, and the LLM case masks a tool call's arguments but not its id.
  for (Case& c : cases) {
    // True means the payload was changed; the expected text is printed if it was not.
    EXPECT_TRUE(mask_payload(c.kind, m)) << c.expected.to_json();
    EXPECT_EQ(c.kind, c.expected) << c.kind.to_json();
  }
  EventKind plain = WorkflowNodeStarted{.node_id = "n", .description = "nothing secret"};
  // With no secret present the call reports false, and the kind is expected to be left as it was.
  EXPECT_FALSE(mask_payload(plain, m));
}

TEST(PayloadMask, PublishStoresAndDeliversTheMaskedEvent) {
  // The bus masks with secrets registered here rather than with a masker passed to it.
  text::register_secrets(std::vector<std::string>{kSecret});
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  auto bus = std::make_shared<EventBus>(store);
  Subscription sub = bus->subscribe();
  auto seq = bus->publish(Event::create(
      "run", ToolCallCompleted{.call_id = "c1", .result = "TOKEN=" + kSecret + "\n", .result_preview = kSecret},
      "test"));
  ASSERT_TRUE(seq.has_value());
  // Only the secret is replaced: "TOKEN=" and the trailing newline stay.
  const ToolCallCompleted expected{.call_id = "c1", .result = "TOKEN=***\n", .result_preview = "***"};
  auto delivered = sub.try_recv();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ((*delivered)->kind, EventKind(expected));
  auto stored = store->read_stream("run", 0);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().kind, EventKind(expected));
  // The stored chain is that of the masked event.
  auto chain = store->verify_chain("run");
  ASSERT_TRUE(chain.has_value());
  // One verified link shows the chain was computed over the masked event, not over the text that
  // was published.
  EXPECT_EQ(chain->verified, 1u);
}

}  // namespace
}  // namespace kelo::events
