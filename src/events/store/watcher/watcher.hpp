// StoreWatcher: tails the event log by global id and hands every row appended after its start to a bus's
// `deliver_persisted`, so that events other processes append reach this process's subscribers. The
// history that existed when the watcher started is never delivered.
//
// One thread per watcher. Each tick reads batches of `batch_size` rows (at once, one after another, while
// they come back full, at most `max_batches_per_tick` of them), then the watcher waits `poll_interval` or
// until it is stopped. Failures are silent: a failed read is retried from the same position after one
// interval, and if the starting position cannot be read it is asked for again on every interval, never
// guessed. The stop signal is looked at before every read and during every wait; a batch that has been
// read is always handed on completely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "events/bus/bus.hpp"
#include "events/store/store.hpp"
#include "platform/task/task.hpp"

namespace kelo::events {

struct WatcherConfig {
  // When a tick stops at `max_batches_per_tick`, the highest global id is asked for once more (nothing
  // depends on the answer yet); absent, that query is skipped.
  std::optional<std::uint64_t> lag_threshold = 4096;
  // The pause between two ticks; zero polls without pausing.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
  // The limit of each read; 0 is taken as 1.
  std::size_t batch_size = 256;
  // The most reads in one tick; 0 is taken as 1.
  std::size_t max_batches_per_tick = 16;
};

// Owns a running watcher. `shutdown` stops it and waits for it; dropping the handle stops it without
// waiting (the thread ends at its next look at the stop signal).
class StoreWatcherHandle {
 public:
  StoreWatcherHandle(StoreWatcherHandle&& other) noexcept
      : stop_(other.stop_), task_(std::exchange(other.task_, std::nullopt)) {}
  StoreWatcherHandle& operator=(StoreWatcherHandle&& other) noexcept;
  StoreWatcherHandle(const StoreWatcherHandle&) = delete;
  StoreWatcherHandle& operator=(const StoreWatcherHandle&) = delete;
  ~StoreWatcherHandle();

  // Sends the stop signal and waits until the watcher has ended. Returns at once when it already has.
  void shutdown();

 private:
  friend class StoreWatcher;
  StoreWatcherHandle(task::CancelToken stop, task::Task task) : stop_(std::move(stop)), task_(std::move(task)) {}
  void release();

  task::CancelToken stop_;
  std::optional<task::Task> task_;
};

class StoreWatcher {
 public:
  // Starts the watcher thread over `store` and `bus`. Fails only when no thread can be started.
  static std::expected<StoreWatcherHandle, std::string> spawn(EventStorePtr store, EventBusPtr bus,
                                                              WatcherConfig config = {});
};

}  // namespace kelo::events
