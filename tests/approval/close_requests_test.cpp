#include "approval/close_requests.hpp"

#include "fixture.hpp"

namespace kelo::approval {
namespace {

class CloseRequestsTest : public testing::BusFixture {
 protected:
  void decide(bool granted, const std::string& id, const std::string& stream = "run-1") {
    events::ApprovalDecision d{id, stream, "terminal:ops", std::nullopt};
    events::EventKind kind = granted ? events::EventKind(events::ApprovalGranted{d}) : events::ApprovalDenied{d};
    ASSERT_TRUE(bus_->publish(events::Event::create(stream, std::move(kind), "approval_channel")));
  }
  std::size_t deny(const std::string& stream, std::string_view reason) {
    return deny_open_requests(*store_, stream, reason, [this](events::Event e) { return bus_->publish(std::move(e)); });
  }
};

// Only the requests of the stream that nobody answered are denied, each once, in request order,
// with the request's correlation; a second pass finds nothing left.
TEST_F(CloseRequestsTest, DeniesTheOpenRequestsOfOneStreamOnly) {
  const auto corr = uuid::Uuid::new_v4();
  const std::string granted = request("ops", "a", std::nullopt, corr);
  const std::string open1 = request("ops", "b", std::nullopt, corr);
  const std::string denied = request("ops", "c", std::nullopt, corr);
  const std::string open2 = request("ops", "d", std::nullopt, std::nullopt);
  const std::string other = request("ops", "e", std::nullopt, corr, "run-2");
  decide(true, granted);
  decide(false, denied);

  EXPECT_EQ(deny("run-1", kInterruptedReason), 2u);
  auto denials = log_of<events::ApprovalDenied>();
  ASSERT_EQ(denials.size(), 3u);  // the channel's own, then the two closings
  const events::Event& first = denials[1];
  const auto& d1 = *first.kind.get_if<events::ApprovalDenied>();
  EXPECT_EQ(d1.approval_id, open1);
  EXPECT_EQ(d1.stream_id, "run-1");
  EXPECT_EQ(d1.decided_by, "orchestrator");
  EXPECT_EQ(d1.reason, std::optional<std::string>("interrupted"));
  EXPECT_EQ(first.stream_id, "run-1");
  EXPECT_EQ(first.source, "orchestrator");
  EXPECT_EQ(first.correlation_id, std::optional<uuid::Uuid>(corr));
  const events::Event& second = denials[2];
  EXPECT_EQ(second.kind.get_if<events::ApprovalDenied>()->approval_id, open2);
  EXPECT_EQ(second.correlation_id, std::nullopt);

  EXPECT_EQ(deny("run-1", kInterruptedReason), 0u);
  EXPECT_EQ(log_of<events::ApprovalDenied>().size(), 3u);
  // The other run's request is untouched until its own run closes.
  EXPECT_EQ(deny("run-2", "interrupted: the process running it ended"), 1u);
  auto last = log_of<events::ApprovalDenied>().back();
  EXPECT_EQ(last.kind.get_if<events::ApprovalDenied>()->approval_id, other);
  EXPECT_EQ(last.kind.get_if<events::ApprovalDenied>()->reason,
            std::optional<std::string>("interrupted: the process running it ended"));
}

// A denial the log refuses is reported, so a closer can leave the run for the next one.
TEST_F(CloseRequestsTest, ARefusedDenialIsReported) {
  request("ops");
  auto stream = store_->read_stream("run-1", 1);
  ASSERT_TRUE(stream);
  bool all = true;
  auto refuse = [](events::Event) -> events::StoreResult<std::uint64_t> {
    return std::unexpected(events::StoreError::connection("refused"));
  };
  EXPECT_EQ(deny_open_requests(*stream, kInterruptedReason, refuse, &all), 0u);
  EXPECT_FALSE(all);
  EXPECT_TRUE(log_of<events::ApprovalDenied>().empty());
}

}  // namespace
}  // namespace kelo::approval
