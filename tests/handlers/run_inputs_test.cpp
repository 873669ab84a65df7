// Runs refused for a missing required input: the driver (every announced run, the serve router's
// runs) and a fork refuse before anything is published or written.
#include <gtest/gtest.h>

#include "handlers/harness.hpp"
#include "handlers/resume_pipeline.hpp"

namespace kelo::handlers {
namespace {

using testing::reply;

class RunInputsTest : public testing::PipelineFixture {
 protected:
  void SetUp() override {
    write("agents/writer.yml", "name: writer\n");
    write_pipeline("[{name: topic, required: true}, {name: tone}]");
    load();
    provider->route = [](const llm::ChatRequest& r) -> testing::ScriptedProvider::Answer {
      return reply("wrote about " + r.messages[1].get_if<llm::Message::User>()->content);
    };
  }
  void write_pipeline(const std::string& inputs) {
    write("pipelines/essay.yml", "name: essay\ninputs: " + inputs + "\nsteps:\n  - {id: w, agent: writer, task: \"${inputs.topic}\"}\n");
  }
  std::size_t event_count() const {
    std::size_t n = 0;
    const auto streams = ts.store->list_streams().value();
    for (const auto& [_, count] : streams) n += count;
    return n;
  }
  const std::string declared = " for pipeline 'essay' (declared inputs: topic (required), tone)";
};

TEST_F(RunInputsTest, DriverRefusesBeforeAnythingIsPublished) {
  // Announced (run, Python, MCP) and with a stream of its own (the serve router's): the same refusal.
  auto announced = PipelineRunRequest::create("essay", {{"tone", "dry"}});
  auto routed = PipelineRunRequest::create("essay", {{"topik", "tea"}});
  routed.stream_id = "ext-1";
  for (auto* request : {&announced, &routed}) {
    auto r = run_pipeline(services, *request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing required input 'topic'" + declared);
  }
  EXPECT_EQ(event_count(), 0u);
  EXPECT_TRUE(console.empty());
  EXPECT_TRUE(provider->requests().empty());

  // Given, it runs; names the pipeline does not declare pass on to the run.
  auto ok = run_pipeline(services, PipelineRunRequest::create("essay", {{"topic", "tea"}, {"extra", "x"}}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->final_output, "wrote about tea");
  EXPECT_EQ(payloads<events::PipelineRequested>(ok->stream_id).at(0).inputs,
            (std::map<std::string, std::string>{{"extra", "x"}, {"topic", "tea"}}));
}

TEST_F(RunInputsTest, ForkOfARunThePipelineNowRefusesWritesNothing) {
  auto parent = run_pipeline(services, PipelineRunRequest::create("essay", {{"topic", "tea"}}));
  ASSERT_TRUE(parent) << parent.error();
  // The pipeline as loaded now requires an input its parent run was not given.
  write_pipeline("[{name: topic, required: true}, {name: tone, required: true}]");
  load();
  const auto streams_before = ts.store->list_streams().value();
  const std::size_t before = event_count();
  const std::string refusal =
      "missing required input 'tone' for pipeline 'essay' (declared inputs: topic (required), tone (required))";
  auto plan = resume_pipeline(services, {parent->stream_id, "w"});  // what `--dry-run` shows
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), refusal);
  auto refused = execute_resume(services, {parent->stream_id, "w"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), refusal);
  EXPECT_EQ(event_count(), before);
  EXPECT_EQ(ts.store->list_streams().value(), streams_before);

  // The same fork with the inputs the pipeline needs goes ahead.
  write_pipeline("[{name: topic, required: true}, {name: tone}]");
  load();
  auto fork = execute_resume(services, {parent->stream_id, "w"});
  ASSERT_TRUE(fork) << fork.error();
  EXPECT_EQ(fork->result.final_output, "wrote about tea");
}

}  // namespace
}  // namespace kelo::handlers
