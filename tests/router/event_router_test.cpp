/*
 * Tests the EventRouter, which turns PipelineRequested events into pipeline runs and closes each
 * served stream with one pipeline_completed. The first test checks which event shapes count as a
 * driver's own run. The RouterTest fixture writes a small project of shell-tool pipelines, and
 * polls the event store through wait_for and of_kind. Tests either drive router.run on a thread
 * from a bus subscription or call submit directly. They check accepting, serving, the concurrency
 * limit and queue order, giving slots back during approval waits, drain, and thread-start failure.
 * Gates holds runs still on FIFOs that a shell `cat` blocks on until the test opens them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "../runtime_assembly/project_dir.hpp"
#include "approval/channel.hpp"
#include "handlers/run_pipeline.hpp"
#include "runtime/assembly/services/run_services.hpp"
#include "runtime/router/event_router.hpp"

namespace kelo::router {
namespace {

using assembly::testing::kLlm;
using assembly::testing::ProjectDir;

// Builds a PipelineRequested event with the given source and no correlation id; tests that need
// one add it with with_correlation.
events::Event request(std::string stream, std::string pipeline, std::string source,
                      std::map<std::string, std::string> inputs = {}) {
  return events::Event::create(std::move(stream), events::PipelineRequested{std::move(pipeline), std::move(inputs)},
                               std::move(source));
}

// Each row pairs a source, a stream and a pipeline with whether the router must treat the request
// as a run it started itself. The rows expect a match only for source "engine" with stream
// "pipeline-<pipeline>-<uuid>" exactly, or for source "mcp" with an "mcp-task-" stream. The "a-b"
// row shows the pipeline name is matched whole even when it holds dashes.
TEST(SelfRunMarker, OnlyTheShapesOfRunningDriversAreSkipped) {
  const std::string id = uuid::Uuid::new_v4().to_string();
  std::string upper = id;
  // Builds a copy of the uuid that differs only in letter case; the table expects that form not to
  // count as the driver's own.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string source, stream, pipeline;
    bool self;
  };
  const Row rows[] = {
      {"engine", "pipeline-triage-" + id, "triage", true},        // announced run, fork opening
      {"engine", "pipeline-a-b-" + id, "a-b", true},              // a name holding dashes
      {"mcp", "mcp-task-t1", "triage", true},                     // an MCP task
      {"engine", "pipeline-digest-" + id, "triage", false},       // another pipeline's stream
      {"engine", "pipeline-triage-" + upper, "triage", false},    // not the driver's uuid form
      {"engine", "pipeline-triage-" + id + "x", "triage", false}, // something after the uuid
      {"engine", "pipeline-triage-", "triage", false},
      {"engine", "orders-42", "triage", false},                   // a connector named "engine"
      {"mcp", "orders-42", "triage", false},
      {"webhook", "pipeline-triage-" + id, "triage", false},      // a connector on a run-shaped stream
      {"webhook", "mcp-task-t1", "triage", false},
      {"script", "anything", "triage", false},                    // another process's own request
  };
  for (const Row& r : rows) {
    // The streamed source, stream and pipeline name the failing row.
    EXPECT_EQ(is_self_run_request(request(r.stream, r.pipeline, r.source), r.pipeline), r.self)
        << r.source << " " << r.stream << " " << r.pipeline;
  }
}

// A project with a tool-step pipeline `triage` whose output echoes its input, and `digest`.
class RouterTest : public ::testing::Test {
 protected:
  // The policy allows only the three shell commands the tools below run: echo, sleep and cat.
  void SetUp() override {
    dir_.write("project.yml", "name: p\n" + kLlm + "policy: {enabled: true, allow: ['echo *', 'sleep *', 'cat *']}\n");
    // The `say` step prints "said <what>", so triage's output holds "said <topic>", which the
    // serving test looks for.
    dir_.write("tools/say.yml",
               "name: say\ndescription: d\nparameters: {}\n"
               "implementation: {kind: shell, command_template: 'echo said ${args.what}'}\n");
    // The `nap` step sleeps for `secs` seconds and gives `digest` a run of known length, for
    // example 1 s in the concurrency test and 2 s in the drain test.
    dir_.write("tools/nap.yml",
               "name: nap\ndescription: d\nparameters: {}\n"
               "implementation: {kind: shell, command_template: 'sleep ${args.secs}'}\n");
    dir_.write("pipelines/triage.yml",
               "name: triage\nsteps:\n  - {id: s, tool: say, args: {what: '${inputs.topic}'}}\n");
    dir_.write("pipelines/digest.yml", "name: digest\nsteps:\n  - {id: z, tool: nap, args: {secs: '${inputs.secs}'}}\n");
    // A run that waits until the test writes a line into its FIFO.
    dir_.write("tools/gate.yml",
               "name: gate\ndescription: d\nparameters: {}\n"
               "implementation: {kind: shell, command_template: 'cat ${args.fifo}'}\n");
    // `cat` on a FIFO blocks until a writer opens it and reads until that writer closes. A `gated`
    // run therefore holds its slot until Gates::open or release_reader.
    dir_.write("pipelines/gated.yml", "name: gated\nsteps:\n  - {id: g, tool: gate, args: {fifo: '${inputs.fifo}'}}\n");
    // The same, once a person has approved it.
    dir_.write("tools/asked.yml",
               "name: asked\ndescription: d\nparameters: {}\nrequires_approval: true\n"
               "implementation: {kind: shell, command_template: 'cat ${args.fifo}'}\n");
    // `asked` uses a tool with requires_approval, so the run stops for a decision before its `cat`
    // starts.
    dir_.write("pipelines/asked.yml", "name: asked\nsteps:\n  - {id: a, tool: asked, args: {fifo: '${inputs.fifo}'}}\n");
    // One step asking beside one that does not, on one level.
    dir_.write("pipelines/pair.yml",
               "name: pair\nsteps:\n  - {id: a, tool: asked, args: {fifo: '${inputs.a}'}}\n"
               "  - {id: b, tool: gate, args: {fifo: '${inputs.b}'}}\n");
    // A failed build ends SetUp with a fatal failure, so the test body does not run against an
    // empty rt_.
    auto rt = dir_.builder().build({});
    ASSERT_TRUE(rt) << rt.error();
    rt_ = std::move(*rt);
  }

  // The events of `stream`, waiting up to 20 s for one of `kind` to be among them.
  std::vector<events::Event> wait_for(const std::string& stream, const std::string& kind) {
    // 2000 polls of 10 ms each make the 20 s limit. Each poll rereads the whole stream from
    // position 0 and returns every event, not just the matching one.
    for (int i = 0; i < 2000; ++i) {
      auto events = rt_->store->read_stream(stream, 0);
      if (events) {
        for (const auto& e : *events) {
          if (e.kind.kind_tag() == kind) return std::move(*events);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the failure is recorded without being fatal, and callers get an empty list.
    ADD_FAILURE() << "no " << kind << " on " << stream;
    return {};
  }

  // Returns pointers into `events`, which stay valid only as long as that vector lives.
  static std::vector<const events::Event*> of_kind(const std::vector<events::Event>& events, const std::string& kind) {
    std::vector<const events::Event*> out;
    for (const auto& e : events) {
      if (e.kind.kind_tag() == kind) out.push_back(&e);
    }
    return out;
  }

  ProjectDir dir_;
  // Shared by the router and the test. Approval tests replace it with a runtime built with an
  // approval channel.
  assembly::SharedRuntime rt_;
};

TEST_F(RouterTest, AcceptsServedRequestsOnly) {
  EventRouter router(rt_);
  // Only PipelineRequested events are accepted; a WorkflowCompleted event yields nothing.
  EXPECT_FALSE(router.accept(events::Event::create("s", events::WorkflowCompleted{true}, "x")));
  // With no pipeline set given, any name is accepted, even one the project lacks.
  auto any = router.accept(request("s", "nowhere", "script", {{"k", "v"}}));
  ASSERT_TRUE(any);  // no set: every name, also one the project lacks
  EXPECT_EQ(any->pipeline, "nowhere");
  EXPECT_EQ(any->stream, "s");
  EXPECT_EQ(any->inputs, (std::map<std::string, std::string>{{"k", "v"}}));

  const uuid::Uuid corr = uuid::Uuid::new_v4();
  // The duplicate name in the set has no effect; only the membership of "triage" matters below.
  router.with_pipelines({"triage", "triage"});
  auto kept = router.accept(request("s", "triage", "script").with_correlation(corr));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->correlation, corr);
  EXPECT_FALSE(router.accept(request("s", "digest", "script")));
  // A request shaped like the driver's own run is refused even though its pipeline is in the set.
  EXPECT_FALSE(router.accept(request("pipeline-triage-" + uuid::Uuid::new_v4().to_string(), "triage", "engine")));

  // Without a correlation id each request gets a fresh one.
  auto a = router.accept(request("s", "triage", "script"));
  auto b = router.accept(request("s", "triage", "script"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->correlation, b->correlation);
  // A fresh correlation id is a version-4 uuid.
  EXPECT_EQ(a->correlation.version(), 4u);

  // An empty set is not the same as no set: it refuses every name.
  router.with_pipelines({});
  EXPECT_FALSE(router.accept(request("s", "triage", "script")));
}

TEST_F(RouterTest, ServesRequestsOnTheirStreamAndClosesEachOnce) {
  // The subscription is taken before anything is published, so the loop sees all three requests.
  auto sub = rt_->bus->subscribe();
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  EventRouter router(rt_);
  // Lines are collected under a mutex because the router writes them from threads other than the
  // test's.
  router.with_console([&](std::string_view l) {
    std::lock_guard g(lines_mutex);
    lines.emplace_back(l);
  });
  task::CancelToken stop;
  // run returns false when it ends through the cancel token; TheLoopEndsWithItsSubscription shows
  // it returns true when the subscription closes.
  std::thread loop([&] { EXPECT_FALSE(router.run(sub, stop)); });

  const uuid::Uuid corr = uuid::Uuid::new_v4();
  ASSERT_TRUE(rt_->bus->publish(request("orders-1", "triage", "webhook", {{"topic", "tea"}}).with_correlation(corr)));
  // Without correlation, for a pipeline the project lacks.
  ASSERT_TRUE(rt_->bus->publish(request("orders-2", "nowhere", "webhook")));
  // The driver's own announced run: the router leaves it alone.
  auto announced = handlers::run_pipeline(assembly::run_services(*rt_),
                                          handlers::PipelineRunRequest::create("triage", {{"topic", "own"}}));
  ASSERT_TRUE(announced) << announced.error();

  auto served = wait_for("orders-1", "pipeline_completed");
  // The router adds no pipeline_requested of its own; the single one is the published request.
  ASSERT_EQ(of_kind(served, "pipeline_requested").size(), 1u);  // the driver announced nothing
  ASSERT_EQ(of_kind(served, "workflow_started").size(), 1u);
  auto done = of_kind(served, "pipeline_completed");
  ASSERT_EQ(done.size(), 1u);
  // Router-written completions carry source "kelo-serve", the request's correlation id and no
  // causation id.
  EXPECT_EQ(done[0]->source, "kelo-serve");
  EXPECT_EQ(done[0]->correlation_id, corr);
  EXPECT_FALSE(done[0]->causation_id);
  const auto& completed = *done[0]->kind.get_if<events::PipelineCompleted>();
  EXPECT_TRUE(completed.success);
  EXPECT_EQ(completed.pipeline, "triage");
  ASSERT_TRUE(completed.final_output);
  EXPECT_NE(completed.final_output->find("said tea"), std::string::npos) << *completed.final_output;
  EXPECT_FALSE(completed.error);
  for (const auto& e : served) {
    // Shell session events from "shell_pool" are exempt from the correlation check.
    if (e.source == "shell_pool") continue;  // session events carry no correlation
    EXPECT_EQ(e.correlation_id, corr) << e.kind.kind_tag();
  }

  auto missing = wait_for("orders-2", "pipeline_completed");
  // Exactly two events: the request and its failed completion. No workflow starts for a pipeline
  // the project lacks.
  ASSERT_EQ(missing.size(), 2u);
  const auto& nf = *missing[1].kind.get_if<events::PipelineCompleted>();
  EXPECT_FALSE(nf.success);
  EXPECT_FALSE(nf.final_output);
  EXPECT_EQ(nf.error, "pipeline 'nowhere' not found");
  // The request had no correlation id; the router gave it one, which the console lines below
  // repeat.
  ASSERT_TRUE(missing[1].correlation_id);

  // The announced run is closed by its driver only.
  auto own = rt_->store->read_stream(announced->stream_id, 0);
  ASSERT_TRUE(own);
  auto own_done = of_kind(*own, "pipeline_completed");
  ASSERT_EQ(own_done.size(), 1u);
  EXPECT_EQ(own_done[0]->source, "engine");

  stop.cancel();
  loop.join();
  // drain returns how many runs it had to close itself; 0 means every run had already ended.
  EXPECT_EQ(router.drain(std::chrono::seconds(10)), 0u);
  {
    std::lock_guard g(lines_mutex);
    // Two lines are receipts; only the failed run adds a third.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  -> received PipelineRequested for 'triage' (corr=" + corr.to_string() + ", stream=orders-1)\n");
    EXPECT_EQ(lines[1], "  -> received PipelineRequested for 'nowhere' (corr=" + missing[1].correlation_id->to_string() +
                            ", stream=orders-2)\n");
    // A run that fails says so with its error; one that succeeds adds nothing.
    EXPECT_EQ(lines[2], "  -> run of 'nowhere' failed (corr=" + missing[1].correlation_id->to_string() +
                            "): pipeline 'nowhere' not found\n");
  }
}

TEST_F(RouterTest, ConcurrentRequestsRunSideBySide) {
  auto sub = rt_->bus->subscribe();
  EventRouter router(rt_);
  // A limit of 4 lets all four naps hold a slot at the same time.
  router.with_console([](std::string_view) {}).with_max_concurrent_runs(4);
  task::CancelToken stop;
  std::thread loop([&] { router.run(sub, stop); });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rt_->bus->publish(request("nap-" + std::to_string(i), "digest", "script", {{"secs", "1"}})));
  }
  for (int i = 0; i < 4; ++i) {
    auto events = wait_for("nap-" + std::to_string(i), "pipeline_completed");
    auto done = of_kind(events, "pipeline_completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0]->kind.get_if<events::PipelineCompleted>()->success);
  }
  // Four one-second naps one after another would take four seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  stop.cancel();
  loop.join();
}

TEST_F(RouterTest, DrainClosesRunsThatOutlastIt) {
  EventRouter router(rt_);
  router.with_console([](std::string_view) {});
  // No run loop is used here: submit takes an AcceptedRequest of pipeline, stream, inputs and
  // correlation id directly.
  router.submit(AcceptedRequest{"digest", "slow", {{"secs", "2"}}, uuid::Uuid::new_v4()});
  router.submit(AcceptedRequest{"triage", "quick", {{"topic", "x"}}, uuid::Uuid::new_v4()});
  wait_for("quick", "pipeline_completed");
  // Polls for up to 5 s until the quick run's slot is freed and only the 2 s nap remains.
  for (int i = 0; i < 500 && router.in_flight() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(router.in_flight(), 1u);
  // A 200 ms drain cannot outlast the 2 s nap, so it closes that run with the error "interrupted"
  // and counts 1.
  EXPECT_EQ(router.drain(std::chrono::milliseconds(200)), 1u);
  auto slow = rt_->store->read_stream("slow", 0);
  ASSERT_TRUE(slow);
  auto done = of_kind(*slow, "pipeline_completed");
  ASSERT_EQ(done.size(), 1u);
  const auto& c = *done[0]->kind.get_if<events::PipelineCompleted>();
  EXPECT_FALSE(c.success);
  EXPECT_EQ(c.error, "interrupted");
  // When the run itself ends later it publishes no second completion.
  auto after = wait_for("slow", "workflow_completed");
  // The 200 ms grace gives a late second completion time to appear before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  after = *rt_->store->read_stream("slow", 0);
  EXPECT_EQ(of_kind(after, "pipeline_completed").size(), 1u);
}

TEST_F(RouterTest, TheLoopEndsWithItsSubscription) {
  auto sub = rt_->bus->subscribe();
  EventRouter router(rt_);
  sub.close();
  // With the subscription already closed, run returns true at once even though the token is never
  // cancelled.
  EXPECT_TRUE(router.run(sub, task::CancelToken()));
}

// Runs of the `gated` pipeline, each waiting on a FIFO of its own until the test opens it.
class Gates {
 public:
  explicit Gates(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Creates FIFO gate-<i> with mode 0600. Each `i` must be new within the directory, since mkfifo
  // fails on an existing path.
  std::string make(int i) {
    const std::string p = (dir_ / ("gate-" + std::to_string(i))).string();
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }

  // Lets the run reading `fifo` go on; fails when no run opens it within 20 s.
  void open(const std::string& fifo) {
    for (int i = 0; i < 2000; ++i) {
      // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while no reader has it open,
      // so success means a run's `cat` is waiting on it.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        // One line and then close: `cat` prints it, sees end of input and exits, which ends the
        // step.
        EXPECT_EQ(::write(fd, "x\n", 2), 2);
        ::close(fd);
        return;
      }
      // Any error other than "no reader yet" is fatal and returns from open at once.
      ASSERT_EQ(errno, ENXIO);  // nobody reads it yet
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no run opened " << fifo;
  }

 private:
  std::filesystem::path dir_;
};

TEST_F(RouterTest, AtMostTheLimitRunAtOnceAndTheRestStartInArrivalOrder) {
  std::filesystem::path owners = dir_.root() / "owners";
  // The router registers a claim with this owner for each request it takes.
  auto owner = handlers::RunOwner::register_in(owners);
  ASSERT_TRUE(owner) << owner.error();
  EventRouter router(rt_);
  router.with_console([](std::string_view) {}).with_max_concurrent_runs(2).with_owner(*owner);
  EXPECT_EQ(router.max_concurrent_runs(), 2u);
  Gates gates(dir_.root());
  std::vector<std::string> fifos;
  for (int i = 0; i < 6; ++i) {
    fifos.push_back(gates.make(i));
    router.submit(AcceptedRequest{"gated", "g-" + std::to_string(i), {{"fifo", fifos.back()}}, uuid::Uuid::new_v4()});
  }
  // Every request is claimed from its acceptance on, queued ones included.
  EXPECT_EQ((*owner)->open_claims(), 6u);
  auto started = [&](int i) {
    auto events = rt_->store->read_stream("g-" + std::to_string(i), 0);
    return events && !of_kind(*events, "workflow_started").empty();
  };
  wait_for("g-0", "workflow_started");
  wait_for("g-1", "workflow_started");
  // The two started runs hold both slots and the other four wait.
  EXPECT_EQ(router.in_flight(), 2u);
  EXPECT_EQ(router.queued(), 4u);
  // Both slots are held by runs that cannot end, so nothing else can have started.
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(started(i)) << i;
  // Each run that ends lets exactly the oldest waiting request start.
  for (int next = 2; next < 6; ++next) {
    gates.open(fifos[static_cast<std::size_t>(next - 2)]);
    wait_for("g-" + std::to_string(next - 2), "pipeline_completed");
    wait_for("g-" + std::to_string(next), "workflow_started");
    for (int later = next + 1; later < 6; ++later) EXPECT_FALSE(started(later)) << later << " before " << next;
  }
  gates.open(fifos[4]);
  gates.open(fifos[5]);
  for (int i = 0; i < 6; ++i) {
    auto events = wait_for("g-" + std::to_string(i), "pipeline_completed");
    auto done = of_kind(events, "pipeline_completed");
    ASSERT_EQ(done.size(), 1u);
    const auto& c = *done[0]->kind.get_if<events::PipelineCompleted>();
    EXPECT_TRUE(c.success) << i;
    EXPECT_EQ(done[0]->source, "kelo-serve");
  }
  // Claims go once their completion is in the log.
  for (int i = 0; i < 2000 && (*owner)->open_claims() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*owner)->open_claims(), 0u);
  EXPECT_EQ(router.drain(std::chrono::seconds(10)), 0u);
}

// Whether a run reads `fifo` now; if one does, it is let go on (it reads the end of the input).
bool release_reader(const std::string& fifo) {
  // Opening and closing without writing lets a waiting `cat` see end of input and exit
  // successfully. A true result therefore also releases that run.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    EXPECT_EQ(errno, ENXIO);
    return false;
  }
  ::close(fd);
  return true;
}

TEST_F(RouterTest, RunsBackFromAWaitTakeASlotAgainAheadOfRequestsThatNeverStarted) {
  auto builder = dir_.builder();
  // With an approval channel the asked runs stop for decisions that the test publishes itself.
  builder.approval_channel = "ops";  // answered by the test itself
  auto built = std::move(builder).build({});
  ASSERT_TRUE(built) << built.error();
  rt_ = std::move(*built);
  EventRouter router(rt_);
  router.with_console([](std::string_view) {}).with_max_concurrent_runs(2);
  Gates gates(dir_.root());
  auto started = [&](const std::string& stream) {
    auto events = rt_->store->read_stream(stream, 0);
    return events && !of_kind(*events, "workflow_started").empty();
  };
  std::vector<std::string> asked;
  std::vector<events::Event> requests;
  for (int i = 0; i < 2; ++i) {
    asked.push_back(gates.make(10 + i));
    router.submit(AcceptedRequest{"asked", "a-" + std::to_string(i), {{"fifo", asked.back()}}, uuid::Uuid::new_v4()});
    // Each asked run is submitted and waited on until it asks for approval, before the gated runs
    // are submitted.
    auto events = wait_for("a-" + std::to_string(i), "approval_requested");
    requests.push_back(*of_kind(events, "approval_requested")[0]);
  }
  // Both wait for a person, their slots given back: two runs take the two slots, a third waits.
  std::vector<std::string> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(gates.make(i));
    router.submit(AcceptedRequest{"gated", "g-" + std::to_string(i), {{"fifo", held.back()}}, uuid::Uuid::new_v4()});
  }
  wait_for("g-0", "workflow_started");
  wait_for("g-1", "workflow_started");
  // The two waiting runs gave their slots back: g-0 and g-1 hold both slots, and g-2 is queued.
  EXPECT_EQ(router.queued(), 1u);

  for (const auto& e : requests) {
    const auto& r = *e.kind.get_if<events::ApprovalRequested>();
    // Approves each request on its own stream with its correlation id, on the "test:ops" channel.
    ASSERT_TRUE(rt_->bus->publish(approval::decision_event(true, r.approval_id, r.stream_id, "test:ops", e.correlation_id)));
  }
  // returning() counts answered runs waiting for a slot; this polls up to 20 s until it reaches 2.
  for (int i = 0; i < 2000 && router.returning() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(router.returning(), 2u);
  // Answered, neither goes on while both slots are held, and the queued request stays queued.
  for (const auto& fifo : asked) EXPECT_FALSE(release_reader(fifo));
  EXPECT_FALSE(started("g-2"));

  // Each slot that frees goes to a run back from its wait, in turn; the queued request comes after both.
  gates.open(held[0]);
  std::vector<bool> released(2, false);
  for (int round = 0; round < 2; ++round) {
    int next = -1;
    for (int i = 0; i < 2000 && next < 0; ++i) {
      for (int a = 0; a < 2 && next < 0; ++a) {
        if (!released[a] && release_reader(asked[a])) next = a;
      }
      if (next < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(next, 0) << "no answered run went on";
    released[next] = true;
    // Until both answered runs are done, the queued g-2 must not have started.
    EXPECT_FALSE(started("g-2"));
    wait_for("a-" + std::to_string(next), "pipeline_completed");
  }
  wait_for("g-2", "workflow_started");
  gates.open(held[1]);
  gates.open(held[2]);
  for (const char* stream : {"a-0", "a-1", "g-0", "g-1", "g-2"}) {
    auto done = of_kind(wait_for(stream, "pipeline_completed"), "pipeline_completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0]->kind.get_if<events::PipelineCompleted>()->success) << stream;
  }
  EXPECT_EQ(router.drain(std::chrono::seconds(10)), 0u);
}

TEST_F(RouterTest, ARunGivesItsSlotBackOnlyWhileNoneOfItsStepsWorks) {
  auto builder = dir_.builder();
  builder.approval_channel = "ops";
  auto built = std::move(builder).build({});
  ASSERT_TRUE(built) << built.error();
  rt_ = std::move(*built);
  EventRouter router(rt_);
  // A limit of 1 makes the pair run's slot the only one.
  router.with_console([](std::string_view) {}).with_max_concurrent_runs(1);
  Gates gates(dir_.root());
  const std::string a = gates.make(0), b = gates.make(1), g = gates.make(2);
  router.submit(AcceptedRequest{"pair", "p", {{"a", a}, {"b", b}}, uuid::Uuid::new_v4()});
  // The approval request is copied out of the list within one expression, so it outlives the
  // vector wait_for returns.
  const events::Event asked = *of_kind(wait_for("p", "approval_requested"), "approval_requested")[0];
  router.submit(AcceptedRequest{"gated", "g", {{"fifo", g}}, uuid::Uuid::new_v4()});
  // One step of the run waits for a person, the other works: the run keeps its slot.
  EXPECT_EQ(router.queued(), 1u);
  // Ending step `b` leaves the pair run only waiting, so its slot passes to `g`.
  gates.open(b);
  // Now all of it waits: the slot goes to the queued request.
  wait_for("g", "workflow_started");
  const auto& r = *asked.kind.get_if<events::ApprovalRequested>();
  ASSERT_TRUE(rt_->bus->publish(approval::decision_event(true, r.approval_id, r.stream_id, "test:ops", asked.correlation_id)));
  for (int i = 0; i < 2000 && router.returning() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(router.returning(), 1u);
  // The approved run has not reached step `a`'s `cat`, since `g` holds the one slot.
  EXPECT_FALSE(release_reader(a));  // answered, it waits for the slot the other run holds
  gates.open(g);
  wait_for("g", "pipeline_completed");
  gates.open(a);
  auto done = of_kind(wait_for("p", "pipeline_completed"), "pipeline_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0]->kind.get_if<events::PipelineCompleted>()->success);
  EXPECT_EQ(router.drain(std::chrono::seconds(10)), 0u);
}

TEST_F(RouterTest, ARunThatCannotGetAThreadFailsWithItsOwnErrorSaidOncePerStreak) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  std::atomic<bool> refuse{true};
  EventRouter router(rt_);
  router
      .with_console([&](std::string_view l) {
        std::lock_guard g(lines_mutex);
        lines.emplace_back(l);
      })
      .with_thread_start([&](std::move_only_function<void()> body) -> std::expected<task::Task, std::string> {
        if (refuse) return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
        return task::Task::spawn_small(std::move(body), "serve-run");
      });
  auto submit = [&](const std::string& stream) {
    router.submit(AcceptedRequest{"triage", stream, {{"topic", stream}}, uuid::Uuid::new_v4()});
  };
  submit("t-0");
  submit("t-1");
  refuse = false;
  submit("t-2");
  // Waiting for t-2 to finish makes sure its thread started before `refuse` is set again.
  wait_for("t-2", "pipeline_completed");
  refuse = true;
  submit("t-3");
  const std::string error = "failed to start the run: Resource temporarily unavailable (os error 11)";
  for (const char* stream : {"t-0", "t-1", "t-3"}) {
    auto events = wait_for(stream, "pipeline_completed");
    // The failed runs never start a workflow; each gets a completion whose error wraps the hook's
    // own message.
    EXPECT_TRUE(of_kind(events, "workflow_started").empty()) << stream;
    const auto& c = *of_kind(events, "pipeline_completed")[0]->kind.get_if<events::PipelineCompleted>();
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.error, error) << stream;
  }
  std::lock_guard g(lines_mutex);
  const std::string streak =
      "  -> no thread can be started for a run (Resource temporarily unavailable (os error 11)): runs fail until one "
      "can\n";
  // Expects two streak lines, one for t-0 and t-1 and another for t-3, since t-2's success ended
  // the first streak. It also expects three per-run error lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), streak), 2) << lines.size();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.ends_with("): " + error + "\n"); }),
            3);
}

TEST_F(RouterTest, DrainClosesQueuedRequestsWithoutStartingThem) {
  EventRouter router(rt_);
  // A limit of 1 keeps d-1 and d-2 queued behind d-0, which blocks on its FIFO.
  router.with_console([](std::string_view) {}).with_max_concurrent_runs(1);
  Gates gates(dir_.root());
  const std::string fifo = gates.make(0);
  router.submit(AcceptedRequest{"gated", "d-0", {{"fifo", fifo}}, uuid::Uuid::new_v4()});
  router.submit(AcceptedRequest{"triage", "d-1", {{"topic", "a"}}, uuid::Uuid::new_v4()});
  router.submit(AcceptedRequest{"triage", "d-2", {{"topic", "b"}}, uuid::Uuid::new_v4()});
  wait_for("d-0", "workflow_started");
  EXPECT_EQ(router.queued(), 2u);
  // The running one cannot end: it outlasts the drain and is closed by the router.
  EXPECT_EQ(router.drain(std::chrono::milliseconds(200)), 1u);
  // A request that comes after the drain is not started either.
  router.submit(AcceptedRequest{"triage", "d-3", {{"topic", "c"}}, uuid::Uuid::new_v4()});
  for (const char* stream : {"d-0", "d-1", "d-2", "d-3"}) {
    // Streams are read without waiting, so their completions are expected in the log by the time
    // drain and submit have returned.
    auto events = rt_->store->read_stream(stream, 0);
    ASSERT_TRUE(events);
    auto done = of_kind(*events, "pipeline_completed");
    ASSERT_EQ(done.size(), 1u) << stream;
    EXPECT_EQ(done[0]->kind.get_if<events::PipelineCompleted>()->error, "interrupted") << stream;
    if (std::string_view(stream) != "d-0") {
      // Only d-0 ever started; the other three were closed before starting.
      EXPECT_TRUE(of_kind(*events, "workflow_started").empty()) << stream;
    }
  }
  // Lets d-0 finish, then checks that its late end adds no second pipeline_completed.
  gates.open(fifo);
  wait_for("d-0", "workflow_completed");
  auto after = rt_->store->read_stream("d-0", 0);
  ASSERT_TRUE(after);
  EXPECT_EQ(of_kind(*after, "pipeline_completed").size(), 1u);
}

}  // namespace
}  // namespace kelo::router
