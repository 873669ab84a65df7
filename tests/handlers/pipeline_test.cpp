/*
 * Drives run_pipeline through a shared fixture that writes YAML agents, tools and pipelines, loads
 * them, and supplies a scripted model provider, a counting executor, an event store and a console
 * buffer. Each test runs one or more pipelines and checks the result and the ordered event kinds
 * in the run stream and in each per-step stream. Some tests also check the requests the provider
 * received and the console text. Together they pin down level-by-level execution, skipping, output
 * resolution, tool gating and approval, how failures close a run, and how an event the store
 * refuses stops a run.
 */
#include <gtest/gtest.h>

#include "handlers/run_pipeline.hpp"
#include "handlers/harness.hpp"
#include "events_store/forwarding_store.hpp"
#include "runtime/context/context_builder.hpp"

namespace kelo::handlers {
namespace {

using testing::call;
using testing::reply;
using V = std::vector<std::string>;

class DriverTest : public testing::PipelineFixture {
 protected:
  // Each test writes its own pipeline files and then calls load(); the agents and tools written
  // here are shared by all of them.
  void SetUp() override {
    // writer can call deploy, which tools/deploy.yml marks as needing approval; quick lists only
    // read_file and is capped at two model calls, as ToolCallOutcomesAndIterationLimit checks.
    write("agents/writer.yml", "name: writer\nsystem_prompt: Write well.\ntools: [execute_shell_command, deploy]\n");
    write("agents/quick.yml", "name: quick\ntools: [read_file]\nmax_iterations: 2\n");
    write("tools/deploy.yml",
          "name: deploy\ndescription: ship it\nparameters: {}\nrequires_approval: true\nno_resume: true\n"
          "implementation: {kind: shell, command_template: \"echo deployed ${args.env}\"}\n");
    // echo_args runs `true`; ParallelLevelWithSkipsToolStepAndAnyOf shows its step output is the
    // resolved arguments as JSON.
    write("tools/echo_args.yml",
          "name: echo_args\ndescription: e\nparameters: {}\nimplementation: {kind: shell, command_template: \"true\"}\n");
    // fail reads a file that does not exist, so cat exits 1 and the step fails with a tool error,
    // as FailedToolStepStopsLaterLevels expects.
    write("tools/fail.yml",
          "name: fail\ndescription: f\nparameters: {}\nimplementation: {kind: shell, command_template: \"cat /nonexistent-kelo-file\"}\n");
  }
  // The run stream whose id starts with `prefix`.
  std::string run_stream(const std::string& prefix) {
    // Scans every stream in the store and returns the first whose id has the prefix and no
    // ":step:" part; an empty string means no run stream matched.
    const auto streams = ts.store->list_streams().value();
    for (const auto& [id, n] : streams)
      if (id.starts_with(prefix) && id.find(":step:") == std::string::npos) return id;
    return {};
  }
  // For a run stream R, step a's events live in the stream R + ":step:a".
  std::string step(const RunPipelineResult& r, const std::string& id) { return r.stream_id + ":step:" + id; }
};

TEST_F(DriverTest, AnnouncedRunOfTwoLevels) {
  write("pipelines/main.yml",
        "name: main\noutput: {step: b}\nsteps:\n"
        "  - {id: a, agent: writer, task: \"write about ${inputs.topic}\"}\n"
        "  - {id: b, agent: writer, task: \"review ${steps.a.output}\", depends_on: [a]}\n");
  load();
  // Replies are taken in order: a's first call asks for one shell command, a's second answers
  // "tea" after seeing the tool result, and b's only call answers "done", which becomes the run's
  // output because the output names step b.
  provider->push(reply("let me look", {call("c1", "execute_shell_command", R"({"command":"echo hi"})")}));
  provider->push(reply("tea"));
  provider->push(reply("done"));
  auto req = PipelineRunRequest::create("main", {{"topic", "tea"}});
  const uuid::Uuid corr = req.correlation_id;
  auto r = run_pipeline(services, std::move(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->final_output, "done");
  EXPECT_TRUE(r->stream_id.starts_with("pipeline-main-"));
  // a took two model calls because of the tool round; b took one.
  EXPECT_EQ(r->step_results.at("a"), (StepResult{"a", "writer", "tea", 2, true}));
  EXPECT_EQ(r->step_results.at("b"), (StepResult{"b", "writer", "done", 1, true}));

  // The gate events and the shell session events live in the run stream only; the session opens at
  // the first shell call and closes after PipelineCompleted.
  EXPECT_EQ(kinds(r->stream_id),
            (V{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted", "IntentionEmitted", "IntentionEvaluated",
               "ShellSessionStarted", "WorkflowNodeCompleted", "WorkflowNodeStarted", "WorkflowNodeCompleted",
               "WorkflowCompleted", "OutputResolved", "ResponseReady", "PipelineCompleted", "ShellSessionClosed"}));
  EXPECT_EQ(kinds(step(*r, "a")), (V{"LlmCallStarted", "LlmCallCompleted", "ToolCallRequested", "ToolCallCompleted",
                                     "LlmCallStarted", "LlmCallCompleted"}));
  // Shell-pool events are exempt from the correlation check; every other event must carry the
  // request's correlation id.
  for (const std::string& s : {r->stream_id, step(*r, "a"), step(*r, "b")}) {
    for (const auto& e : ts.stream(s)) {
      const std::string_view name = e.kind.name();
      const std::string want = name.starts_with("Intention") ? "orchestrator"
                               : name.starts_with("ShellSession") ? "shell_pool"
                                                                   : "engine";
      EXPECT_EQ(e.source, want) << name;
      EXPECT_FALSE(e.causation_id);
      if (want != "shell_pool") {
        EXPECT_EQ(e.correlation_id, corr) << name;
      }
    }
  }
  auto started = payloads<events::WorkflowNodeStarted>(r->stream_id);
  // The node description quotes the task after ${inputs.topic} was replaced.
  EXPECT_EQ(started[0].description, "agent=writer, task=\"write about tea\"");
  // WorkflowStarted records "pipeline: " plus the name, and the step count, 2 here.
  EXPECT_EQ(payloads<events::WorkflowStarted>(r->stream_id)[0], (events::WorkflowStarted{"pipeline: main", 2}));
  EXPECT_EQ(payloads<events::ShellSessionClosed>(r->stream_id)[0].reason, "workflow_end");
  EXPECT_EQ(payloads<events::PipelineCompleted>(r->stream_id)[0],
            (events::PipelineCompleted{"main", true, "done", std::nullopt}));
  auto done = payloads<events::ToolCallCompleted>(step(*r, "a"))[0];
  EXPECT_EQ(done.call_id, "c1");
  EXPECT_EQ(done.result, "hi");
  EXPECT_FALSE(done.is_error || done.replayed);
  auto completed = payloads<events::LlmCallCompleted>(step(*r, "a"));
  EXPECT_TRUE(completed[0].has_tool_calls);
  EXPECT_EQ(completed[0].content_preview, "let me look");
  // Iterations are counted from 1, so a's second model call is iteration 2.
  EXPECT_EQ(payloads<events::LlmCallStarted>(step(*r, "a"))[1].iteration, 2u);

  // The second model call sees the first reply and the tool result, rebuilt from the log; the
  // downstream step gets the upstream output both referenced and in its block.
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].messages, (std::vector<llm::Message>{llm::Message::system("Write well."),
                                                         llm::Message::user("write about tea")}));
  // The second call's four messages are system, user, the assistant turn holding the tool call,
  // and the tool result last.
  ASSERT_EQ(reqs[1].messages.size(), 4u);
  EXPECT_EQ(reqs[1].messages[3], llm::Message::tool_result("c1", "hi"));
  // writer.yml sets neither value, so 0.7 and 4096 are what the request carries when an agent is
  // silent.
  EXPECT_EQ(reqs[0].temperature, 0.7f);
  EXPECT_EQ(reqs[0].max_tokens, 4096u);
  // Tools follow the agent's list order: execute_shell_command, then deploy.
  ASSERT_EQ(reqs[0].tools.size(), 2u);
  EXPECT_EQ(reqs[0].tools[1].name, "deploy");
  // b's task has ${steps.a.output} replaced ("review tea") and is then followed by a context block
  // that repeats a's output under a heading.
  EXPECT_EQ(reqs[2].messages[1],
            llm::Message::user("review tea\n\n---\nContext from previous steps:\n## Output from step 'a':\ntea\n\n"));
  // The console gets one header per level and one line per finished step with its iteration count.
  EXPECT_EQ(console,
            "  Execution plan: 2 steps, 2 levels\n\n"
            "  Level 1: a\n    [a] done (2 iterations)\n\n"
            "  Level 2: b\n    [b] done (1 iterations)\n\n");
  // No shell session is left parked in the pool once the run ends.
  EXPECT_EQ(pool->parked_count(), 0u);
}

TEST_F(DriverTest, ParallelLevelWithSkipsToolStepAndAnyOf) {
  // a answers "no", so b's condition ('no' == 'yes') is false and b is skipped; c is skipped
  // because its ancestor was; d and e both depend only on a and run on level 2. The output list
  // [b, d] falls past the skipped b to d.
  write("pipelines/p.yml",
        "name: p\noutput: {any_of: [b, d]}\nsteps:\n"
        "  - {id: a, agent: writer, task: start}\n"
        "  - {id: b, agent: writer, task: never, depends_on: [a], when: \"${steps.a.output} == 'yes'\"}\n"
        "  - {id: c, agent: writer, task: never, depends_on: [b]}\n"
        "  - {id: d, agent: writer, task: \"d sees ${steps.a.output}\", depends_on: [a]}\n"
        "  - id: e\n    tool: echo_args\n    depends_on: [a]\n"
        "    args: {path: \"${inputs.file}\", count: 3, 1: x, nan: .nan, tagged: !!str \"${steps.a.output}\"}\n");
  load();
  // Step a's task is "start" and gets "no"; every other call gets "d-out", and only d calls the
  // model because b and c are skipped.
  provider->route = [](const llm::ChatRequest& r) -> testing::ScriptedProvider::Answer {
    const auto& task = r.messages[1].get_if<llm::Message::User>()->content;
    return reply(task == "start" ? "no" : "d-out");
  };
  services.console = nullptr;  // a served run prints nothing: nothing may reach stdout either
  auto req = PipelineRunRequest::create("p", {{"file", "f.txt"}});
  // A preset stream id is used as given, and the run then writes no PipelineRequested or
  // PipelineCompleted, as checked below.
  req.stream_id = "served-1";
  auto r = run_pipeline(services, std::move(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stream_id, "served-1");
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->final_output, "d-out");
  // Only a, d and e have results; skipped steps get none.
  EXPECT_EQ(r->step_results.size(), 3u);
  // The arguments come out as JSON with sorted keys: ${inputs.file} becomes f.txt, the integer key
  // 1 becomes "1", .nan becomes null and the !!str value becomes a's output "no".
  EXPECT_EQ(r->step_results.at("e"),
            (StepResult{"e", "tool:echo_args", R"({"1":"x","count":3,"nan":null,"path":"f.txt","tagged":"no"})", 1, true}));
  EXPECT_EQ(payloads<events::StepSkipped>("served-1"),
            (std::vector<events::StepSkipped>{{"b", "when=false"}, {"c", "ancestor_skipped"}}));
  auto resolved = payloads<events::OutputResolved>("served-1");
  ASSERT_EQ(resolved.size(), 1u);
  // The resolution records d as chosen after the skipped candidates before it, here only b.
  EXPECT_EQ(resolved[0], (events::OutputResolved{"d", events::OutputResolutionVia::any_of({"b"})}));
  auto kinds_ = kinds("served-1");
  EXPECT_EQ(std::count(kinds_.begin(), kinds_.end(), "PipelineRequested"), 0);
  EXPECT_EQ(std::count(kinds_.begin(), kinds_.end(), "PipelineCompleted"), 0);
  EXPECT_EQ(kinds("served-1:step:e"), (V{"ToolCallRequested", "ToolCallCompleted"}));
  auto requested = payloads<events::ToolCallRequested>("served-1:step:e")[0];
  EXPECT_EQ(requested.tool_name, "echo_args");
  // A tool step gets a generated 36-character call id, and the completion event reuses it.
  EXPECT_EQ(requested.call_id.size(), 36u);
  EXPECT_EQ(payloads<events::ToolCallCompleted>("served-1:step:e")[0].call_id, requested.call_id);
}

TEST_F(DriverTest, OutputErrors) {
  // "a == b" compares two different literals and "a != a" compares equal ones, so both conditions
  // are false and every output candidate is skipped.
  write("pipelines/one.yml", "name: one\noutput: {step: s}\nsteps:\n  - {id: r, tool: echo_args}\n"
                             "  - {id: s, agent: writer, task: t, depends_on: [r], when: \"a == b\"}\n");
  write("pipelines/all.yml",
        "name: all\noutput: {any_of: [x, y]}\nsteps:\n  - {id: r, tool: echo_args}\n"
        "  - {id: x, agent: writer, task: t, depends_on: [r], when: \"a == b\"}\n"
        "  - {id: y, agent: writer, task: t, depends_on: [r], when: \"a != a\"}\n");
  load();
  auto one = run_pipeline(services, PipelineRunRequest::create("one", {}));
  ASSERT_FALSE(one);
  // A single output step names the skipped step; an any_of output lists every candidate.
  EXPECT_EQ(one.error(), "output step 's' was skipped");
  auto all = run_pipeline(services, PipelineRunRequest::create("all", {}));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "all any_of outputs were skipped: [x, y]");
  // Each failed run is still closed with a failed PipelineCompleted carrying the same error and a
  // failed WorkflowCompleted.
  const auto streams = ts.store->list_streams().value();
  for (const auto& [id, n] : streams) {
    auto pc = payloads<events::PipelineCompleted>(id);
    if (pc.empty()) continue;
    EXPECT_FALSE(pc[0].success);
    EXPECT_TRUE(pc[0].error == "output step 's' was skipped" || pc[0].error == "all any_of outputs were skipped: [x, y]");
    EXPECT_EQ(payloads<events::WorkflowCompleted>(id)[0].success, false);
  }
}

TEST_F(DriverTest, FailedToolStepStopsLaterLevels) {
  // a and b depend on nothing and share level 1; c depends on a and sits on level 2.
  write("pipelines/t.yml",
        "name: t\nsteps:\n  - {id: a, tool: fail}\n  - {id: b, tool: echo_args}\n  - {id: c, agent: writer, task: x, depends_on: [a]}\n");
  load();
  auto r = run_pipeline(services, PipelineRunRequest::create("t", {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("deterministic tool step 'a' failed: [tool error] exit 1: cat: ")) << r.error();
  // The failure on level 1 keeps c from starting, so the model is never called.
  EXPECT_TRUE(provider->requests().empty());
  const std::string stream = run_stream("pipeline-t-");
  auto nodes = payloads<events::WorkflowNodeCompleted>(stream);
  EXPECT_EQ(nodes.size(), 2u);  // both steps of level 1, the failed one included
  EXPECT_EQ(payloads<events::PipelineCompleted>(stream)[0].error, r.error());
  // c is not recorded as skipped: the run stops rather than skipping later levels.
  EXPECT_TRUE(payloads<events::StepSkipped>(stream).empty());
  // No Level 2 header reaches the console, while a's failure line does.
  EXPECT_EQ(console.find("Level 2"), std::string::npos);
  EXPECT_NE(console.find("    [a] FAILED (1 iterations)\n"), std::string::npos);
}

// Refuses the first append of one kind as SQLite does when another process held the log past the
// busy time-out.
class LockedOnceStore : public events::testing::ForwardingStore {
 public:
  LockedOnceStore(events::EventStorePtr inner, std::string kind) : ForwardingStore(std::move(inner)), kind_(std::move(kind)) {}
  // Refuses only the first append whose kind name equals kind_, returning a connection error with
  // the lock message; every later append, that kind included, goes to the wrapped store.
  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    if (!refused_ && e.kind.name() == kind_) {
      refused_ = true;
      return std::unexpected(events::StoreError::connection("database is locked"));
    }
    return ForwardingStore::append(e);
  }

 private:
  std::string kind_;
  // Set on the first refusal and never cleared, so each store instance refuses at most once.
  std::atomic<bool> refused_{false};
};

// An event the log could not take stops the run before its next effect: no call runs after it,
// whoever published the event; the run is not a success and says why.
TEST_F(DriverTest, AnEventTheLogCouldNotTakeStopsTheRunBeforeItsNextEffect) {
  write("pipelines/t.yml", "name: t\nsteps:\n  - {id: a, tool: execute_shell_command, args: {command: 'echo hi'}}\n"
                           "  - {id: b, tool: echo_args, depends_on: [a]}\n");
  // The run's error is the store's error behind a fixed prefix.
  const std::string locked = "the event log cannot be written: connection error: database is locked";
  // Each row names the kind to refuse once and how many executor calls must have run by then.
  const struct {
    std::string kind;
    int calls;  // the calls run before the failure
  } rows[] = {
      {"IntentionEvaluated", 0},     // the gate's verdict on a's call: a's call does not run
      {"WorkflowNodeCompleted", 1},  // a's end: b's call does not run
      {"PipelineCompleted", 2},      // the run's last event: every call ran before it
  };
  for (const auto& [kind, calls] : rows) {
    SCOPED_TRACE(kind);
    // Streams from earlier rows are recorded so this row's new run stream can be told apart.
    const auto before = ts.store->list_streams().value();
    // Each row wraps the store of the row before; the older wrappers have already used their one
    // refusal and just forward.
    ts.store = std::make_shared<LockedOnceStore>(ts.store, kind);
    // A fresh bus on the wrapped store makes published events pass through the refusal.
    ts.bus = std::make_shared<events::EventBus>(ts.store);
    load({true, {"*"}, {}, {}});
    auto r = run_pipeline(services, PipelineRunRequest::create("t", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), locked);
    EXPECT_EQ(executor->calls.load(), calls);
    std::string stream;
    const auto after = ts.store->list_streams().value();
    for (const auto& [id, n] : after)
      if (id.starts_with("pipeline-t-") && id.find(":step:") == std::string::npos &&
          std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.first == id; }))
        stream = id;
    ASSERT_FALSE(stream.empty());
    auto done = payloads<events::PipelineCompleted>(stream);
    // When PipelineCompleted itself is refused, the stream has none; otherwise the run is closed
    // with a failed PipelineCompleted and WorkflowCompleted and no ResponseReady.
    if (kind == "PipelineCompleted") {
      EXPECT_TRUE(done.empty());
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_FALSE(done[0].success);
      EXPECT_EQ(done[0].error, locked);
      EXPECT_EQ(payloads<events::WorkflowCompleted>(stream)[0].success, false);
      EXPECT_TRUE(payloads<events::ResponseReady>(stream).empty());
    }
  }
}

// A verdict the log could not take puts nothing to a person: no question is asked of the channel,
// which would grant it, and the call does not run.
TEST_F(DriverTest, AVerdictTheLogCouldNotTakeIsPutToNoOne) {
  write("pipelines/ok.yml", "name: ok\napproval_channel: test\nsteps:\n  - {id: s, tool: deploy, args: {env: prod}}\n");
  // Refuse the gate's verdict on the deploy call.
  ts.store = std::make_shared<LockedOnceStore>(ts.store, "IntentionEvaluated");
  ts.bus = std::make_shared<events::EventBus>(ts.store);
  load();
  // The approver would grant, so only the refused verdict keeps deploy from running.
  testing::Approver approver(ts.bus, true);
  auto r = run_pipeline(services, PipelineRunRequest::create("ok", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the event log cannot be written: connection error: database is locked");
  EXPECT_EQ(executor->calls.load(), 0);
  const auto streams = ts.store->list_streams().value();
  for (const auto& [id, n] : streams) {
    // No ApprovalRequested appears in any stream of this pipeline's runs.
    if (id.starts_with("pipeline-ok-")) EXPECT_TRUE(payloads<events::ApprovalRequested>(id).empty()) << id;
  }
}

TEST_F(DriverTest, ToolCallOutcomesAndIterationLimit) {
  write("pipelines/q.yml", "name: q\nsteps:\n  - {id: s, agent: writer, task: go}\n");
  write("pipelines/lim.yml", "name: lim\nsteps:\n  - {id: s, agent: quick, task: go}\n");
  load();
  // A command over 200 characters, used to check that logged arguments and result previews are cut
  // to 200.
  const std::string long_args = R"({"command":"echo )" + std::string(300, 'z') + "\"}";
  // No text and four calls: policy denies the rm command, read_file is not in writer's tools,
  // deploy needs approval with no channel set, and the long echo runs.
  provider->push(reply(std::nullopt, {call("1", "execute_shell_command", R"({"command":"rm -rf x"})"),
                                      call("2", "read_file", R"({"path":"a"})"),
                                      call("3", "deploy", R"({"env":"prod"})"),
                                      call("4", "execute_shell_command", long_args)}));
  // A reply with no text and no calls ends the step with an empty output.
  provider->push(reply(std::nullopt));
  auto r = run_pipeline(services, PipelineRunRequest::create("q", {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_output, "");
  EXPECT_TRUE(r->step_results.at("s").success);
  auto results = payloads<events::ToolCallCompleted>(r->stream_id + ":step:s");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0].result.starts_with("[denied by policy] ")) << results[0].result;
  EXPECT_EQ(results[1].result, "[tool error] tool 'read_file' is not available to this step");
  EXPECT_EQ(results[2].result, "[requires approval but no approval handler configured]");
  EXPECT_EQ(results[3].result, std::string(300, 'z'));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(results[i].is_error) << i;
  EXPECT_FALSE(results[3].is_error);
  // The preview is cut to 200 characters while the full 300-character result is kept.
  EXPECT_EQ(results[3].result_preview.size(), 200u);
  auto requested = payloads<events::ToolCallRequested>(r->stream_id + ":step:s");
  EXPECT_EQ(requested[3].arguments, long_args.substr(0, 200));
  // Only the long echo reached the executor.
  EXPECT_EQ(executor->calls.load(), 1);
  // The refused call is neither judged nor run; the gate sees the forced reason of deploy.
  auto evaluated = payloads<events::IntentionEvaluated>(r->stream_id);
  // Three verdicts: calls 1, 3 and 4; read_file was refused before the gate.
  ASSERT_EQ(evaluated.size(), 3u);
  EXPECT_EQ(evaluated[1].verdict, "requires_approval: tool 'deploy' is marked requires_approval: true");

  // Both of quick's allowed calls ask for a missing file, so it never gives a final answer.
  for (int i = 0; i < 2; ++i) provider->push(reply("thinking", {call("x", "read_file", R"({"path":"nope"})")}));
  auto lim = run_pipeline(services, PipelineRunRequest::create("lim", {}));
  ASSERT_TRUE(lim) << lim.error();
  // The run returns a result, but success is false and the output is the limit message.
  EXPECT_FALSE(lim->success);
  EXPECT_EQ(lim->step_results.at("s"), (StepResult{"s", "quick", "[max iterations (2) reached without final answer]", 2, false}));
  EXPECT_EQ(lim->final_output, "[max iterations (2) reached without final answer]");
  auto k = kinds(lim->stream_id);
  // No WorkflowNodeCompleted or ResponseReady is written to this run's stream.
  EXPECT_EQ(std::count(k.begin(), k.end(), "WorkflowNodeCompleted"), 0);
  EXPECT_EQ(std::count(k.begin(), k.end(), "ResponseReady"), 0);
  EXPECT_TRUE(payloads<events::ToolCallCompleted>(lim->stream_id + ":step:s")[1].result.starts_with("[tool error] failed to read"));
}

TEST_F(DriverTest, ApprovalsThroughAChannel) {
  write("pipelines/ok.yml", "name: ok\napproval_channel: test\nsteps:\n  - {id: s, tool: deploy, args: {env: prod}}\n");
  load();
  // The approver on the bus answers each approval request with grant; granted, deploy prints
  // "deployed prod" with ${args.env} replaced, and denied, both the step and the run fail.
  for (bool grant : {true, false}) {
    testing::Approver approver(ts.bus, grant);
    auto r = run_pipeline(services, PipelineRunRequest::create("ok", {}));
    ASSERT_EQ(r.has_value(), grant) << (r ? "" : r.error());
    if (grant) {
      EXPECT_EQ(r->step_results.at("s").output, "deployed prod");
    } else {
      EXPECT_EQ(r.error(), "deterministic tool step 's' failed: [rejected by human]");
    }
  }
}

TEST_F(DriverTest, RunsThatStopAtOnceAreClosed) {
  write("pipelines/w.yml",
        "name: w\nsteps:\n  - {id: r, tool: echo_args}\n  - {id: a, agent: writer, task: slow, depends_on: [r]}\n"
        "  - {id: b, agent: writer, task: x, depends_on: [r], when: \"${inputs.v} == x\"}\n");
  write("pipelines/llm.yml", "name: llm\nsteps:\n  - {id: a, agent: writer, task: x}\n");
  load();
  // Each model call waits 50 ms, so step a is still in flight when b's condition fails.
  provider->route = [](const llm::ChatRequest&) -> testing::ScriptedProvider::Answer {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reply("a-out");
  };
  auto r = run_pipeline(services, PipelineRunRequest::create("w", {{"v", "two words"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("step 'b' when-expression eval failed after substitution: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (resolved: two words == x)")) << r.error();
  const std::string stream = run_stream("pipeline-w-");
  // The started step ran to its end before the run was closed.
  EXPECT_EQ(kinds(stream), (V{"PipelineRequested", "WorkflowStarted", "WorkflowNodeStarted", "IntentionEmitted",
                              "IntentionEvaluated", "WorkflowNodeCompleted", "WorkflowNodeStarted",
                              "WorkflowNodeCompleted", "WorkflowCompleted", "PipelineCompleted"}));
  // The closing PipelineCompleted has no output and carries the run's error.
  EXPECT_EQ(payloads<events::PipelineCompleted>(stream)[0], (events::PipelineCompleted{"w", false, std::nullopt, r.error()}));

  provider->route = nullptr;  // empty script: the model call fails
  auto l = run_pipeline(services, PipelineRunRequest::create("llm", {}));
  ASSERT_FALSE(l);
  // The provider's error is returned behind the step id.
  EXPECT_EQ(l.error(), "[a] LLM call failed: API error (status 500): script exhausted");
}

TEST_F(DriverTest, UnknownPipeline) {
  write("pipelines/abc.yml", "name: abc\nsteps:\n  - {id: a, agent: writer, task: t}\n");
  write("pipelines/zed.yml", "name: zed\nsteps:\n  - {id: a, agent: writer, task: t}\n");
  load();
  auto r = run_pipeline(services, PipelineRunRequest::create("nope", {}));
  ASSERT_FALSE(r);
  // The error lists the loaded pipeline names; no stream is created and nothing is printed.
  EXPECT_EQ(r.error(), "pipeline 'nope' not found. Available: abc, zed");
  EXPECT_TRUE(ts.store->list_streams()->empty());
  EXPECT_TRUE(console.empty());
}

}  // namespace
}  // namespace kelo::handlers

namespace kelo::handlers {
namespace {

class SmallWindowTest : public testing::PipelineFixture {};

TEST_F(SmallWindowTest, ProjectContextSettingsMaskAndCompact) {
  // The window of 1 and the 150-character soft cap are small enough that four 120-character reads
  // lead to both masking and compaction, as checked below.
  write("project.yml",
        "name: demo\nruntime:\n  context: {observation_window: 1, soft_cap_chars: 150, hard_cap_chars: 100000, "
        "min_tail_turns: 1}\n");
  write("notes.txt", std::string(120, 'n'));
  write("agents/reader.yml", "name: reader\ntools: [read_file]\n");
  write("pipelines/r.yml", "name: r\nsteps:\n  - {id: s, agent: reader, task: read}\n");
  load();
  auto calls = std::make_shared<int>(0);  // the route runs under the provider's lock
  provider->route = [calls](const llm::ChatRequest& r) -> testing::ScriptedProvider::Answer {
    // A compaction request is told apart by its system message being the compaction instruction,
    // and gets "summary".
    if (r.messages[0] == llm::Message::system(std::string(runtime::kCompactionInstruction))) return reply("summary");
    // The step's first four calls each read notes.txt; the fifth finishes.
    if (++*calls <= 4) return reply(std::nullopt, {call("r" + std::to_string(*calls), "read_file", R"({"path":"notes.txt"})")});
    return reply("finished");
  };
  auto r = run_pipeline(services, PipelineRunRequest::create("r", {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->final_output, "finished");
  bool masked = false;
  for (const auto& req : provider->requests())
    for (const auto& m : req.messages)
      if (auto* t = m.get_if<llm::Message::ToolResult>())
        masked = masked || t->content == "[masked: read_file(\"notes.txt\") \u2192 ok, 120 chars]";
  EXPECT_TRUE(masked);
  const std::string step = r->stream_id + ":step:s";
  auto compacted = payloads<events::ContextCompacted>(step);
  ASSERT_FALSE(compacted.empty());
  EXPECT_EQ(compacted[0].summary, "summary");
  int from_compaction = 0;
  for (const auto& e : ts.stream(step)) {
    // Compaction writes three events per compaction into the step stream, under a correlation id
    // other than the run's.
    if (e.source == "compaction") {
      ++from_compaction;
      EXPECT_NE(e.correlation_id, ts.stream(r->stream_id)[0].correlation_id);
    }
  }
  EXPECT_EQ(from_compaction, 3 * static_cast<int>(compacted.size()));
  // Iterations count the step's own model calls only.
  auto starts = payloads<events::LlmCallStarted>(step);
  EXPECT_EQ(starts.back().iteration, r->step_results.at("s").iterations);
}

}  // namespace
}  // namespace kelo::handlers

namespace kelo::handlers {
namespace {

class StepStreamTest : public testing::PipelineFixture {};

TEST_F(StepStreamTest, SameStreamHistoryAndFreshContext) {
  // An agent with no system prompt gets "You are the 'w' agent." as its system message, as checked
  // below.
  write("agents/w.yml", "name: w\n");
  write("pipelines/keep.yml", "name: keep\nsteps:\n  - {id: s, agent: w, task: t}\n");
  write("pipelines/fresh.yml", "name: fresh\nsteps:\n  - {id: s, agent: w, task: t, context: {mode: fresh}}\n");
  load();
  provider->route = [](const llm::ChatRequest&) -> testing::ScriptedProvider::Answer { return reply("answer"); };
  // Three runs share one stream id: keep twice, then fresh.
  for (const char* name : {"keep", "keep", "fresh"}) {
    auto req = PipelineRunRequest::create(name, {});
    req.stream_id = "shared-stream";
    ASSERT_TRUE(run_pipeline(services, std::move(req)));
  }
  auto reqs = provider->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].messages.size(), 2u);
  // A second run under the same stream finds the first run's reply in the step stream.
  EXPECT_EQ(reqs[1].messages.size(), 3u);
  EXPECT_EQ(reqs[1].messages[2], llm::Message::assistant("answer"));
  // Fresh context ignores the step stream's history: system and user only.
  EXPECT_EQ(reqs[2].messages.size(), 2u);
  EXPECT_EQ(reqs[0].messages[0], llm::Message::system("You are the 'w' agent."));
}

TEST_F(StepStreamTest, AnEscapingExceptionFailsTheStepWithAnErrorText) {
  write("agents/w.yml", "name: w\n");
  write("pipelines/p.yml", "name: p\nsteps:\n  - {id: s, agent: w, task: t}\n");
  load();
  struct Case {
    std::function<void()> raise;
    std::string error;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "[s] boom"},
      {[] { throw std::bad_alloc(); }, "[s] out of memory"},
  };
  for (const auto& c : cases) {
    // c is captured by reference and outlives the run that calls it.
    provider->route = [&](const llm::ChatRequest&) -> testing::ScriptedProvider::Answer { c.raise(); return reply(""); };
    auto r = run_pipeline(services, PipelineRunRequest::create("p", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The run was closed with that error.
    bool closed = false;
    const auto streams = ts.store->list_streams().value();
    for (const auto& [stream, n] : streams)
      for (const auto& pc : payloads<events::PipelineCompleted>(stream)) closed = closed || pc.error == r.error();
    EXPECT_TRUE(closed) << c.error;
  }
}

TEST_F(StepStreamTest, MemoryRunningOutInAToolCallFailsThatCall) {
  write("pipelines/p.yml", "name: p\nsteps:\n  - {id: s, tool: read_file, args: {path: x}}\n");
  load();
  // Every executor call throws bad_alloc.
  executor->on_call = [](std::string_view) { throw std::bad_alloc(); };
  auto r = run_pipeline(services, PipelineRunRequest::create("p", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "deterministic tool step 's' failed: [tool error] out of memory");
  const auto streams = ts.store->list_streams().value();
  ASSERT_EQ(streams.size(), 2u);  // the run and its step
  auto done = payloads<events::ToolCallCompleted>(streams[1].first);
  ASSERT_EQ(done.size(), 1u);
  // The exception is turned into an error result for that call, and the step then fails.
  EXPECT_EQ(done[0].result, "[tool error] out of memory");
  EXPECT_TRUE(done[0].is_error);
  auto nodes = payloads<events::WorkflowNodeCompleted>(streams[0].first);
  ASSERT_EQ(nodes.size(), 1u);
  // The run stream records the step as failed.
  EXPECT_FALSE(nodes[0].success);
}

}  // namespace
}  // namespace kelo::handlers
