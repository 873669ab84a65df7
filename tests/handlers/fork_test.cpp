// Forks past tool steps, and the fork's opening written in one transaction.
#include <gtest/gtest.h>

#include <atomic>

#include "events_store/forwarding_store.hpp"
#include "handlers/harness.hpp"
#include "handlers/resume_pipeline.hpp"

namespace kelo::handlers {
namespace {

using testing::reply;
using V = std::vector<std::string>;

// Counts the store's writes; `refuse_batch` makes append_batch fail at that event without writing.
class CountingStore : public events::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    ++appends;
    return ForwardingStore::append(e);
  }
  events::StoreResult<void> append_batch(std::span<events::Event> events, std::size_t* failed) override {
    ++batches;
    batch_sizes.push_back(events.size());
    if (refuse_batch) {
      if (failed) *failed = *refuse_batch;
      return std::unexpected(events::StoreError::connection("disk I/O error"));
    }
    return inner()->append_batch(events, failed);
  }
  events::EventStorePtr inner() const { return inner_store; }

  events::EventStorePtr inner_store;
  std::optional<std::size_t> refuse_batch;
  std::atomic<int> appends{0};
  std::atomic<int> batches{0};
  std::vector<std::size_t> batch_sizes;
};

// A store that writes a batch one event at a time (the interface's fallback) and refuses the
// `refuse_at`-th copy into a step stream.
class PiecemealStore : public events::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    if (e.stream_id.find(":step:") != std::string::npos && ++copies == refuse_at)
      return std::unexpected(events::StoreError::connection("disk I/O error"));
    return ForwardingStore::append(e);
  }
  int refuse_at = 0;
  int copies = 0;
};

class ForkTest : public testing::PipelineFixture {
 protected:
  void SetUp() override {
    write("agents/writer.yml", "name: writer\ntools: []\n");
    write("tools/echo_args.yml",
          "name: echo_args\ndescription: e\nparameters: {}\nimplementation: {kind: shell, command_template: \"true\"}\n");
    // search (tool) -> summarise (agent, fed the search output) -> polish (agent)
    write("pipelines/research.yml",
          "name: research\noutput: {step: polish}\nsteps:\n"
          "  - {id: search, tool: echo_args, args: {q: \"kelo \\\"forks\\\"\\nline two\"}}\n"
          "  - {id: summarise, agent: writer, task: \"S ${steps.search.output}\", depends_on: [search]}\n"
          "  - {id: polish, agent: writer, task: \"P ${steps.summarise.output}\", depends_on: [summarise]}\n");
    load();
  }
  // The task text of the request (its first user message).
  static std::string task_of(const llm::ChatRequest& r) {
    for (const auto& m : r.messages)
      if (auto* u = m.get_if<llm::Message::User>()) return u->content;
    return {};
  }
  // The run streams of `research` in the log (step sub-streams left out).
  std::vector<std::string> research_runs() const {
    std::vector<std::string> out;
    const auto streams = ts.store->list_streams().value();
    for (const auto& [stream, n] : streams)
      if (stream.starts_with("pipeline-research-") && stream.find(":step:") == std::string::npos) out.push_back(stream);
    return out;
  }
  // A parent run of `research` whose summarise step failed (the model answered an error).
  std::string failed_parent() {
    provider->route = [](const llm::ChatRequest&) -> testing::ScriptedProvider::Answer {
      return std::unexpected(llm::LlmError::api(503, "overloaded"));
    };
    auto r = run_pipeline(services, PipelineRunRequest::create("research", {}));
    EXPECT_FALSE(r && r->success);
    provider->route = [](const llm::ChatRequest& req) -> testing::ScriptedProvider::Answer {
      return reply(task_of(req).substr(0, 1) + "-done");
    };
    auto runs = research_runs();
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return {};
    auto done = payloads<events::WorkflowNodeCompleted>(runs[0]);
    EXPECT_EQ(done, (std::vector<events::WorkflowNodeCompleted>{{"search", true}}));
    return runs[0];
  }
};

// The most common resume: the agent step after a tool step failed, and is run again from there.
// The tool step's output comes from its own result, not from a model call it never made.
TEST_F(ForkTest, ResumeAfterAToolStepTakesItsResultAsOutput) {
  const std::string parent = failed_parent();
  ASSERT_FALSE(parent.empty());
  auto parent_results = payloads<events::ToolCallCompleted>(parent + ":step:search");
  ASSERT_EQ(parent_results.size(), 1u);
  const std::string search_output = parent_results[0].result;
  ASSERT_NE(search_output.find("forks"), std::string::npos) << search_output;
  const int tool_calls_before = executor->calls.load();

  auto out = execute_resume(services, {parent, "summarise"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->result.success);
  EXPECT_EQ(out->frozen_steps, (V{"search"}));
  EXPECT_EQ(out->result.step_results.at("search").output, search_output);
  EXPECT_EQ(out->result.final_output, "P-done");
  EXPECT_EQ(executor->calls.load(), tool_calls_before);  // the frozen tool did not run again
  // The re-executed step was given the frozen output, quotes and line breaks intact.
  bool seen = false;
  for (const auto& r : provider->requests()) {
    if (task_of(r).starts_with("S ")) {
      EXPECT_TRUE(task_of(r).starts_with("S " + search_output + "\n\n---\n")) << task_of(r);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  // The fork's copy of the tool step stream, freezable again by a fork of the fork.
  EXPECT_EQ(kinds(out->new_stream_id + ":step:search"), (V{"ToolCallRequested", "ToolCallCompleted"}));
  auto again = execute_resume(services, {out->new_stream_id, "polish"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->frozen_steps, (V{"search", "summarise"}));
  EXPECT_EQ(again->result.step_results.at("search").output, search_output);
  EXPECT_EQ(again->result.step_results.at("summarise").output, "S-done");
}

// A frozen step with nothing to rebuild its output from fails before anything is written, naming
// the event its kind of step needs.
TEST_F(ForkTest, FrozenStepWithoutItsTerminalEventFailsBeforeWriting) {
  write("pipelines/lone.yml",
        "name: lone\nsteps:\n  - {id: t, tool: echo_args}\n  - {id: a, agent: writer, task: A}\n"
        "  - {id: z, agent: writer, task: Z, depends_on: [t, a]}\n");
  load();
  struct Row {
    std::string frozen_kind;  // the only step left incomplete in the sub-streams
    std::string error;
  } rows[] = {
      {"t", "could not reconstruct output for frozen step 't' from parent stream \u2014 missing terminal ToolCallCompleted event"},
      {"a", "could not reconstruct output for frozen step 'a' from parent stream \u2014 missing terminal LlmCallCompleted event"},
  };
  for (const Row& row : rows) {
    const std::string parent = "hand-" + row.frozen_kind;
    const auto corr = uuid::Uuid::new_v4();
    ASSERT_TRUE(append_fork_event(*ts.store, parent, corr, events::PipelineRequested{"lone", {}}));
    ASSERT_TRUE(append_fork_event(*ts.store, parent, corr, events::WorkflowNodeCompleted{"t", true}));
    ASSERT_TRUE(append_fork_event(*ts.store, parent, corr, events::WorkflowNodeCompleted{"a", true}));
    // The other step has what it needs; the tool step's request alone is not a result.
    if (row.frozen_kind == "a") {
      ASSERT_TRUE(append_fork_event(*ts.store, parent + ":step:t", corr,
                                    events::ToolCallCompleted{"c1", "found", "found", false, 1, false}));
      events::LlmCallCompleted tools_only;
      tools_only.has_tool_calls = true;
      tools_only.content_preview = "calling";
      ASSERT_TRUE(append_fork_event(*ts.store, parent + ":step:a", corr, tools_only));
    } else {
      ASSERT_TRUE(append_fork_event(*ts.store, parent + ":step:t", corr,
                                    events::ToolCallRequested{"echo_args", "{}", "c1"}));
      events::LlmCallCompleted done;
      done.content_preview = "answer";
      ASSERT_TRUE(append_fork_event(*ts.store, parent + ":step:a", corr, done));
    }
    const auto before = ts.store->list_streams().value();
    auto out = execute_resume(services, {parent, "z"});
    ASSERT_FALSE(out) << row.frozen_kind;
    EXPECT_EQ(out.error(), row.error);
    EXPECT_EQ(ts.store->list_streams().value(), before);
  }
}

// The opening and the copies go to the store as one batch; a refused batch leaves no trace.
TEST_F(ForkTest, OpeningIsOneBatchAndARefusedOneLeavesNothing) {
  const std::string parent = failed_parent();
  auto counting = std::make_shared<CountingStore>(ts.store);
  counting->inner_store = ts.store;
  services.store = counting;
  const std::size_t copies = ts.stream(parent + ":step:search").size();

  auto out = execute_resume(services, {parent, "summarise"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(counting->batches.load(), 1);
  // PipelineRequested, ResumeForked, WorkflowStarted, then the frozen step's node events around its copies.
  EXPECT_EQ(counting->batch_sizes, (std::vector<std::size_t>{3 + 2 + copies}));
  auto k = kinds(out->new_stream_id);
  ASSERT_GE(k.size(), 5u);
  EXPECT_EQ(V(k.begin(), k.begin() + 5), (V{"PipelineRequested", "ResumeForked", "WorkflowStarted",
                                            "WorkflowNodeStarted", "WorkflowNodeCompleted"}));
  EXPECT_TRUE(ts.store->verify_chain(out->new_stream_id + ":step:search"));

  struct Row {
    std::size_t refuse_at;
    std::string error;
  } rows[] = {
      {4, "failed to copy frozen event: connection error: disk I/O error"},
      {1, "failed to append event: connection error: disk I/O error"},
  };
  for (const Row& row : rows) {
    counting->refuse_batch = row.refuse_at;
    const auto before = ts.store->list_streams().value();
    auto refused = execute_resume(services, {parent, "summarise"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), row.error);
    EXPECT_EQ(ts.store->list_streams().value(), before);
  }
}

// A store that cannot write the batch whole may keep its first events: that fork is then closed
// as a failed run, not left running.
TEST_F(ForkTest, PartlyWrittenOpeningIsClosed) {
  const std::string parent = failed_parent();
  auto piecemeal = std::make_shared<PiecemealStore>(ts.store);
  piecemeal->refuse_at = 2;
  services.store = piecemeal;
  auto out = execute_resume(services, {parent, "summarise"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "failed to copy frozen event: connection error: disk I/O error");
  std::string fork;
  for (const auto& stream : research_runs())
    if (stream != parent) fork = stream;
  ASSERT_FALSE(fork.empty());
  EXPECT_EQ(kinds(fork), (V{"PipelineRequested", "ResumeForked", "WorkflowStarted", "WorkflowNodeStarted",
                            "WorkflowCompleted", "PipelineCompleted"}));
  auto closed = payloads<events::PipelineCompleted>(fork);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_FALSE(closed[0].success);
  EXPECT_EQ(closed[0].error, out.error());
  EXPECT_EQ(ts.stream(fork + ":step:search").size(), 1u);
}

}  // namespace
}  // namespace kelo::handlers
