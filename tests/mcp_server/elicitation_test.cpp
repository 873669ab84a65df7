// The elicitation approval channel on a real bus and store: what it asks the client, and the
// decisions it publishes for each kind of answer.
#include <gtest/gtest.h>

#include "mcp/server/elicitation.hpp"
#include "mcp_server_fixture.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace kelo::mcp_server {
namespace {

using testing::Project;

// Runs one elicitation channel over a ClientLink whose outgoing requests the test reads from
// `queue`. The decision subscription is opened before the channel starts, so no decision can be
// missed.
class Elicitation : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = project.runtime();
    link = std::make_shared<ClientLink>(queue);
    decisions = std::make_unique<events::Subscription>(rt->bus->subscribe());
    // The channel object is local to SetUp; the handle returned by start() is what keeps it
    // running until TearDown.
    ElicitationChannel channel(kElicitationChannelName, link);
    auto started = channel.start(rt->bus);
    ASSERT_TRUE(started);
    handle = std::move(*started);
  }
  // OpenQuestionsEndWhenTheLinkGoesOrTheChannelStops shuts the channel down itself and then resets
  // `handle` to an empty value, which is what reaches this call in that test.
  void TearDown() override { approval::shutdown_approval_channels(std::move(handle)); }

  // Publishes an ApprovalRequested addressed to `channel`.
  uuid::Uuid ask(const std::string& id, const std::string& channel = kElicitationChannelName,
                 std::optional<std::string> explanation = std::nullopt) {
    // A fresh correlation id for each question, which the decision must echo back.
    const uuid::Uuid correlation = uuid::Uuid::new_v4();
    // Stream "run-1" and this action text are what the decision and message checks below expect.
    auto e = events::Event::create("run-1", events::ApprovalRequested{id, "run-1", "run `rm -rf build`",
                                                                      std::move(explanation), channel},
                                   "orchestrator")
                 .with_correlation(correlation);
    EXPECT_TRUE(rt->bus->publish(std::move(e)));
    return correlation;
  }
  // The next request the channel sent to the client.
  OutboundRequest next_request() {
    // Waits up to 10 s. On timeout or a message of another kind, a default request is returned
    // after the failure is recorded, so callers can go on.
    auto m = queue.recv_for(std::chrono::seconds(10));
    EXPECT_TRUE(m);
    if (!m) return {};
    auto* r = std::get_if<OutboundRequest>(&*m);
    EXPECT_NE(r, nullptr);
    return r ? *r : OutboundRequest{};
  }
  // The next decision event on the bus.
  events::Event next_decision() {
    // Skips up to 100 unrelated events on the same bus, such as the ApprovalRequested itself,
    // waiting up to 10 s for each.
    for (int i = 0; i < 100; ++i) {
      auto e = decisions->recv_for(std::chrono::seconds(10));
      if (!e) break;
      if ((*e)->kind.get_if<events::ApprovalGranted>() || (*e)->kind.get_if<events::ApprovalDenied>()) return **e;
    }
    ADD_FAILURE() << "no decision";
    return events::Event::create("", events::ApprovalDenied{}, "");
  }
  // Gives nullopt both for granted events and for denials that carry no reason.
  static std::optional<std::string> reason(const events::Event& e) {
    const auto* d = e.kind.get_if<events::ApprovalDenied>();
    return d ? d->reason : std::nullopt;
  }

  Project project;
  assembly::SharedRuntime rt;
  OutgoingQueue queue;
  std::shared_ptr<ClientLink> link;
  std::unique_ptr<events::Subscription> decisions;
  approval::ApprovalChannelHandle handle;
};

TEST_F(Elicitation, ParamsOnTheWire) {
  // The schema asks for one required string "decision" limited to approve or deny.
  EXPECT_EQ(json::to_compact(elicitation_params("do it", std::nullopt)),
            R"({"message":"do it","requestedSchema":{"properties":{"decision":{"description":"Approve or deny the requested action","enum":["approve","deny"],"type":"string"}},"required":["decision"],"type":"object"}})");
  // An explanation is added after a blank line as "Reason: …".
  EXPECT_EQ(*elicitation_params("do it", "risky").find("message"), json::Value("do it\n\nReason: risky"));
}

TEST_F(Elicitation, ClientWithoutTheCapabilityIsNotAsked) {
  // The link was never told that the client supports elicitation, so the channel denies at once
  // without sending anything.
  const auto correlation = ask("a1");
  auto d = next_decision();
  ASSERT_TRUE(d.kind.get_if<events::ApprovalDenied>());
  EXPECT_EQ(reason(d), "client_no_elicitation");
  EXPECT_EQ(d.kind.get_if<events::ApprovalDenied>()->decided_by, "mcp_elicitation:mcp_elicitation");
  // The denial keeps the request's correlation id and stream, so it can be matched to the
  // question.
  EXPECT_EQ(d.correlation_id, correlation);
  EXPECT_EQ(d.stream_id, "run-1");
  EXPECT_EQ(d.source, "approval_channel");
  EXPECT_FALSE(queue.try_recv().has_value());  // nothing was sent
}

TEST_F(Elicitation, AnswersAndTheirDecisions) {
  // From here on the client counts as able to answer elicitation requests.
  link->set_client_elicitation(true);
  struct Case {
    std::string answer;  // the client's result, or "!text" for a failure
    bool granted;
    std::optional<std::string> reason;
  };
  // Only action "accept" with decision exactly "approve" grants. Deny, decline, cancel (even with
  // approve content), missing content, other letter case and a non-object answer all deny without
  // a reason. A transport failure denies with reason "elicitation_failed: " followed by its text.
  const Case cases[] = {
      {R"({"action":"accept","content":{"decision":"approve"}})", true, std::nullopt},
      {R"({"action":"accept","content":{"decision":"deny"}})", false, std::nullopt},
      {R"({"action":"decline"})", false, std::nullopt},
      {R"({"action":"cancel","content":{"decision":"approve"}})", false, std::nullopt},
      {R"({"action":"accept"})", false, std::nullopt},
      {R"({"action":"Accept","content":{"decision":"Approve"}})", false, std::nullopt},
      {R"("accept")", false, std::nullopt},
      {"!user refused", false, "elicitation_failed: user refused"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    // `n` has already been incremented here, so the first case (n=1) carries the explanation "why"
    // and the second does not. The explanation alternates from case to case so both message forms
    // are checked.
    ask(id, kElicitationChannelName, n % 2 ? std::optional<std::string>("why") : std::nullopt);
    auto request = next_request();
    EXPECT_EQ(request.method, "elicitation/create");
    EXPECT_EQ(*request.params.find("message"), json::Value(n % 2 ? "run `rm -rf build`\n\nReason: why" : "run `rm -rf build`"));
    if (c.answer.starts_with("!")) {
      // The text after "!" is passed as a failed result, which stands for a client-side error.
      link->resolve(request.id, std::unexpected(c.answer.substr(1)));
    } else {
      link->resolve(request.id, *json::parse(c.answer));
    }
    auto d = next_decision();
    EXPECT_EQ(d.kind.get_if<events::ApprovalGranted>() != nullptr, c.granted) << c.answer;
    EXPECT_EQ(reason(d), c.reason) << c.answer;
    // Both decision kinds are read through their common ApprovalDecision base to get approval_id.
    const events::ApprovalDecision* decision = d.kind.get_if<events::ApprovalGranted>();
    if (decision == nullptr) decision = d.kind.get_if<events::ApprovalDenied>();
    ASSERT_NE(decision, nullptr);
    EXPECT_EQ(decision->approval_id, id);
  }
}

TEST_F(Elicitation, OtherChannelsAndConcurrentQuestions) {
  link->set_client_elicitation(true);
  // Addressed to another channel, so this channel must ignore it.
  ask("t1", "terminal");
  ask("x1", kElicitationChannelName, "one");
  ask("x2", kElicitationChannelName, "two");
  // Each question is asked from a task of its own, so they may reach the client in either order.
  auto first = next_request();
  auto second = next_request();
  EXPECT_NE(first.id, second.id);
  // The two requests are put in a known order by their reason suffix before the checks.
  if (first.params.find("message")->as_string()->ends_with("Reason: two")) std::swap(first, second);
  ASSERT_TRUE(first.params.find("message")->as_string()->ends_with("Reason: one"));
  // The request addressed to "terminal" got none.
  EXPECT_FALSE(queue.try_recv().has_value());
  // Answered in the other order: each decision carries its own approval id.
  link->resolve(second.id, *json::parse(R"({"action":"accept","content":{"decision":"approve"}})"));
  auto d2 = next_decision();
  ASSERT_TRUE(d2.kind.get_if<events::ApprovalGranted>());
  EXPECT_EQ(d2.kind.get_if<events::ApprovalGranted>()->approval_id, "x2");
  link->resolve(first.id, *json::parse(R"({"action":"decline"})"));
  auto d1 = next_decision();
  ASSERT_TRUE(d1.kind.get_if<events::ApprovalDenied>());
  EXPECT_EQ(d1.kind.get_if<events::ApprovalDenied>()->approval_id, "x1");
}

TEST_F(Elicitation, OpenQuestionsEndWhenTheLinkGoesOrTheChannelStops) {
  link->set_client_elicitation(true);
  ask("g1");
  (void)next_request();
  // Fails every outstanding request on the link, which the channel turns into a denial with the
  // link's failure text.
  link->drop_pending();
  auto d = next_decision();
  EXPECT_EQ(reason(d), "elicitation_failed: mcp client link dropped before response");

  ask("g2");
  (void)next_request();
  // Stopping the channel joins its open questions, each denied once.
  approval::shutdown_approval_channels(std::move(handle));
  // Emptied so that TearDown gets an empty handle instead of the one already moved away.
  handle = {};
  auto stopped = next_decision();
  ASSERT_NE(stopped.kind.get_if<events::ApprovalDenied>(), nullptr);
  EXPECT_EQ(stopped.kind.get_if<events::ApprovalDenied>()->approval_id, "g2");
  EXPECT_EQ(reason(stopped), "elicitation_failed: cancelled");

  // Closing the queue makes later requests on this link fail with "mcp client link closed".
  queue.close();
  // A new channel on the same link, because the first one has been stopped.
  ElicitationChannel again(kElicitationChannelName, link);
  auto h = again.start(rt->bus);
  ASSERT_TRUE(h);
  ask("g3");
  EXPECT_EQ(reason(next_decision()), "elicitation_failed: mcp client link closed");
  approval::shutdown_approval_channels(std::move(*h));
}

}  // namespace
}  // namespace kelo::mcp_server
