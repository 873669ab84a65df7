#include "events/store/watcher/watcher.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace kelo::events {

namespace {

void run_watcher(const EventStorePtr& store, const EventBusPtr& bus, const WatcherConfig& config,
                 const task::CancelToken& stop) {
  // Start after the history that exists now. Starting from 0 instead would replay the whole log to the
  // subscribers, so a failed query is asked again on every interval.
  std::uint64_t position = 0;
  for (;;) {
    if (stop.cancelled()) return;
    auto start = store->max_global_id();
    if (start) {
      position = *start;
      break;
    }
    if (stop.wait_for(config.poll_interval)) return;
  }

  for (;;) {
    std::size_t reads = 0;
    for (;;) {
      if (stop.cancelled()) return;
      auto batch = store->read_all_with_ids(position, config.batch_size);
      if (!batch || batch->empty()) break;  // a failed read is asked again from the same position
      const std::size_t rows = batch->size();
      for (auto& [id, event] : *batch) {
        position = id;
        bus->deliver_persisted(std::make_shared<const Event>(std::move(event)));
      }
      if (rows < config.batch_size) break;
      if (++reads >= config.max_batches_per_tick) {
        if (config.lag_threshold) (void)store->max_global_id();
        break;
      }
    }
    if (stop.wait_for(config.poll_interval)) return;
  }
}

}  // namespace

StoreWatcherHandle& StoreWatcherHandle::operator=(StoreWatcherHandle&& other) noexcept {
  if (this != &other) {
    release();
    stop_ = std::move(other.stop_);
    task_ = std::exchange(other.task_, std::nullopt);
  }
  return *this;
}

StoreWatcherHandle::~StoreWatcherHandle() { release(); }

void StoreWatcherHandle::release() {
  if (!task_) return;
  stop_.cancel();
  task_->detach();
  task_.reset();
}

void StoreWatcherHandle::shutdown() {
  if (!task_) return;
  stop_.cancel();
  (void)task_->join();  // how the thread ended is not the caller's concern
  task_.reset();
}

std::expected<StoreWatcherHandle, std::string> StoreWatcher::spawn(EventStorePtr store, EventBusPtr bus,
                                                                   WatcherConfig config) {
  config.batch_size = std::max<std::size_t>(config.batch_size, 1);
  config.max_batches_per_tick = std::max<std::size_t>(config.max_batches_per_tick, 1);
  task::CancelToken stop;
  auto task = task::Task::spawn(
      [store = std::move(store), bus = std::move(bus), config, stop] { run_watcher(store, bus, config, stop); },
      "kelo-watcher");
  if (!task) return std::unexpected(std::move(task.error()));
  return StoreWatcherHandle(std::move(stop), std::move(*task));
}

}  // namespace kelo::events
