/*
 * Checks that an approval keeps the first decision recorded for it. decide_once appends a decision
 * only when none exists yet for that approval id. Otherwise it reports the earlier decision, which
 * already_decided_text turns into the words the late decider is shown. The second test runs
 * await_approval over a FakeStore whose during_append hook slips another process's grant into the
 * log when the request is stored. The zero-second wait must then take that grant from the log
 * instead of appending its own time-out denial.
 */
#include "approval/await_approval.hpp"
#include "approval/channel.hpp"
#include "approval/decision.hpp"
#include "events_bus/fake_store.hpp"
#include "fixture.hpp"

namespace kelo::approval {
namespace {

using namespace std::chrono_literals;
using DecisionTest = testing::BusFixture;

// Builds a decision on run-1 from terminal:ops. A reason is only ever passed together with granted
// false, because for a grant get_if<ApprovalDenied> has no denial to point at.
events::Event decision(bool granted, const std::string& id, std::optional<std::string> reason = std::nullopt) {
  events::Event e = decision_event(granted, id, "run-1", "terminal:ops", std::nullopt);
  if (reason) e.kind.get_if<events::ApprovalDenied>()->reason = std::move(reason);
  return e;
}

TEST_F(DecisionTest, AnApprovalKeepsItsFirstDecision) {
  const std::string a = request("ops");
  const std::string b = request("ops");
  using Kind = DecisionOutcome::Kind;
  struct Row {
    events::Event decision;
    Kind kind;
    std::string told;  // what whoever gave it is told, when it came too late
  };
  // Rows run in order and share the log. a's first denial with reason interrupted stands, so a
  // later grant and a later timeout denial are both told of it. b's grant likewise beats its later
  // denial.
  Row rows[] = {
      {decision(false, a, "interrupted"), Kind::Appended, ""},
      {decision(true, a), Kind::AlreadyDecided, "already decided: denied (interrupted)"},
      {decision(false, a, "timeout"), Kind::AlreadyDecided, "already decided: denied (interrupted)"},
      {decision(true, b), Kind::Appended, ""},
      {decision(false, b), Kind::AlreadyDecided, "already decided: granted"},
  };
  for (Row& row : rows) {
    // row.decision is moved from here, so rows are not reused after this loop.
    const DecisionOutcome outcome = decide_once(*bus_, std::move(row.decision));
    EXPECT_EQ(outcome.kind, row.kind) << row.told;
    if (row.kind == Kind::AlreadyDecided) {
      EXPECT_EQ(already_decided_text(outcome.earlier), row.told);
    }
  }
  // Asks for three decisions within 100 ms so that a stray third append would show. Only the two
  // Appended rows may be in the log, a before b.
  const auto decided = wait_decisions(3, 100ms);
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(testing::decision_of(decided[0]).approval_id, a);
  EXPECT_EQ(testing::decision_of(decided[1]).approval_id, b);
}

TEST(AwaitApproval, AnAnswerInTheLogBeforeTheTimeOutIsTheRequestsOwn) {
  // Another process's answer is in the log already when the wait's time is up, though this bus never
  // delivered it: it is the outcome, and no time-out denial follows it.
  for (const bool other_answer : {true, false}) {
    auto store = std::make_shared<kelo::testing::FakeStore>();
    // Runs inside the store's append. On the request it adds a grant with sequence 1000 straight
    // into the store, so the bus never publishes it.
    store->during_append = [&, raw = store.get()](const events::Event& e) {
      const auto* r = e.kind.get_if<events::ApprovalRequested>();
      if (r == nullptr || !other_answer) return;
      events::Event grant = decision_event(true, r->approval_id, r->stream_id, "terminal:elsewhere", e.correlation_id);
      grant.sequence = 1000;
      raw->add_event(std::move(grant));
    };
    auto bus = std::make_shared<events::EventBus>(store);
    // A zero-second time-out ends the wait at once, so a grant can only be found by reading the
    // log.
    const bool granted = await_approval(*bus, "run-1", uuid::Uuid::new_v4(), "ops", "d", std::nullopt,
                                        ApprovalTimeout::seconds(0));
    EXPECT_EQ(granted, other_answer);
    auto rows = store->read_stream("run-1", 0);
    ASSERT_TRUE(rows);
    std::size_t denials = 0;
    for (const auto& e : *rows) denials += e.kind.get_if<events::ApprovalDenied>() != nullptr;
    // Without the other answer exactly one time-out denial is stored; with it, none.
    EXPECT_EQ(denials, other_answer ? 0u : 1u);
  }
}

}  // namespace
}  // namespace kelo::approval
