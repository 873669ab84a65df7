/*
 * Checks the cron connector with an injected clock. JumpClock records each wake-up target and
 * moves straight to it, so ticks happen without real waiting, and its limit cancels the loop. Each
 * case compares the first three targets after a fixed start, then the events published for each
 * tick. Other tests cover build errors, a schedule with no occurrence, cancelling a long wait and
 * the real sleep of the system clock.
 */
#include "connectors/cron.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "events/event_kind.hpp"
#include "support.hpp"

namespace kelo::connectors {
namespace {

using testing::Project;

// A clock that jumps to each target at once and cancels the loop after `limit` sleeps.
class JumpClock final : public WallClock {
 public:
  JumpClock(time::Timestamp start, int limit) : now_(start), limit_(limit) {}
  time::Timestamp now() override {
    // now_ is read under the same lock that sleep_until uses to move it, since the loop runs on
    // the connector's task.
    std::lock_guard<std::mutex> g(m_);
    return now_;
  }
  // Every call records its target. A call past `limit` cancels the token and returns true, as a
  // cancelled system-clock wait does, so with a limit of 3 the fourth target ends the loop.
  // Otherwise the clock moves to the target and returns false.
  bool sleep_until(time::Timestamp target, const task::CancelToken& stop) override {
    std::lock_guard<std::mutex> g(m_);
    targets.push_back(target);
    if (static_cast<int>(targets.size()) > limit_) {
      stop.cancel();
      return true;
    }
    now_ = target;
    return false;
  }
  std::vector<time::Timestamp> targets;

 private:
  std::mutex m_;
  time::Timestamp now_;
  int limit_;
};

// Returns the user text of a UserMessageReceived event, or an empty string for any other kind.
std::string user_text(const events::Event& e) {
  const auto* u = e.kind.get_if<events::UserMessageReceived>();
  return u ? u->content.get_if<llm::Message::User>()->content : "";
}

// 2025-06-01T10:00:03Z; the machine zone is whatever TZ says, so schedules are checked in UTC.
const time::Timestamp kStart{1748772003, 0};

TEST(Cron, TicksAtEachOccurrenceAndPublishes) {
  ::setenv("TZ", "UTC", 1);
  struct Case {
    std::string yaml;
    std::vector<std::int64_t> seconds;  // first ticks after kStart
    std::string stream, source, text;
    std::optional<std::map<std::string, std::string>> inputs;  // nullopt: no pipeline request
  } cases[] = {
      {"{type: cron, cron: '*/10 * * * * *'}", {1748772010, 1748772020, 1748772030}, "cron", "cron",
       "cron tick from cron", std::nullopt},
      {"{type: cron, name: n, cron: '*/5 * * * *', stream_id: s1, pipeline: p, content: hi}",
       {1748772300, 1748772600, 1748772900}, "s1", "n", "hi", std::map<std::string, std::string>{{"message", "hi"}}},
      {"{type: cron, cron: '@hourly', pipeline: p, inputs: {a: '1'}, pipeline_input: ignored}",
       {1748775600, 1748779200, 1748782800}, "cron", "cron", "cron tick from cron",
       std::map<std::string, std::string>{{"a", "1"}}},
      {"{type: cron, cron: '0 0 * * *', pipeline: p, content: c, pipeline_input: q}",
       {1748822400, 1748908800, 1748995200}, "cron", "cron", "c", std::map<std::string, std::string>{{"q", "c"}}},
  };
  for (auto& c : cases) {
    Project p("cron");
    auto clock = std::make_shared<JumpClock>(kStart, 3);
    auto conn = cron_build(testing::yaml_of(c.yaml), clock);
    ASSERT_TRUE(conn) << conn.error()->text();
    auto sub = p.bus->subscribe();
    std::string name = c.source;
    auto h = (*conn)->start(name, p.ctx());
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->task.join_for(std::chrono::seconds(5)));
    // Three ticks plus the fourth target, whose wait was cancelled.
    ASSERT_EQ(clock->targets.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(clock->targets[i].seconds, c.seconds[i]) << c.yaml;
    std::size_t per_tick = c.inputs ? 2 : 1;
    // Asking for one more event than expected, with a short timeout, shows that no extra event was
    // published.
    auto got = testing::take(sub, 3 * per_tick + 1, std::chrono::milliseconds(200));
    ASSERT_EQ(got.size(), 3 * per_tick) << c.yaml;
    for (std::size_t i = 0; i < got.size(); i += per_tick) {
      EXPECT_EQ(user_text(*got[i]), c.text);
      EXPECT_EQ(got[i]->stream_id, c.stream);
      EXPECT_EQ(got[i]->source, c.source);
      if (c.inputs) {
        const auto* req = got[i + 1]->kind.get_if<events::PipelineRequested>();
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->inputs, *c.inputs);
        // The request shares its message's correlation id, and each tick gets a fresh one.
        EXPECT_EQ(got[i]->correlation_id, got[i + 1]->correlation_id);
      }
      if (i > 0) {
        EXPECT_NE(got[i]->correlation_id, got[i - per_tick]->correlation_id);
      }
    }
  }
}

TEST(Cron, BuildErrors) {
  const std::string fields =
      "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and "
      "optional second).";
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"{type: cron, cron: '* * * *'}", "invalid configuration: cron: invalid expression '* * * *': " + fields},
      {"{type: cron, cron: '* * * * * * *'}",
       "invalid configuration: cron: invalid expression '* * * * * * *': " + fields},
      {"{type: cron, cron: '* * * * *', inputs: {a: b}, content: c}",
       "invalid configuration: cron: set either 'inputs:' or legacy 'content:', not both"},
      {"{type: cron}", "missing field `cron`"},
  };
  for (const auto& c : cases) {
    // The cron text is parsed at build time and needs five or six fields. `inputs:` and `content:`
    // together are refused, and `cron` is required.
    auto r = CronFactory{}.build("cron", testing::yaml_of(c.yaml));
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error()->text(), c.error);
  }
}

TEST(Cron, NoOccurrenceEndsAndCancelStopsAWait) {
  Project p("cron2");
  // February 30 never occurs, so the task ends on its own without publishing.
  auto never = cron_build(testing::yaml_of("{type: cron, cron: '0 0 30 2 *'}"));
  ASSERT_TRUE(never);
  auto sub = p.bus->subscribe();
  auto h = (*never)->start("cron", p.ctx());
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->task.join_for(std::chrono::seconds(10)));
  EXPECT_FALSE(sub.try_recv());

  auto yearly = cron_build(testing::yaml_of("{type: cron, cron: '@yearly'}"));
  ASSERT_TRUE(yearly);
  auto h2 = (*yearly)->start("cron", p.ctx());
  ASSERT_TRUE(h2);
  // Cancelling the stop token ends the long `@yearly` wait, so the join returns well within its
  // timeout.
  h2->stop.cancel();
  EXPECT_TRUE(h2->task.join_for(std::chrono::seconds(2)));
}

TEST(Cron, SystemClockWaitsForTheTarget) {
  task::CancelToken stop;
  auto clock = system_wall_clock();
  auto target = clock->now() + std::chrono::milliseconds(30);
  // sleep_until returns false once the target is reached and true when the token is cancelled,
  // here already before the call.
  EXPECT_FALSE(clock->sleep_until(target, stop));
  EXPECT_GE(clock->now(), target);
  stop.cancel();
  EXPECT_TRUE(clock->sleep_until(clock->now() + std::chrono::hours(1), stop));
}

}  // namespace
}  // namespace kelo::connectors
