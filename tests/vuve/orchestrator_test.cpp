/*
 * Tests the orchestrator gate. It logs each intention and its verdict to the event bus, and for
 * verdicts that need approval it publishes a request to a named channel and waits for a grant or
 * denial that matches. The fixture wraps a real SQLite store in one whose appends can be made to
 * fail, so tests can read every logged event and also take the path where nothing can be logged. A
 * Responder task watches the bus for requests to its channel and answers them through decide().
 * Tests cover verdicts with and without a channel, mismatched decisions, timeout and cancellation,
 * concurrent waits, the text shown to the approver, and whether an approved shell call runs inside
 * the session's walls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "events/bus/bus.hpp"
#include "events/store/sqlite_store.hpp"
#include "events_store/forwarding_store.hpp"
#include "platform/task/task.hpp"
#include "vuve/orchestrator.hpp"

namespace kelo::vuve {
namespace {

namespace fs = std::filesystem;
using events::Intention;
using OKind = EvaluationOutcome::Kind;
using namespace std::chrono_literals;

// A real store whose appends can be made to fail, for the paths where the log refuses an event.
class RefusingStore final : public events::testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Atomic so the flag can be set from the test thread while appends may happen on others.
  std::atomic<bool> refuse{false};
  events::StoreResult<std::uint64_t> append(events::Event& e) override {
    // The refusal comes back as an error value, so the caller sees a failed append and no event
    // reaches the database.
    if (refuse) return std::unexpected(events::StoreError::connection("disk full"));
    return ForwardingStore::append(e);
  }
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the directory after both the pid and the test keeps tests from sharing a database,
    // and removing it first clears anything left by an earlier run with the same name.
    dir_ = fs::temp_directory_path() / ("kelo-gate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = events::SqliteEventStore::open(dir_ / "events.db");
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = std::make_shared<events::SqliteEventStore>(std::move(*store));
    // The bus writes through refusing_, while log() reads store_ directly, so a refused append
    // leaves nothing in what the tests read.
    refusing_ = std::make_shared<RefusingStore>(store_);
    bus_ = std::make_shared<events::EventBus>(refusing_);
    auto rules = std::make_shared<OrchestratorRules>();
    // As the rows below show, "ls -la" passes without asking and "curl x" is denied by the second
    // list.
    rules->shell_policy = std::make_shared<policy::ShellPolicy>(policy::PolicyConfig{true, {"ls*"}, {"curl *"}, {}});
    // Only out/ is writable without approval, and any .env is denied.
    rules->file_write = CompiledFileWriteContract::compile(FileWriteContract{{"./out"}, {"*.env"}}, dir_.string());
    gate_ = std::make_unique<Orchestrator>(rules, bus_);
  }
  void TearDown() override {
    gate_.reset();
    bus_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Defaults: no forced reason, no channel, a five-second approval wait, and the fixture's
  // correlation id unless one is passed.
  EvaluationOutcome eval(const Intention& i, std::optional<std::string> forced = std::nullopt,
                         std::optional<std::string> channel = std::nullopt,
                         approval::ApprovalTimeout timeout = approval::ApprovalTimeout::seconds(5),
                         const uuid::Uuid* corr = nullptr) {
    return gate_->evaluate(i, "run-1", corr ? *corr : corr_, std::move(forced), std::move(channel), timeout);
  }

  std::vector<events::Event> log() {
    // Reads from sequence 0 with a cap far above what any test writes. A failed read fails the
    // test and yields an empty log.
    auto all = store_->read_all(0, 100000);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<events::Event>{};
  }
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const auto& e : log()) out.emplace_back(e.kind.kind_tag());
    return out;
  }

  fs::path dir_;
  std::shared_ptr<events::SqliteEventStore> store_;
  std::shared_ptr<RefusingStore> refusing_;
  events::EventBusPtr bus_;
  std::unique_ptr<Orchestrator> gate_;
  uuid::Uuid corr_ = uuid::Uuid::new_v4();
};

// A stand-in channel: answers requests addressed to `name` through `answer`.
class Responder {
 public:
  using Answer = std::function<void(events::EventBus&, const events::Event& request, const events::ApprovalRequested&)>;
  // sub_ is created in the initializer, before the task starts, so a request published just after
  // construction is still seen.
  Responder(events::EventBusPtr bus, std::string name, Answer answer) : bus_(std::move(bus)), sub_(bus_->subscribe()) {
    task_ = *task::Task::spawn([this, name = std::move(name), answer = std::move(answer)] {
      // The loop ends when recv yields nothing; the destructor cancels stop_ and then joins,
      // relying on that.
      while (auto e = sub_.recv(stop_)) {
        // Every other event is skipped, including requests for other channels and the decisions
        // this responder publishes itself.
        if (const auto* req = (*e)->kind.get_if<events::ApprovalRequested>(); req && req->channel == name) {
          answer(*bus_, **e, *req);
        }
      }
    });
  }
  ~Responder() {
    stop_.cancel();
    (void)task_.join();
  }

 private:
  events::EventBusPtr bus_;
  events::Subscription sub_;
  task::CancelToken stop_;
  task::Task task_;
};

// Publishes a grant or denial from the "approval_channel" source. Setting with_correlation to
// false leaves off the request's correlation id, which tests a decision that names the right
// approval but carries no correlation.
void decide(events::EventBus& bus, const events::Event& request, const std::string& approval_id, bool grant,
            bool with_correlation = true) {
  events::ApprovalDecision d{approval_id, "run-1", "test:me", std::nullopt};
  events::EventKind kind = grant ? events::EventKind(events::ApprovalGranted{d}) : events::EventKind(events::ApprovalDenied{d});
  auto e = events::Event::create("run-1", std::move(kind), "approval_channel");
  if (with_correlation && request.correlation_id) e.correlation_id = request.correlation_id;
  ASSERT_TRUE(bus.publish(std::move(e)));
}

// Each allowed intention must yield exactly two events, emitted and then evaluated, both in run-1,
// both from the orchestrator, with the caller's correlation id and no causation id.
TEST_F(GateTest, AllowedKindsLogTwoEvents) {
  const std::vector<Intention> allowed = {
      {Intention::ReadFile{"/etc/passwd"}}, {Intention::WriteMemory{"k", "v"}}, {Intention::WebSearch{"q"}},
      {Intention::WebScrape{"http://x"}},   {Intention::CallCustomTool{"t", "{}"}},
      {Intention::ExecuteShellCommand{"ls -la", std::nullopt}}, {Intention::WriteFile{"out/a.md", "x"}}};
  for (const auto& i : allowed) EXPECT_EQ(eval(i).kind, OKind::Allowed) << i.tag();
  const auto events = log();
  // No approval was asked for, so the events pair up as indexes 2n and 2n+1.
  ASSERT_EQ(events.size(), allowed.size() * 2);
  for (size_t n = 0; n < allowed.size(); ++n) {
    const auto* emitted = events[2 * n].kind.get_if<events::IntentionEmitted>();
    const auto* evaluated = events[2 * n + 1].kind.get_if<events::IntentionEvaluated>();
    ASSERT_TRUE(emitted && evaluated);
    EXPECT_EQ(emitted->intention_tag, allowed[n].tag());
    EXPECT_EQ(emitted->intention_data, allowed[n].to_json());
    EXPECT_EQ(evaluated->verdict, "approved");
    for (const auto* e : {&events[2 * n], &events[2 * n + 1]}) {
      EXPECT_EQ(e->stream_id, "run-1");
      EXPECT_EQ(e->source, "orchestrator");
      EXPECT_EQ(e->correlation_id, corr_);
      EXPECT_FALSE(e->causation_id);
    }
  }
}

TEST_F(GateTest, VerdictsWithoutChannel) {
  // 5 + 145 = 150 bytes, so the verdict shows only the first 100.
  const std::string long_cmd = "echo " + std::string(145, 'a');
  // 98 ASCII bytes, then a 3-byte character across byte 100: the cut falls before it.
  const std::string multibyte = "echo " + std::string(93, 'b') + "\xE2\x82\xAC" + "tail";
  struct Row {
    Intention intention;
    std::optional<std::string> forced;
    std::string verdict;
    EvaluationOutcome outcome;
  };
  const std::vector<Row> rows = {
      {{Intention::ReadFile{"a"}}, "tool 'r' is marked requires_approval: true",
       "requires_approval: tool 'r' is marked requires_approval: true", {OKind::NoApprovalChannel, {}}},
      {{Intention::WriteFile{"x.env", "s"}}, "forced", "denied: File write denied by pattern: x.env",
       {OKind::Denied, "File write denied by pattern: x.env"}},
      {{Intention::WriteFile{"notes/a.md", "s"}}, "forced",
       "requires_approval: File write outside allowed directories: notes/a.md", {OKind::NoApprovalChannel, {}}},
      {{Intention::SpawnSubAgent{"a", "t"}}, std::nullopt, "requires_approval: Sub-agent spawn requires approval",
       {OKind::NoApprovalChannel, {}}},
      {{Intention::ExecuteShellCommand{long_cmd, 5}}, std::nullopt,
       "requires_approval: Shell command requires approval: " + long_cmd.substr(0, 100), {OKind::NoApprovalChannel, {}}},
      {{Intention::ExecuteShellCommand{multibyte, std::nullopt}}, std::nullopt,
       "requires_approval: Shell command requires approval: " + multibyte.substr(0, 98), {OKind::NoApprovalChannel, {}}},
      {{Intention::ExecuteShellCommand{"curl x", std::nullopt}}, std::nullopt,
       "denied: Command matches deny rule: curl *", {OKind::Denied, "Command matches deny rule: curl *"}},
      {{Intention::ExecuteShellCommand{"ls; rm -rf /", std::nullopt}}, std::nullopt,
       "denied: Blocked: Recursive deletion of root filesystem",
       {OKind::Denied, "Blocked: Recursive deletion of root filesystem"}},
  };
  // before marks where this row's events begin, so the indexes below are relative to it.
  for (const auto& row : rows) {
    const size_t before = log().size();
    EXPECT_EQ(eval(row.intention, row.forced), row.outcome) << row.verdict;
    const auto events = log();
    const auto* evaluated = events.at(before + 1).kind.get_if<events::IntentionEvaluated>();
    ASSERT_TRUE(evaluated);
    EXPECT_EQ(evaluated->verdict, row.verdict);
    if (row.outcome.kind == OKind::Denied) {
      // A denial asks no one: only the emitted and evaluated events exist.
      EXPECT_EQ(events.size(), before + 2);
      continue;
    }
    ASSERT_EQ(events.size(), before + 4) << row.verdict;
    const auto* req = events[before + 2].kind.get_if<events::ApprovalRequested>();
    const auto* den = events[before + 3].kind.get_if<events::ApprovalDenied>();
    ASSERT_TRUE(req && den);
    EXPECT_EQ(req->channel, "<none>");
    // The request's description is the verdict without its "requires_approval: " prefix.
    EXPECT_EQ(req->description, row.verdict.substr(std::string("requires_approval: ").size()));
    EXPECT_FALSE(req->explanation);
    EXPECT_EQ(req->stream_id, "run-1");
    EXPECT_EQ(den->approval_id, req->approval_id);
    // 36 characters, the textual UUID form.
    EXPECT_EQ(req->approval_id.size(), 36u);
    EXPECT_EQ(den->decided_by, "orchestrator");
    EXPECT_EQ(den->reason, "no_approval_channel");
    EXPECT_EQ(events[before + 3].correlation_id, corr_);
  }
}

// Runs once granting and once denying. The first two decisions carry the opposite answer, but one
// names another id and the other has no correlation. The outcome must follow only the third, so a
// decision counts only when both the approval id and the correlation id match.
TEST_F(GateTest, ChannelAnswersOnlyWithItsOwnApprovalId) {
  for (const bool grant : {true, false}) {
    Responder responder(bus_, "ops", [&](events::EventBus& bus, const events::Event& e, const events::ApprovalRequested& r) {
      decide(bus, e, "another-id", !grant);            // a decision for another request
      decide(bus, e, r.approval_id, !grant, false);    // the right id, but without the correlation id
      decide(bus, e, r.approval_id, grant);
    });
    const size_t before = log().size();
    const auto outcome = eval({Intention::SpawnSubAgent{"a", "t"}}, std::nullopt, "ops");
    EXPECT_EQ(outcome.kind, grant ? OKind::Allowed : OKind::Rejected);
    // Leaves time for any late event from the gate to land, so the exact count below would catch
    // it.
    std::this_thread::sleep_for(50ms);
    // emitted, evaluated, request, three decisions by the channel; nothing from the gate after them.
    const auto events = log();
    ASSERT_EQ(events.size(), before + 6);
    EXPECT_EQ(events[before + 2].kind.get_if<events::ApprovalRequested>()->channel, "ops");
    for (size_t n = before + 3; n < events.size(); ++n) EXPECT_EQ(events[n].source, "approval_channel");
  }
}

TEST_F(GateTest, TimeoutAndCancellation) {
  const auto start = task::Clock::now();
  // Nothing listens on "nobody", so the 200 ms wait runs out and counts as rejected.
  EXPECT_EQ(eval({Intention::SpawnSubAgent{"a", "t"}}, std::nullopt, "nobody", approval::ApprovalTimeout::millis(200)).kind,
            OKind::Rejected);
  EXPECT_GE(task::Clock::now() - start, 200ms);
  auto events = log();
  // Emitted, evaluated, the request, and the gate's own timeout denial.
  ASSERT_EQ(events.size(), 4u);
  const auto* req = events[2].kind.get_if<events::ApprovalRequested>();
  const auto* den = events[3].kind.get_if<events::ApprovalDenied>();
  ASSERT_TRUE(req && den);
  EXPECT_EQ(den->approval_id, req->approval_id);
  EXPECT_EQ(den->decided_by, "orchestrator");
  EXPECT_EQ(den->reason, "timeout");
  EXPECT_EQ(events[3].source, "orchestrator");
  EXPECT_EQ(events[3].correlation_id, corr_);

  // A huge timeout saturates instead of overflowing; cancelling the wait publishes nothing more.
  task::CancelToken token;
  // Cancels the wait after 100 ms, since the maximal timeout would otherwise never end.
  auto canceller = *task::Task::spawn([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  EXPECT_EQ(gate_->evaluate({Intention::SpawnSubAgent{"a", "t"}}, "run-1", corr_, std::nullopt, "nobody",
                            approval::ApprovalTimeout{UINT64_MAX, 999999999}, token)
                .kind,
            OKind::Rejected);
  (void)canceller.join();
  // Three more events than the four above, so no denial is logged when the wait is cancelled.
  EXPECT_EQ(log().size(), 7u);  // emitted, evaluated, request
}

TEST_F(GateTest, RefusedLogNeverBlocksOrAllows) {
  // Nothing can be logged: no verdict is acted on, whatever it would have been. Nothing runs, no one
  // is asked (no wait for the timeout), and the reason says why.
  refusing_->refuse = true;
  const auto start = task::Clock::now();
  // Covers an allow, an approval with a channel, a deny and an approval without one. Each must end
  // as Denied with kVerdictNotRecorded.
  for (const auto& [intention, channel] : std::vector<std::pair<Intention, std::optional<std::string>>>{
           {{Intention::ReadFile{"a"}}, std::nullopt},
           {{Intention::SpawnSubAgent{"a", "t"}}, "ops"},
           {{Intention::WriteFile{".env", "x"}}, std::nullopt},
           {{Intention::SpawnSubAgent{"a", "t"}}, std::nullopt}}) {
    const auto outcome = eval(intention, std::nullopt, channel, approval::ApprovalTimeout::seconds(60));
    EXPECT_EQ(outcome.kind, OKind::Denied);
    EXPECT_EQ(outcome.reason, kVerdictNotRecorded);
  }
  // Far below the 60-second timeout, which shows the channel was never waited on.
  EXPECT_LT(task::Clock::now() - start, 30s);
  EXPECT_TRUE(log().empty());
}

TEST_F(GateTest, LongCommandIsShownWholeToTheApprover) {
  // 125 bytes plus a control sequence. With the "ls\n" prefix the command is longer than the 100
  // bytes a description holds.
  const std::string cmd = "echo " + std::string(120, 'x') + "\x1b[2K";
  std::optional<events::ApprovalRequested> seen;
  std::mutex m;
  Responder responder(bus_, "ops", [&](events::EventBus& bus, const events::Event& e, const events::ApprovalRequested& r) {
    {
      std::lock_guard lock(m);
      seen = r;
    }
    decide(bus, e, r.approval_id, true);
  });
  // The description holds only the first 100 bytes of the command. The explanation holds all of it
  // after "Full command: ", with the newline and control bytes as they were.
  EXPECT_EQ(eval({Intention::ExecuteShellCommand{"ls\n" + cmd, std::nullopt}}, std::nullopt, "ops").kind, OKind::Allowed);
  std::lock_guard lock(m);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->description.size(), std::string("Shell command requires approval: ").size() + 100);
  EXPECT_EQ(seen->explanation, "Full command: ls\n" + cmd);
  // A short command is already whole in the description: no explanation.
  seen.reset();
  // The responder records on its own thread under m, so m is released while evaluating and taken
  // back before reading seen. The guard above still unlocks it at the end of scope.
  m.unlock();
  EXPECT_EQ(eval({Intention::ExecuteShellCommand{"echo hi", std::nullopt}}, std::nullopt, "ops").kind, OKind::Allowed);
  m.lock();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->description, "Shell command requires approval: echo hi");
  EXPECT_FALSE(seen->explanation);
}

TEST_F(GateTest, ConcurrentWaitsEndOnTheirOwnDecision) {
  // The channel grants "first" only after "second" was requested, and denies "second" first.
  std::mutex m;
  // Requests are gathered until both waits are pending.
  std::vector<std::pair<events::Event, events::ApprovalRequested>> pending;
  Responder responder(bus_, "ops", [&](events::EventBus& bus, const events::Event& e, const events::ApprovalRequested& r) {
    std::lock_guard lock(m);
    pending.emplace_back(e, r);
    // Denies "second" and then grants "first", so each wait must end on its own approval id and
    // not on whichever decision arrives first.
    if (pending.size() == 2) {
      decide(bus, pending[1].first, pending[1].second.approval_id, false);
      decide(bus, pending[0].first, pending[0].second.approval_id, true);
    }
  });
  EvaluationOutcome first, second;
  auto t1 = *task::Task::spawn([&] { first = eval({Intention::SpawnSubAgent{"first", "t"}}, std::nullopt, "ops"); });
  // The pause makes "first" the first request recorded, so it sits at pending[0].
  std::this_thread::sleep_for(100ms);
  auto t2 = *task::Task::spawn([&] { second = eval({Intention::SpawnSubAgent{"second", "t"}}, std::nullopt, "ops"); });
  (void)t1.join();
  (void)t2.join();
  EXPECT_EQ(first.kind, OKind::Allowed);
  EXPECT_EQ(second.kind, OKind::Rejected);
}

// Inside the session's walls a read of what they read as empty does not ask. A call that, approved,
// runs outside them (it asked for what they refuse, or for what the gate could not place) is judged
// as without them, and the one who is told hears of every secret it reads there; the question says
// where it runs. One asked for by the policy's lists alone, or where no walls stand, runs inside.
TEST_F(GateTest, WhereAnApprovedCallRuns) {
  // Real files, so the walls can identify .env by device and inode, and the governance file
  // exists.
  std::ofstream(dir_ / ".env") << "K=1\n";
  std::ofstream(dir_ / "project.yml") << "name: p\n";
  fs::create_directories(dir_ / "work");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / ".env").c_str(), &st), 0);
  policy::SessionState walled;
  // The walled session knows .env by its canonical path, device and inode.
  walled.walls = std::vector<policy::WalledFile>{
      {fs::canonical(dir_ / ".env").string(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
  auto rules = std::make_shared<OrchestratorRules>();
  // Every command matches the first list and touch matches the second. python3 matches the third,
  // which the rows show asking with a `policy.require_approval` cause. The only allowed write
  // directory is output.
  rules->shell_policy =
      std::make_shared<policy::ShellPolicy>(policy::PolicyConfig{true, {"*"}, {"touch *"}, {"python3 *"}});
  rules->file_write = CompiledFileWriteContract::compile(FileWriteContract{{"output"}, {}}, dir_.string());
  // Start of the cause when a command reads the project's secrets.
  const std::string secrets = "Reading the project's secrets requires approval: ";
  // Cause when what a command runs or writes cannot be known before it runs.
  const std::string any = "what it runs or where it writes is known only when it runs";
  struct Row {
    std::string command;
    bool walls;
    IntentionVerdict::Kind kind;
    std::string cause;  // for the one who is told
    bool outside;       // approved, it runs outside the walls
  };
  using VK = IntentionVerdict::Kind;
  // An empty cause means that row does not check the cause. Indirect reads through a variable or
  // through git, upward steps and writes to governance leave the walls once approved. Reads the
  // walls cover, such as cat $(ls -a), do not ask.
  const Row rows[] = {
      {"cat .env", true, VK::Allowed, "", false},
      {"cat .env", false, VK::RequiresApproval, secrets + ".env", false},
      {"grep -r K .", true, VK::Allowed, "", false},
      {"cat .env; echo x >> project.yml", true, VK::RequiresApproval, secrets + ".env", true},
      {"echo x >> project.yml", true, VK::RequiresApproval,
       "File write to the project's governance requires approval: project.yml", true},
      {"echo x >> project.yml", false, VK::RequiresApproval,
       "File write to the project's governance requires approval: project.yml", false},
      {"echo x >> notes.txt", true, VK::RequiresApproval, "File write outside allowed directories: notes.txt", true},
      {"cd work && echo q >> ../agents/q.txt", true, VK::RequiresApproval, any, true},
      {"F=.env; cat \"$F\"", true, VK::RequiresApproval, secrets + "$F (may be any file of the project)", true},
      {"cat $(ls -a)", true, VK::Allowed, "", false},
      {"cd work && cat ../.env", true, VK::RequiresApproval, secrets + "../.env", true},
      {"git show HEAD:.env", true, VK::RequiresApproval, secrets + ".env (as git holds it)", true},
      // The lists alone, whatever the command does once it runs: the walls hold it.
      {"python3 -c \"open('project.yml', 'a')\"", true, VK::RequiresApproval,
       "`policy.require_approval` lists it: python3 *", false},
      // Asked for what the command defines or prints, which the walls do not change.
      {"ps e", true, VK::RequiresApproval, "`ps e` prints the environment's values, which hold the project's secrets",
       false},
      {"export BASH_ENV=output/x.sh", true, VK::RequiresApproval, "", false},
      // A file that asks outranks what it defines.
      {"echo x >> tools/t.yml; export BASH_ENV=output/x.sh", true, VK::RequiresApproval, "", true},
  };
  for (const Row& row : rows) {
    // Rows without walls get an empty session state.
    const policy::SessionState session = row.walls ? walled : policy::SessionState{};
    // This gate resolves any stream to dir_ and returns the row's session, so evaluate below
    // judges the same way judge_in did.
    const Orchestrator gate(rules, bus_, [&](std::string_view) { return std::optional<std::string>(dir_.string()); },
                            [&](std::string_view, std::optional<std::uint64_t>) { return session; });
    std::string cause;
    bool guarded = false;
    // judge_in fills in the cause given to the approver, and guarded, which says whether the call
    // runs outside the walls once approved.
    const auto v = gate.judge_in({Intention::ExecuteShellCommand{row.command, std::nullopt}}, std::nullopt,
                                 dir_.string(), session, &cause, &guarded);
    EXPECT_EQ(v.kind, row.kind) << row.command << ": " << v.text();
    // An allowed row asks no one, so there is nothing further to check.
    if (row.kind == VK::Allowed) continue;
    if (!row.cause.empty()) {
      EXPECT_EQ(cause, row.cause) << row.command;
    }
    EXPECT_EQ(guarded, row.outside) << row.command;
    std::optional<events::ApprovalRequested> asked;
    // Grants every request, so evaluate returns Allowed and its outside_walls flag can be compared
    // with the row.
    Responder responder(bus_, "ops", [&](events::EventBus& bus, const events::Event& e, const events::ApprovalRequested& r) {
      asked = r;
      decide(bus, e, r.approval_id, true);
    });
    const auto outcome = gate.evaluate({Intention::ExecuteShellCommand{row.command, std::nullopt}}, "run-1", corr_,
                                       std::nullopt, "ops", approval::ApprovalTimeout::seconds(5));
    EXPECT_EQ(outcome.kind, OKind::Allowed) << row.command;
    EXPECT_EQ(outcome.outside_walls, row.outside) << row.command;
    // The question says it exactly when the call leaves the walls.
    ASSERT_TRUE(asked) << row.command;
    const std::string said = asked->explanation.value_or("");
    EXPECT_EQ(said.starts_with(kOutsideWallsText), row.outside) << row.command << ": " << said;
  }
}

}  // namespace
}  // namespace kelo::vuve
