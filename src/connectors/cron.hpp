// The `cron` input: at every occurrence of its schedule, in local time, a message event and, when
// a pipeline is configured, a pipeline request.
//
// The tick loop reads the wall clock through `WallClock`, so tests can run a schedule without
// waiting for it; the system clock waits on the wall-clock target itself (a timer that wakes early
// waits again rather than ticking twice).
#pragma once

#include <memory>

#include "connectors/config/cron_config.hpp"
#include "connectors/connector.hpp"
#include "platform/cron/schedule.hpp"
#include "platform/time/time.hpp"

namespace kelo::connectors {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual time::Timestamp now() = 0;
  // Waits until the wall clock reaches `target` (at least briefly when it already has); true when
  // `stop` was cancelled first.
  virtual bool sleep_until(time::Timestamp target, const task::CancelToken& stop) = 0;
};

// The machine's clock.
std::shared_ptr<WallClock> system_wall_clock();

class CronConnector final : public Connector {
 public:
  CronConnector(CronConfig cfg, cron::Schedule schedule, std::shared_ptr<WallClock> clock = system_wall_clock())
      : cfg_(std::move(cfg)), schedule_(std::move(schedule)), clock_(std::move(clock)) {}
  static constexpr std::string_view kKind = "cron";
  std::string_view name() const override { return kKind; }
  std::expected<ConnectorHandle, ConnectorError> start(std::string name, StartContext ctx) override;

 private:
  CronConfig cfg_;
  cron::Schedule schedule_;
  std::shared_ptr<WallClock> clock_;
};

class CronFactory final : public ConnectorFactory {
 public:
  std::string_view name() const override { return CronConnector::kKind; }
  // Decoding errors unchanged; combination rules and unparsable expressions as InvalidConfig
  // ("cron: invalid expression '{}': {}").
  BuildResult build(std::string name, yaml::Value entry) const override;
};

// The decoded record and parsed schedule of one entry, or the build's error (used by the factory).
std::expected<std::unique_ptr<CronConnector>, plugin::BoxedFactoryError> cron_build(
    const yaml::Value& entry, std::shared_ptr<WallClock> clock = system_wall_clock());

}  // namespace kelo::connectors
