/*
 * Tests plan_resume, resume_pipeline and execute_resume, which fork a finished pipeline run at a
 * step. The fixture's chain pipeline has a and d at its root, b after a and c after b; step b's
 * model calls the no_resume tool deploy once before answering. A plan splits steps into frozen
 * ones, copied from the parent, and re-executed ones, lists which re-executed steps could call a
 * no_resume tool, and keeps the parent's inputs and correlation id. Execution writes the fork's
 * opening events and copies straight to the store and replays no_resume calls with a placeholder
 * result.
 */
#include <gtest/gtest.h>

#include "handlers/harness.hpp"
#include "handlers/resume_pipeline.hpp"
#include "handlers/tool_args.hpp"

namespace kelo::handlers {
namespace {

using testing::call;
using testing::reply;
using V = std::vector<std::string>;

class ResumeTest : public testing::PipelineFixture {
 protected:
  void SetUp() override {
    // deploy is no_resume but not requires_approval, so b can call it without an approval channel.
    write("agents/writer.yml", "name: writer\ntools: [execute_shell_command, deploy]\n");
    write("tools/deploy.yml",
          "name: deploy\ndescription: ship\nparameters: {}\nno_resume: true\n"
          "implementation: {kind: shell, command_template: \"echo deployed\"}\n");
    write("tools/echo_args.yml",
          "name: echo_args\ndescription: e\nparameters: {}\nimplementation: {kind: shell, command_template: \"true\"}\n");
    write("pipelines/chain.yml",
          "name: chain\noutput: {step: c}\nsteps:\n"
          "  - {id: a, agent: writer, task: A}\n"
          "  - {id: d, agent: writer, task: D}\n"
          "  - {id: b, agent: writer, task: \"B ${steps.a.output}\", depends_on: [a]}\n"
          "  - {id: c, agent: writer, task: C, depends_on: [b]}\n");
    write("pipelines/tooly.yml",
          "name: tooly\nsteps:\n  - {id: s, tool: echo_args}\n  - {id: u, agent: writer, task: U, depends_on: [s]}\n");
    load();
    // Step b deploys first, then answers; every other step answers at once.
    provider->route = [](const llm::ChatRequest& r) -> testing::ScriptedProvider::Answer {
      // The first letter of the task tells the steps apart: A, D, B, C or U.
      const std::string task = r.messages[1].get_if<llm::Message::User>()->content.substr(0, 1);
      // True when the last message is a tool result, so b answers only on its second call.
      bool after_tool = r.messages.back().get_if<llm::Message::ToolResult>() != nullptr;
      if (task == "B" && !after_tool) return reply("deploying", {call("k1", "deploy", "{}")});
      std::string out = task;
      for (char& ch : out) ch = static_cast<char>(std::tolower(ch));
      // For example task "B a-out" gets "b-out".
      return reply(out + "-out");
    };
  }
  // Runs with inputs k=v, optionally hands back the correlation id, and returns an empty result
  // after a failed expectation.
  RunPipelineResult run_parent(const std::string& name, uuid::Uuid* corr = nullptr) {
    auto req = PipelineRunRequest::create(name, {{"k", "v"}});
    if (corr) *corr = req.correlation_id;
    auto r = run_pipeline(services, std::move(req));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r.value_or(RunPipelineResult{});
  }
};

TEST_F(ResumeTest, PlanSplitsFrozenAndReExecutedSteps) {
  uuid::Uuid corr;
  auto parent = run_parent("chain", &corr);
  auto plan = plan_resume(*ts.store, *services.project, {parent.stream_id, "b"});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->pipeline, "chain");
  // Forking at b freezes a, its upstream, and d, which does not depend on b; b and c rerun.
  EXPECT_EQ(plan->frozen_steps, (V{"a", "d"}));
  EXPECT_EQ(plan->re_execute_steps, (V{"b", "c"}));
  using P = std::pair<std::string, std::string>;
  // Each re-executed step is paired with every no_resume tool its agent can call.
  EXPECT_EQ(plan->shadowed_tools, (std::vector<P>{{"b", "deploy"}, {"c", "deploy"}}));
  EXPECT_EQ(plan->inputs, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(plan->parent_correlation_id, corr);
  // With a catalog, a flag only the catalog knows counts too.
  catalog->extra_no_resume = "execute_shell_command";
  auto with = resume_pipeline(services, {parent.stream_id, "c"});
  ASSERT_TRUE(with);
  // Forking at c freezes b as well.
  EXPECT_EQ(with->frozen_steps, (V{"a", "d", "b"}));
  // The catalog's flag puts execute_shell_command in the list, ahead of deploy as in the agent's
  // tool order.
  EXPECT_EQ(with->shadowed_tools, (std::vector<P>{{"c", "execute_shell_command"}, {"c", "deploy"}}));

  struct Row {
    std::string stream, step, error;
  } rows[] = {
      {"missing", "b", "parent stream 'missing' has no events"},
      {parent.stream_id + ":step:a", "b",
       "parent stream '" + parent.stream_id + ":step:a' has no PipelineRequested event \u2014 not a pipeline run"},
      {parent.stream_id, "B", "fork step 'B' not found in pipeline 'chain'. Available: [a, d, b, c]"},
  };
  for (const Row& r : rows) {
    auto p = plan_resume(*ts.store, *services.project, {r.stream, r.step});
    ASSERT_FALSE(p) << r.stream;
    EXPECT_EQ(p.error(), r.error);
  }
  // A parent in which d never completed cannot freeze it; forking at a step that everything
  // depends on needs no completed step at all.
  const auto other = uuid::Uuid::new_v4();
  // A parent built by hand: PipelineRequested, then a succeeded and d failed.
  ASSERT_TRUE(append_fork_event(*ts.store, "hand", other, events::PipelineRequested{"chain", {}}));
  ASSERT_TRUE(append_fork_event(*ts.store, "hand", other, events::WorkflowNodeCompleted{"a", true}));
  ASSERT_TRUE(append_fork_event(*ts.store, "hand", other, events::WorkflowNodeCompleted{"d", false}));
  auto p = plan_resume(*ts.store, *services.project, {"hand", "b"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "step 'd' is upstream of fork point 'b' but did not complete successfully in parent stream \u2014 cannot resume");
  auto tooly_parent = uuid::Uuid::new_v4();
  ASSERT_TRUE(append_fork_event(*ts.store, "hand2", tooly_parent, events::PipelineRequested{"tooly", {}}));
  // s is the root of tooly, so nothing is frozen and no completed step is needed.
  auto root = plan_resume(*ts.store, *services.project, {"hand2", "s"});
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(root->frozen_steps.empty());
  EXPECT_EQ(root->re_execute_steps, (V{"s", "u"}));
}

TEST_F(ResumeTest, ForkCopiesFrozenStepsAndReRunsTheRest) {
  auto parent = run_parent("chain");
  // Subscribed before the fork so every event it publishes can be inspected afterwards.
  auto watcher = ts.bus->subscribe();
  auto out = execute_resume(services, {parent.stream_id, "b"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->frozen_steps, (V{"a", "d"}));
  const std::string& fork = out->new_stream_id;
  EXPECT_TRUE(fork.starts_with("pipeline-chain-"));
  EXPECT_NE(fork, parent.stream_id);
  EXPECT_TRUE(out->result.success);
  EXPECT_EQ(out->result.final_output, "c-out");
  // A frozen step reports 0 iterations since it was copied, not run.
  EXPECT_EQ(out->result.step_results.at("a"), (StepResult{"a", "writer", "a-out", 0, true}));
  // b reruns its deploy call and its answer: two model calls.
  EXPECT_EQ(out->result.step_results.at("b").iterations, 2u);

  auto k = kinds(fork);
  ASSERT_GE(k.size(), 8u);
  EXPECT_EQ(V(k.begin(), k.begin() + 8),
            (V{"PipelineRequested", "ResumeForked", "WorkflowStarted", "WorkflowNodeStarted", "WorkflowNodeCompleted",
               "WorkflowNodeStarted", "WorkflowNodeCompleted", "WorkflowNodeStarted"}));
  EXPECT_EQ(std::count(k.begin(), k.end(), "WorkflowStarted"), 1);
  EXPECT_EQ(std::count(k.begin(), k.end(), "IntentionEmitted"), 0);  // deploy was not judged
  EXPECT_EQ(k.back(), "PipelineCompleted");
  auto fork_events = ts.stream(fork);
  const uuid::Uuid corr = *fork_events[0].correlation_id;
  // Every fork event carries the correlation id of the fork's first event.
  for (const auto& e : fork_events) EXPECT_EQ(e.correlation_id, corr) << e.kind.name();
  auto forked = *fork_events[1].kind.get_if<events::ResumeForked>();
  EXPECT_EQ(forked.parent_stream_id, parent.stream_id);
  EXPECT_EQ(forked.fork_at_step, "b");
  EXPECT_EQ(payloads<events::WorkflowStarted>(fork)[0], (events::WorkflowStarted{"pipeline: chain (resumed)", 4}));
  EXPECT_EQ(payloads<events::WorkflowNodeStarted>(fork)[0].description, "agent=writer, task=\"A\"");

  // Copies: same kind, payload, timestamp and source; new id, stream and correlation; a valid chain.
  auto src = ts.stream(parent.stream_id + ":step:a");
  auto dst = ts.stream(fork + ":step:a");
  ASSERT_EQ(src.size(), dst.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ(dst[i].kind, src[i].kind);
    EXPECT_EQ(dst[i].timestamp, src[i].timestamp);
    EXPECT_EQ(dst[i].source, src[i].source);
    EXPECT_NE(dst[i].id, src[i].id);
    EXPECT_EQ(dst[i].correlation_id, corr);
    // Copied events are numbered from 1 in their new stream.
    EXPECT_EQ(dst[i].sequence, i + 1);
  }
  EXPECT_TRUE(ts.store->verify_chain(fork + ":step:a"));

  auto b_done = payloads<events::ToolCallCompleted>(fork + ":step:b");
  ASSERT_EQ(b_done.size(), 1u);
  // deploy was not run again: its call completes with the no_resume placeholder, marked replayed
  // and not an error.
  EXPECT_TRUE(b_done[0].replayed);
  EXPECT_FALSE(b_done[0].is_error);
  EXPECT_EQ(b_done[0].result, no_resume_placeholder("deploy"));
  EXPECT_EQ(b_done[0].result,
            "{\"note\":\"side-effect skipped during resume \u2014 tool 'deploy' is marked no_resume\",\"ok\":true,\"replayed\":true}");

  // The opening and the copies went straight to the store: local subscribers never saw them.
  for (int i = 0; i < 10000; ++i) {
    auto e = watcher.try_recv();
    if (!e) break;
    EXPECT_FALSE((*e)->kind.get_if<events::ResumeForked>());
    EXPECT_NE((*e)->stream_id, fork + ":step:a");
  }

  // A fork of the fork freezes the copied steps again.
  auto again = execute_resume(services, {fork, "c"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->frozen_steps, (V{"a", "d", "b"}));
  // b's copied output comes from the first fork's rerun.
  EXPECT_EQ(again->result.step_results.at("b").output, "b-out");
}

}  // namespace
}  // namespace kelo::handlers
