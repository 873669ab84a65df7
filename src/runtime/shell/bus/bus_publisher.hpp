// Publishing the shell pool's reports on the event bus.
//
//   auto pool = ShellSessionPool::create(settings, shell_pool_bus_publisher(runtime.bus));
//
// Each report becomes an event made by `Event::create` with the key as stream id and the source
// "shell_pool" (ShellSessionStarted / ShellSessionClosed). Publishing failures are ignored, as
// the pool's commands, evictions and closes go ahead regardless.
#pragma once

#include <memory>

#include "events/bus/bus.hpp"
#include "runtime/shell/shell_pool.hpp"

namespace kelo::runtime {

// An empty publisher (nothing published) when `bus` is null.
ShellPoolPublisher shell_pool_bus_publisher(std::shared_ptr<events::EventBus> bus);

}  // namespace kelo::runtime
