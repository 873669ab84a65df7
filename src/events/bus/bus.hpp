// EventBus: the in-process fan-out of events over one store.
//
// `publish` masks the process's registered secrets in the event's payload (payload_mask.hpp), appends
// it to the store and only then hands one shared, immutable copy of it to every subscriber whose
// filter matches; a failed append delivers nothing. `deliver_persisted` hands on
// an event that is already stored (read back by the store watcher, for instance) unless this bus
// published it itself among its last 8192 events.
//
// Subscriptions are unbounded: a live subscriber never loses an event, and sending never waits, so a
// subscriber that stops reading costs memory, not publisher time. A subscriber's channel closes when its
// `Subscription` is dropped or closed; the bus prunes such entries at the next subscription. When the bus
// goes, every channel is closed: readers drain what is queued and then see the end.
//
// A failed append is also noted for the correlation's `AppendWatch`, if it has one: the run's effect
// points ask it before each effect (`before_effect`), so nothing more of that run leaves the process.
//
// Locks: the subscriber list is behind a read-write lock (fan-outs read, subscriptions write) and the
// record of recent ids behind a mutex; the bus never holds two of its locks at once, and none while appending.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/store.hpp"
#include "platform/task/channel.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::events {

using SharedEvent = std::shared_ptr<const Event>;

// The receiving end of one subscriber's channel. Move-only; dropping it closes the channel.
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { close(); }

  // The next event; Closed once the bus is gone (or this end was closed) and the queue is drained.
  std::expected<SharedEvent, task::RecvError> recv(const task::CancelToken& token = task::CancelToken::never(),
                                                   task::Deadline deadline = task::kNoDeadline) const;
  std::expected<SharedEvent, task::RecvError> recv_for(task::Clock::duration timeout,
                                                       const task::CancelToken& token = task::CancelToken::never()) const;
  // A queued event without waiting: TimedOut when none is queued, Closed at the end.
  std::expected<SharedEvent, task::RecvError> try_recv() const;
  // Stops delivery to this subscriber; queued events can still be read.
  void close() const;
  // Events queued and not read yet.
  std::size_t pending() const;

 private:
  friend class EventBus;
  explicit Subscription(task::Channel<SharedEvent> channel) : channel_(std::move(channel)) {}
  std::optional<task::Channel<SharedEvent>> channel_;
};

// What became of the appends of one correlation id's events while it is watched: the store's error
// of the first that failed. A run holds one for its correlation: its publishers (its steps, the gate,
// approvals) do not stop at a failed append themselves, the run's next effect does (`before_effect`).
// Move-only; dropping it stops the watch.
class AppendWatch {
 public:
  AppendWatch() = default;
  AppendWatch(AppendWatch&&) noexcept = default;
  AppendWatch& operator=(AppendWatch&&) noexcept = default;
  AppendWatch(const AppendWatch&) = delete;
  AppendWatch& operator=(const AppendWatch&) = delete;

  // The store's error text of the first watched append that failed; nothing while none has.
  std::optional<std::string> first_failure() const;

  // The barrier before each effect of the watched run (effect_barrier.hpp): nothing once the log is
  // synced. Once an append has failed, or a sync fails, the store's error, and it stays: what follows
  // would act on events the log does not hold, so the run stops instead. Nothing is synced then.
  std::optional<std::string> before_effect() const;

 private:
  friend class EventBus;
  struct State {
    uuid::Uuid correlation;
    mutable std::mutex mutex;
    std::optional<std::string> first;
  };
  explicit AppendWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class EventBus {
 public:
  // The number of recently published ids the bus remembers.
  static constexpr std::size_t kRecentIds = 8192;

  explicit EventBus(EventStorePtr store);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Appends the event, then delivers it carrying the sequence the store assigned, which is returned.
  // A failed append returns the store's error unchanged and delivers nothing.
  StoreResult<std::uint64_t> publish(Event event);

  // Delivers an already stored event unless this bus published it itself (among its last 8192).
  void deliver_persisted(SharedEvent event);

  // A subscriber of every event.
  Subscription subscribe();
  // A subscriber of the events whose correlation id is present and equal to `correlation_id`.
  Subscription subscribe_correlation(const uuid::Uuid& correlation_id);

  // Watches the appends of the events whose correlation id is `correlation_id`, from now until the
  // watch is dropped.
  AppendWatch watch_appends(const uuid::Uuid& correlation_id);

  const EventStorePtr& store() const { return store_; }

 private:
  struct Subscriber {
    task::Channel<SharedEvent> channel;
    std::optional<uuid::Uuid> filter;
  };

  Subscription add_subscriber(std::optional<uuid::Uuid> filter);
  void fan_out(const SharedEvent& event);
  // Records `id` among the recent ids; false when it was recorded already.
  bool record(const uuid::Uuid& id);
  void forget(const uuid::Uuid& id);
  void note_failed_append(const Event& event, const StoreError& error);

  EventStorePtr store_;

  std::shared_mutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_;

  std::mutex recent_mutex_;
  std::deque<uuid::Uuid> recent_order_;
  std::unordered_set<uuid::Uuid> recent_;

  // Held alone, like the two locks above. Dropped watches are pruned when the next one is added.
  std::mutex watches_mutex_;
  std::vector<std::weak_ptr<AppendWatch::State>> watches_;
};

using EventBusPtr = std::shared_ptr<EventBus>;

}  // namespace kelo::events
