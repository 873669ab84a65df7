/*
 * Runs the `cron` connector. cron_build decodes an entry, checks its key combination and parses
 * its expression. start fixes the published text and inputs, then spawns a loop that takes the
 * schedule's next occurrence after the clock's now, sleeps until it and publishes once. The loop
 * ends when the stop token is cancelled or the schedule has no further occurrence. The system
 * clock waits in steps of at most an hour, re-reading the wall clock between them.
 */
#include "connectors/cron.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "connectors/publish.hpp"

namespace kelo::connectors {

namespace {
class SystemWallClock final : public WallClock {
 public:
  time::Timestamp now() override { return time::Timestamp::now(); }
  bool sleep_until(time::Timestamp target, const task::CancelToken& stop) override {
    time::Timestamp n = now();
    // A target already reached still waits a millisecond, so a clock at or past the occurrence
    // cannot make the loop spin.
    if (n >= target) return stop.wait_for(std::chrono::milliseconds(1));
    // Re-read the wall clock after each wake: steady and wall time may drift apart.
    while (n < target) {
      // Waits are capped at one hour, so a jump in wall time is noticed within an hour.
      auto left = std::min<std::chrono::nanoseconds>(target - n, std::chrono::hours(1));
      if (stop.wait_for(left)) return true;
      n = now();
    }
    return stop.cancelled();
  }
};
}  // namespace

std::shared_ptr<WallClock> system_wall_clock() {
  // Every caller shares this one instance.
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClock>();
  return clock;
}

std::expected<std::unique_ptr<CronConnector>, plugin::BoxedFactoryError> cron_build(const yaml::Value& entry,
                                                                                     std::shared_ptr<WallClock> clock) {
  auto cfg = CronConfig::deserialize(entry.untagged());
  if (!cfg) return std::unexpected(plugin::factory_error(cfg.error().message()));
  if (auto ok = cfg->check_combination(); !ok) return std::unexpected(boxed(ConnectorError::invalid_config(ok.error())));
  auto schedule = cron::Schedule::parse(cfg->cron);
  if (!schedule) {
    return std::unexpected(boxed(ConnectorError::invalid_config(
        fmt::format("cron: invalid expression '{}': {}", cfg->cron, schedule.error().message))));
  }
  return std::make_unique<CronConnector>(std::move(*cfg), std::move(*schedule), std::move(clock));
}

BuildResult CronFactory::build(std::string, yaml::Value entry) const {
  auto c = cron_build(entry);
  if (!c) return std::unexpected(std::move(c.error()));
  return std::unique_ptr<Connector>(std::move(*c));
}

std::expected<ConnectorHandle, ConnectorError> CronConnector::start(std::string name, StartContext ctx) {
  task::CancelToken stop;
  // What each tick publishes is fixed at start.
  std::string text = cfg_.content.value_or(fmt::format("cron tick from {}", name));
  std::map<std::string, std::string> inputs = cfg_.inputs;
  // Configured inputs win. Otherwise content goes under pipeline_input, defaulting to "message";
  // with neither, inputs stay empty.
  if (inputs.empty() && cfg_.content) inputs.emplace(cfg_.pipeline_input.value_or("message"), *cfg_.content);
  // The task captures copies of everything, since the connector object is dropped after start.
  auto body = [stop, bus = ctx.bus, clock = clock_, schedule = schedule_, connector = name,
               stream = cfg_.stream_id.value_or(name), pipeline = cfg_.pipeline, text = std::move(text),
               inputs = std::move(inputs)] {
    for (;;) {
      // The next occurrence is asked for from the current time after each publish, so occurrences
      // passed during a slow publish are skipped, not replayed.
      auto next = schedule.next_after(clock->now());
      if (!next) return;  // no further occurrence
      if (clock->sleep_until(*next, stop)) return;
      publish_input(*bus, stream, connector, text, pipeline, inputs);
    }
  };
  auto t = spawn_task(std::move(body), kKind);
  if (!t) return std::unexpected(std::move(t.error()));
  // The handle's `stop` is what the runtime cancels to end the sleep and the loop.
  return ConnectorHandle{std::move(name), kKind, stop, std::move(*t)};
}

}  // namespace kelo::connectors
