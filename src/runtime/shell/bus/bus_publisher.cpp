/*
 * Turns the shell pool's reports into event-bus events: the returned callable maps each started or
 * closed report to an event keyed by the report's stream id and publishes it, discarding the
 * result.
 */
#include "runtime/shell/bus/bus_publisher.hpp"

#include <string>
#include <utility>

namespace kelo::runtime {

ShellPoolPublisher shell_pool_bus_publisher(std::shared_ptr<events::EventBus> bus) {
  if (!bus) return {};
  // The shared bus pointer is moved into the closure, so the bus lives as long as the publisher
  // does.
  return [bus = std::move(bus)](const ShellPoolEvent& report) {
    events::EventKind kind;
    std::string stream_id;
    if (const auto* s = std::get_if<ShellSessionStartedInfo>(&report)) {
      stream_id = s->stream_id;
      kind = events::ShellSessionStarted{s->stream_id, s->pid, s->shell_path};
    } else {
      // Any report that is not a start is read as a close.
      const auto& c = std::get<ShellSessionClosedInfo>(report);
      stream_id = c.stream_id;
      kind = events::ShellSessionClosed{c.stream_id, c.reason};
    }
    (void)bus->publish(events::Event::create(std::move(stream_id), std::move(kind), std::string(kShellPoolSource)));
  };
}

}  // namespace kelo::runtime
