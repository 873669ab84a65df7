// A run whose cancellation token is cancelled while it runs, or before: closed as a failed run with
// the error "interrupted", the commands of its shell stopped, nothing left running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "handlers/harness.hpp"
#include "handlers/resume_pipeline.hpp"
#include "handlers/run_pipeline.hpp"
#include "handlers/step_tasks.hpp"
#include "platform/signals/process_tree.hpp"

namespace kelo::handlers {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

// The command names of this process's live descendants.
std::vector<std::string> descendant_commands() {
  std::vector<std::string> out;
  for (pid_t pid : signals::descendants_of(::getpid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(in, name)) out.push_back(name);
  }
  return out;
}

class InterruptTest : public testing::PipelineFixture {
 protected:
  void SetUp() override {
    write("tools/slow.yml",
          "name: slow\ndescription: s\nparameters: {}\n"
          "implementation: {kind: shell, command_template: \"sleep 30; touch after-the-cut; printf late\"}\n");
    // The command's own shell ignores SIGTERM, and so does the sleep it starts.
    write("tools/stubborn.yml",
          "name: stubborn\ndescription: s\nparameters: {}\n"
          "implementation: {kind: shell, command_template: \"sh -c 'trap \\\"\\\" TERM; sleep 30'\"}\n");
    write("tools/marker.yml",
          "name: marker\ndescription: m\nparameters: {}\n"
          "implementation: {kind: shell, command_template: \"touch later-step-ran\"}\n");
    write("pipelines/slow.yml",
          "name: slow\nsteps:\n  - {id: s, tool: slow}\n  - {id: m, tool: marker, depends_on: [s]}\n");
    write("pipelines/stubborn.yml", "name: stubborn\nsteps:\n  - {id: s, tool: stubborn}\n");
    load({true, {"*"}, {}, {}});
    services.cancel = token;
  }
  std::string run_stream(const std::string& prefix) {
    const auto streams = ts.store->list_streams().value();
    for (const auto& [id, n] : streams)
      if (id.starts_with(prefix) && id.find(":step:") == std::string::npos) return id;
    return {};
  }
  // Cancels the token once the run's shell command is running.
  std::thread cancel_when_running() {
    return std::thread([this] {
      for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(25ms);
        auto cmds = descendant_commands();
        if (std::find(cmds.begin(), cmds.end(), "sleep") != cmds.end()) break;
      }
      token.cancel();
    });
  }
  bool no_sleep_left() {
    for (int i = 0; i < 100; ++i) {
      auto cmds = descendant_commands();
      if (std::find(cmds.begin(), cmds.end(), "sleep") == cmds.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  task::CancelToken token;
};

TEST_F(InterruptTest, RunningShellCommandIsStoppedAndTheRunClosed) {
  auto canceller = cancel_when_running();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_pipeline(services, PipelineRunRequest::create("slow", {}));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  const std::string stream = run_stream("pipeline-slow-");
  auto k = kinds(stream);
  // The command and its shell were stopped (nothing after the cut ran), the call is an error, the
  // step failed and the second step never started.
  EXPECT_EQ(k, (V{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted", "IntentionEmitted",
                  "IntentionEvaluated", "ShellSessionStarted", "ShellSessionClosed", "WorkflowNodeCompleted",
                  "WorkflowCompleted", "PipelineCompleted"}));
  EXPECT_EQ(payloads<events::ShellSessionClosed>(stream).at(0).reason, "interrupted");
  EXPECT_EQ(payloads<events::WorkflowNodeCompleted>(stream).at(0), (events::WorkflowNodeCompleted{"s", false}));
  const auto done = payloads<events::ToolCallCompleted>(stream + ":step:s");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].is_error);
  EXPECT_EQ(done[0].result, kCallInterrupted);
  EXPECT_EQ(payloads<events::WorkflowCompleted>(stream)[0].success, false);
  EXPECT_EQ(payloads<events::PipelineCompleted>(stream)[0],
            (events::PipelineCompleted{"slow", false, std::nullopt, "interrupted"}));
  EXPECT_FALSE(std::filesystem::exists(ts.dir() / "proj" / "later-step-ran"));
  EXPECT_TRUE(no_sleep_left());
  // The shell is gone with its command, so nothing of the list after the sleep can run any more.
  EXPECT_FALSE(std::filesystem::exists(ts.dir() / "proj" / "after-the-cut"));
  EXPECT_EQ(pool->parked_count(), 0u);
}

TEST_F(InterruptTest, CommandIgnoringSigtermIsKilledAfterTheGrace) {
  auto canceller = cancel_when_running();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_pipeline(services, PipelineRunRequest::create("stubborn", {}));
  canceller.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  const std::string stream = run_stream("pipeline-stubborn-");
  EXPECT_EQ(payloads<events::PipelineCompleted>(stream).at(0).error, "interrupted");
  EXPECT_TRUE(no_sleep_left());
}

// Cancelled while a human is asked: the call never starts, it is recorded as not started, and the
// request is denied with the run's close, so no later process offers it again.
TEST_F(InterruptTest, CancelledWhileAskingAHumanTheCallNeverStarts) {
  write("tools/guarded.yml",
        "name: guarded\ndescription: g\nparameters: {}\nrequires_approval: true\n"
        "implementation: {kind: shell, command_template: \"touch guarded-ran\"}\n");
  write("pipelines/guarded.yml", "name: guarded\nsteps:\n  - {id: s, tool: guarded}\n");
  load({true, {"*"}, {}, {}});
  services.cancel = token;
  services.default_approval_channel = "nobody-listens";
  std::thread canceller([this] {
    for (int i = 0; i < 400; ++i) {
      auto all = ts.store->read_all(0, 100000);
      if (all && std::any_of(all->begin(), all->end(),
                             [](const events::Event& e) { return e.kind.get_if<events::ApprovalRequested>(); }))
        break;
      std::this_thread::sleep_for(25ms);
    }
    token.cancel();
  });
  auto r = run_pipeline(services, PipelineRunRequest::create("guarded", {}));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  const std::string stream = run_stream("pipeline-guarded-");
  const auto requested = payloads<events::ApprovalRequested>(stream);
  ASSERT_EQ(requested.size(), 1u);
  const auto denied = payloads<events::ApprovalDenied>(stream);
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0], (events::ApprovalDenied{{requested[0].approval_id, stream, "orchestrator", "interrupted"}}));
  // The denial comes before the run's close.
  auto k = kinds(stream);
  EXPECT_LT(std::find(k.begin(), k.end(), "ApprovalDenied"), std::find(k.begin(), k.end(), "WorkflowCompleted"));
  const auto done = payloads<events::ToolCallCompleted>(stream + ":step:s");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, kCallNotStarted);
  EXPECT_TRUE(done[0].is_error);
  EXPECT_EQ(payloads<events::WorkflowNodeCompleted>(stream), (std::vector{events::WorkflowNodeCompleted{"s", false}}));
  EXPECT_FALSE(std::filesystem::exists(ts.dir() / "proj" / "guarded-ran"));
}

// An agent step cut during the first of two calls: the second is recorded as not started, never run,
// and the model is not asked again.
TEST_F(InterruptTest, AgentStepCutMidCallRecordsTheRestAsNotStarted) {
  write("agents/worker.yml", "name: worker\ntools: [slow, marker]\n");
  write("pipelines/work.yml", "name: work\nsteps:\n  - {id: a, agent: worker, task: t}\n");
  load({true, {"*"}, {}, {}});
  services.cancel = token;
  provider->push(testing::reply(std::nullopt, {{"c1", "slow", "{}"}, {"c2", "marker", "{}"}}));
  auto canceller = cancel_when_running();
  auto r = run_pipeline(services, PipelineRunRequest::create("work", {}));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  const std::string stream = run_stream("pipeline-work-");
  const auto done = payloads<events::ToolCallCompleted>(stream + ":step:a");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ((std::pair{done[0].call_id, done[0].result}), (std::pair{std::string("c1"), std::string(kCallInterrupted)}));
  EXPECT_EQ((std::pair{done[1].call_id, done[1].result}), (std::pair{std::string("c2"), std::string(kCallNotStarted)}));
  EXPECT_TRUE(done[0].is_error && done[1].is_error);
  EXPECT_EQ(provider->requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(ts.dir() / "proj" / "later-step-ran"));
  EXPECT_FALSE(std::filesystem::exists(ts.dir() / "proj" / "after-the-cut"));
  EXPECT_TRUE(payloads<events::WorkflowNodeCompleted>(stream).empty());
}

// A call whose answer arrives after the cancel (an HTTP, MCP or Python tool cannot be cut) is
// recorded as interrupted, never with its answer.
TEST_F(InterruptTest, AnAnswerAfterTheCancelIsRecordedAsInterrupted) {
  struct AnswersAfterTheCancel : runtime::ActionExecutor {
    task::CancelToken token;
    std::expected<std::string, std::string> execute(std::string_view, std::string_view,
                                                    const runtime::ToolCallContext&) const override {
      token.cancel();
      return "the answer";
    }
  };
  write("pipelines/answer.yml", "name: answer\nsteps:\n  - {id: s, tool: marker}\n  - {id: m, tool: marker, depends_on: [s]}\n");
  load({true, {"*"}, {}, {}});
  services.cancel = token;
  auto late = std::make_shared<AnswersAfterTheCancel>();
  late->token = token;
  services.executor = late;
  auto r = run_pipeline(services, PipelineRunRequest::create("answer", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  const std::string stream = run_stream("pipeline-answer-");
  const auto done = payloads<events::ToolCallCompleted>(stream + ":step:s");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, kCallInterrupted);
  EXPECT_TRUE(done[0].is_error);
  EXPECT_EQ(payloads<events::WorkflowNodeCompleted>(stream), (std::vector{events::WorkflowNodeCompleted{"s", false}}));
  EXPECT_TRUE(payloads<events::ToolCallCompleted>(stream + ":step:m").empty());
}

TEST_F(InterruptTest, TokenCancelledBeforeTheRunStartsNoStep) {
  token.cancel();
  auto r = run_pipeline(services, PipelineRunRequest::create("slow", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  EXPECT_EQ(kinds(run_stream("pipeline-slow-")),
            (V{"PipelineRequested", "WorkflowStarted", "WorkflowCompleted", "PipelineCompleted"}));

  // A served run (stream id given) is closed with WorkflowCompleted alone, as any failed served run.
  auto served = PipelineRunRequest::create("slow", {});
  served.stream_id = "served-1";
  auto s = run_pipeline(services, std::move(served));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "interrupted");
  EXPECT_EQ(kinds("served-1"), (V{"WorkflowStarted", "WorkflowCompleted"}));
}

TEST_F(InterruptTest, ModelCallCancelledMidwayEndsAsInterrupted) {
  write("agents/writer.yml", "name: writer\ntools: []\n");
  write("pipelines/talk.yml", "name: talk\nsteps:\n  - {id: a, agent: writer, task: t}\n  - {id: b, agent: writer, task: u, depends_on: [a]}\n");
  load({true, {"*"}, {}, {}});
  services.cancel = token;
  // The model answers the first step's call, then the run is cancelled before the next level.
  provider->route = [this](const llm::ChatRequest&) -> testing::ScriptedProvider::Answer {
    token.cancel();
    return testing::reply("first");
  };
  auto r = run_pipeline(services, PipelineRunRequest::create("talk", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "interrupted");
  const std::string stream = run_stream("pipeline-talk-");
  EXPECT_EQ(kinds(stream), (V{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted", "WorkflowNodeCompleted",
                              "WorkflowCompleted", "PipelineCompleted"}));
}

TEST_F(InterruptTest, ForkCancelledBeforeItBeganWritesNothing) {
  write("agents/writer.yml", "name: writer\ntools: []\n");
  write("pipelines/two.yml", "name: two\nsteps:\n  - {id: a, agent: writer, task: t}\n  - {id: b, agent: writer, task: u, depends_on: [a]}\n");
  load({true, {"*"}, {}, {}});
  provider->push(testing::reply("A"));
  provider->push(testing::reply("B"));
  auto parent = run_pipeline(services, PipelineRunRequest::create("two", {}));
  ASSERT_TRUE(parent) << parent.error();
  const auto before = ts.store->list_streams().value().size();

  token.cancel();
  services.cancel = token;
  auto forked = execute_resume(services, ResumeRequest{parent->stream_id, "b"});
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error(), "interrupted");
  EXPECT_EQ(ts.store->list_streams().value().size(), before);
}

}  // namespace
}  // namespace kelo::handlers
