/*
 * Tests ContextBuilder, which turns the events of one step stream into the message list for the
 * model. The list holds a preamble (system prompt, user message, run memory), then history decoded
 * from the recorded events, filtered by step_start. Once the text passes the soft cap, the builder
 * asks the provider to summarise the oldest exchanges and logs a ContextCompacted record. The
 * fixture writes events into a temporary store and wires the store, bus, memory and a scripted
 * provider into each builder. A last test checks agent_tool_definitions against a catalog.
 */
#include <gtest/gtest.h>

#include "runtime/context/context_builder.hpp"
#include "runtime/context/context_window.hpp"
#include "runtime_context/fakes.hpp"

namespace kelo::runtime {
namespace {

using events::Event;
using llm::Message;
using testing::reply;

constexpr const char* kStream = "run-1:step:a";

class BuilderTest : public ::testing::Test {
 protected:
  // The optional timestamp replaces "now" so that a test can place events before step_start. The
  // assigned sequence is returned, or 0 if the append failed.
  std::uint64_t append(events::EventKind kind, std::optional<time::Timestamp> at = std::nullopt) {
    Event e = Event::create(kStream, std::move(kind), "engine");
    if (at) e.timestamp = *at;
    auto r = ts_.store->append(e);
    EXPECT_TRUE(r.has_value());
    return r.value_or(0);
  }
  // One recorded exchange: an assistant call and its result of `size` bytes.
  std::uint64_t add_exchange(int i, std::size_t size) {
    std::string id = "c" + std::to_string(i);
    append(events::LlmCallCompleted{Message::assistant("step " + std::to_string(i), {{id, "read_file", R"({"path":"f"})"}}),
                                    true, llm::TokenUsage{}, "step"});
    // The full 1000-byte result is set, so the "xx" preview is not used.
    return append(events::ToolCallCompleted{id, std::string(size, 'x'), "xx", false, 1, false});
  }
  ContextBuilder builder() {
    ContextBuilder b;
    b.step_stream_id = kStream;
    b.system_prompt = "You are a.";
    b.user_message = "do it";
    b.store = ts_.store;
    b.memory = memory_;
    b.provider = provider_;
    b.bus = ts_.bus;
    return b;
  }
  testing::TempStore ts_;
  std::shared_ptr<engine::RunMemory> memory_ = std::make_shared<engine::RunMemory>(nullptr);
  std::shared_ptr<testing::ScriptedProvider> provider_ = std::make_shared<testing::ScriptedProvider>();
};

TEST_F(BuilderTest, PreambleOnlyWhenTheStreamIsEmpty) {
  auto b = builder();
  // With an empty stream and no memory, the list is exactly the system prompt and then the user
  // message.
  EXPECT_EQ(*b.build(), (std::vector<Message>{Message::system("You are a."), Message::user("do it")}));
  // An empty system prompt still yields a system message, while an empty user message is left out.
  b.system_prompt = "";
  b.user_message = "";
  memory_->put("zeta", {std::string(199, 'v') + "\xC3\xA9" + "tail", 1});
  memory_->put("alpha", {"one", 1});
  auto built = b.build();
  ASSERT_TRUE(built);
  // Memory becomes one system block with keys sorted (alpha before zeta). The zeta value is cut to
  // 199 bytes: the two-byte character at bytes 199–200 would cross byte 200, so it is dropped
  // whole with "tail", and no ellipsis is added.
  std::vector<Message> want = {Message::system(""),
                               Message::system("[memory]\nalpha: one\nzeta: " + std::string(199, 'v') + "\n")};
  EXPECT_EQ(*built, want);
}

TEST_F(BuilderTest, HistoryFromTheStepStream) {
  // Mapping: user messages stay users, LlmCallStarted adds nothing, and a completed call adds its
  // message. An empty tool result falls back to its preview. A call without a message becomes an
  // assistant built from its preview, or an empty assistant, and workflow events are ignored.
  append(events::UserMessageReceived{Message::user("hello"), "cli"});
  append(events::LlmCallStarted{1, 2, 3});
  append(events::LlmCallCompleted{Message::assistant(std::nullopt, {{"1", "t", "{}"}}), true, llm::TokenUsage{}, std::nullopt});
  append(events::ToolCallCompleted{"1", "", "from preview", false, 0, false});
  append(events::LlmCallCompleted{std::nullopt, false, std::nullopt, "preview only"});
  append(events::LlmCallCompleted{std::nullopt, false, std::nullopt, std::nullopt});
  append(events::WorkflowNodeStarted{"a", "ignored"});
  auto built = builder().build();
  ASSERT_TRUE(built);
  std::vector<Message> want = {Message::system("You are a."),
                               Message::user("do it"),
                               Message::user("hello"),
                               Message::assistant(std::nullopt, {{"1", "t", "{}"}}),
                               Message::tool_result("1", "from preview"),
                               Message::assistant("preview only"),
                               Message::assistant(std::nullopt)};
  EXPECT_EQ(*built, want);
}

TEST_F(BuilderTest, FreshContextLeavesOutEarlierRuns) {
  const auto start = time::Timestamp::now();
  // An event 5 s before step_start is left out, while one exactly at step_start is kept: 2
  // preamble messages + 1.
  append(events::LlmCallCompleted{Message::assistant("old"), false, llm::TokenUsage{}, "old"},
         start - std::chrono::seconds(5));
  append(events::LlmCallCompleted{Message::assistant("at start"), false, llm::TokenUsage{}, "x"}, start);
  auto b = builder();
  b.step_start = start;
  auto built = b.build();
  ASSERT_TRUE(built);
  ASSERT_EQ(built->size(), 3u);
  EXPECT_EQ((*built)[2], Message::assistant("at start"));
}

TEST_F(BuilderTest, CompactsTheOldestExchangesAboveTheSoftCap) {
  std::vector<std::uint64_t> result_seq;
  // 14 exchanges of about 1006 characters each come to far more than the 5000 soft cap, at
  // sequences 1 to 28.
  for (int i = 0; i < 14; ++i) result_seq.push_back(add_exchange(i, 1000));
  provider_->push(reply("the summary"));
  auto b = builder();
  // Window 10, soft cap 5000, hard cap 1000000, four tail exchanges kept, no forgetting; with 14 −
  // 4 tail exchanges, the ten oldest are summarised.
  b.config = {10, 5000, 1000000, 4, std::nullopt};
  auto built = b.build();
  ASSERT_TRUE(built);

  auto reqs = provider_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The summary request carries only the instruction and the transcript, with no tools,
  // temperature 0.3 and a 1024-token limit; the size check pins the instruction text.
  EXPECT_EQ(reqs[0].messages.size(), 2u);
  EXPECT_EQ(reqs[0].messages[0], Message::system(std::string(kCompactionInstruction)));
  EXPECT_EQ(kCompactionInstruction.size(), 395u);
  EXPECT_TRUE(reqs[0].tools.empty());
  EXPECT_EQ(reqs[0].temperature, 0.3f);
  EXPECT_EQ(reqs[0].max_tokens, 1024u);
  // The span is the ten oldest exchanges, already masked.
  const std::string& transcript = reqs[0].messages[1].get_if<Message::User>()->content;
  // Exchange 0 lies outside the window of the ten newest exchanges, so its result appears already
  // masked in the transcript.
  EXPECT_EQ(transcript.find("Assistant: step 0\nTool result: [masked: read_file(\"f\") \u2192 ok, 1000 chars]\n"), 0u);
  EXPECT_NE(transcript.find("Assistant: step 9\n"), std::string::npos);
  EXPECT_EQ(transcript.find("step 10"), std::string::npos);

  auto events = ts_.stream(kStream);
  // The 28 exchange events are followed by the three compaction events at sequences 29 to 31.
  ASSERT_EQ(events.size(), 28u + 3);
  const Event& started = events[28];
  const Event& completed = events[29];
  const Event& compacted = events[30];
  for (const Event* e : {&started, &completed, &compacted}) {
    EXPECT_EQ(e->source, "compaction");
    EXPECT_EQ(e->correlation_id, started.correlation_id);
    EXPECT_FALSE(e->causation_id);
  }
  ASSERT_TRUE(started.correlation_id);
  // Iteration 0 and message_count 2 match the two-message summary request.
  EXPECT_EQ(started.kind.get_if<events::LlmCallStarted>()->iteration, 0u);
  EXPECT_EQ(started.kind.get_if<events::LlmCallStarted>()->message_count, 2u);
  EXPECT_EQ(completed.kind.get_if<events::LlmCallCompleted>()->content_preview, "the summary");
  const auto& cc = *compacted.kind.get_if<events::ContextCompacted>();
  // The range covers sequence 1 through the tenth result, which is sequence 20.
  EXPECT_EQ(cc.replaces_seq_range, std::make_pair(std::uint64_t{1}, result_seq[9]));
  EXPECT_EQ(cc.summary, "the summary");

  // Preamble, the summary in place of the range, the four newest exchanges verbatim, then the
  // summary reply where the compaction logged it.
  ASSERT_EQ(built->size(), 2u + 1 + 8 + 1);
  EXPECT_EQ((*built)[2], Message::system("[compacted history]\nthe summary"));
  EXPECT_EQ((*built)[3].get_if<Message::Assistant>()->content, "step 10");
  EXPECT_EQ((*built)[4], Message::tool_result("c10", std::string(1000, 'x')));
  EXPECT_EQ(built->back(), Message::assistant("the summary"));

  // The next build sees the same compacted history without another model call.
  auto again = b.build();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *built);
  EXPECT_EQ(provider_->requests().size(), 1u);
}

TEST_F(BuilderTest, ASecondCompactionShowsTheLatestSummary) {
  for (int i = 0; i < 14; ++i) add_exchange(i, 1000);
  provider_->push(reply("first"));
  auto b = builder();
  // Window 2, soft cap 2000, four tail exchanges; six more exchanges later push the history over
  // the soft cap again.
  b.config = {2, 2000, 1000000, 4, std::nullopt};
  ASSERT_TRUE(b.build());
  for (int i = 14; i < 20; ++i) add_exchange(i, 1000);
  provider_->push(reply("second"));
  auto built = b.build();
  ASSERT_TRUE(built);
  auto reqs = provider_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second transcript begins with the first summary, so each summary folds in the one before
  // it.
  EXPECT_EQ(reqs[1].messages[1].get_if<Message::User>()->content.find("[compacted history]\nfirst\n"), 0u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& e : ts_.stream(kStream))
    if (auto* c = e.kind.get_if<events::ContextCompacted>()) ranges.push_back(c->replaces_seq_range);
  ASSERT_EQ(ranges.size(), 2u);
  // Both ranges start at sequence 1, and the later one ends further on, so it replaces the first
  // entirely.
  EXPECT_EQ(ranges[0].first, ranges[1].first);
  EXPECT_LT(ranges[0].second, ranges[1].second);
  // One summary, the latest; nothing of the first twenty-minus-four exchanges survives.
  int summaries = 0;
  for (const auto& m : *built) {
    if (auto* s = m.get_if<Message::System>(); s && s->content.starts_with("[compacted history]")) {
      ++summaries;
      EXPECT_EQ(s->content, "[compacted history]\nsecond");
    }
    if (auto* a = m.get_if<Message::Assistant>(); a && a->content) {
      // Exchange 5 lies inside both compacted spans, so it must not appear verbatim.
      EXPECT_NE(*a->content, "step 5");
    }
  }
  EXPECT_EQ(summaries, 1);
  EXPECT_EQ(built->back(), Message::assistant("second"));
}

TEST_F(BuilderTest, HardCapWhenCompactionFailsOrCannotRun) {
  for (int i = 0; i < 6; ++i) add_exchange(i, 1000);
  auto b = builder();
  // The soft cap of 100 forces a compaction attempt, and the hard cap is 2000. The measure is 10 +
  // 5 for the preamble plus 6 × (6 + 1000) = 6051; window 10 masks nothing.
  b.config = {10, 100, 2000, 4, std::nullopt};
  // The script is empty: the compaction call fails and leaves its LlmCallStarted alone.
  auto built = b.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "context exceeds hard cap: 6051 chars > 2000 hard cap");
  auto events = ts_.stream(kStream);
  // 12 exchange events plus the compaction's LlmCallStarted give 13; the failed call logs no
  // completion or summary.
  ASSERT_EQ(events.size(), 13u);
  EXPECT_EQ(events.back().source, "compaction");
  EXPECT_TRUE(events.back().kind.get_if<events::LlmCallStarted>());

  // Six tail exchanges out of six leave nothing to compact, so no call is made, no event is added,
  // and the hard cap still fails the build.
  b.config.min_tail_turns = 6;  // too few exchanges to compact: no model call at all
  ASSERT_FALSE(b.build());
  EXPECT_EQ(ts_.stream(kStream).size(), 13u);
  b.config.hard_cap_chars = 1000000;
  // With nothing compacted and the hard cap raised, the uncompacted list passes.
  EXPECT_TRUE(b.build());
}

TEST(AgentToolDefinitions, CatalogOrderAndUnknownNames) {
  struct Catalog : ToolCatalog {
    std::optional<llm::ToolDefinition> definition(std::string_view n) const override {
      if (n == "missing") return std::nullopt;
      return llm::ToolDefinition{std::string(n), "d", json::Value::object()};
    }
    bool no_resume(std::string_view) const override { return false; }
    bool requires_approval(std::string_view) const override { return false; }
    events::Intention build_intention(std::string_view, std::string_view) const override { return {}; }
  } catalog;
  std::vector<std::string> tools = {"a", "missing", "b"};
  // Names the catalog does not know are dropped, and the rest keep the order of the tool list.
  auto defs = agent_tool_definitions(tools, catalog);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "a");
  EXPECT_EQ(defs[1].name, "b");
}

}  // namespace
}  // namespace kelo::runtime
