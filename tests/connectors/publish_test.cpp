/*
 * Tests two parts of the connectors layer. publish_text is checked against an EventBus backed by a
 * FakeStore whose appends can be made to fail. OutputFilter is checked for its guard that keeps
 * outputs from reacting to outcome events in a loop.
 */
#include "connectors/publish.hpp"

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "events_bus/fake_store.hpp"

namespace kelo::connectors {
namespace {

// When appends fail, publish_text returns false and writes no row, not even the pipeline request.
// Once appends work, one call writes two rows.
TEST(Publish, AFailedMessageSuppressesThePipelineRequest) {
  auto store = std::make_shared<kelo::testing::FakeStore>();
  auto bus = std::make_shared<events::EventBus>(store);
  auto sub = bus->subscribe();
  store->fail_appends(true);
  EXPECT_FALSE(publish_text(*bus, "s", "c", "t", std::string("p"), "message"));
  EXPECT_EQ(store->row_count(), 0u);
  store->fail_appends(false);
  EXPECT_TRUE(publish_text(*bus, "s", "c", "t", std::string("p"), "message"));
  EXPECT_EQ(store->row_count(), 2u);
}

// A filter named "out" of kind file_append with an empty KindSet drops its own outcomes, those
// with the same name and kind. It also drops any outcome whose recorded kind is itself an outbound
// outcome. Every other event passes.
TEST(Publish, OutputsSkipEventsThatWouldLoop) {
  OutputFilter filter{KindSet(), "out", "file_append"};
  auto ev = [](events::EventKind k) { return events::Event::create("s", std::move(k), "x"); };
  struct Case {
    events::Event event;
    bool passes;
  } cases[] = {
      {ev(events::ResponseReady{}), true},
      {ev(events::OutboundDispatched{"out", "file_append", 200, "response_ready"}), false},  // its own outcome
      {ev(events::OutboundFailed{"out", "file_append", "r", "response_ready"}), false},
      {ev(events::OutboundDispatched{"out", "http_post", 200, "response_ready"}), true},  // same name, other kind
      {ev(events::OutboundDispatched{"other", "http_post", 200, "response_ready"}), true},
      {ev(events::OutboundDispatched{"other", "http_post", 200, "outbound_failed"}), false},  // second level
      {ev(events::OutboundFailed{"other", "stdout", "r", "outbound_dispatched"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.passes(c.event), c.passes) << c.event.to_json();
}

}  // namespace
}  // namespace kelo::connectors
