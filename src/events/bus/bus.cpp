#include "events/bus/bus.hpp"

#include "events/bus/payload_mask.hpp"
#include "events/store/effect_barrier.hpp"

#include <algorithm>
#include <utility>

namespace kelo::events {

// ---- Subscription ----

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::exchange(other.channel_, std::nullopt);
  }
  return *this;
}

std::expected<SharedEvent, task::RecvError> Subscription::recv(const task::CancelToken& token,
                                                               task::Deadline deadline) const {
  if (!channel_) return std::unexpected(task::RecvError::Closed);
  return channel_->recv(token, deadline);
}

std::expected<SharedEvent, task::RecvError> Subscription::recv_for(task::Clock::duration timeout,
                                                                   const task::CancelToken& token) const {
  return recv(token, task::deadline_after(timeout));
}

std::expected<SharedEvent, task::RecvError> Subscription::try_recv() const {
  if (!channel_) return std::unexpected(task::RecvError::Closed);
  return channel_->try_recv();
}

void Subscription::close() const {
  if (channel_) channel_->close();
}

std::size_t Subscription::pending() const { return channel_ ? channel_->size() : 0; }

// ---- EventBus ----

EventBus::EventBus(EventStorePtr store) : store_(std::move(store)) {}

EventBus::~EventBus() {
  for (auto& subscriber : subscribers_) subscriber.channel.close();
}

bool EventBus::record(const uuid::Uuid& id) {
  std::lock_guard<std::mutex> lock(recent_mutex_);
  if (!recent_.insert(id).second) return false;
  recent_order_.push_back(id);
  if (recent_order_.size() > kRecentIds) {
    recent_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
  return true;
}

void EventBus::forget(const uuid::Uuid& id) {
  std::lock_guard<std::mutex> lock(recent_mutex_);
  if (recent_.erase(id) == 0) return;
  // The id was pushed by the failing call, so it is near the back.
  auto it = std::find(recent_order_.rbegin(), recent_order_.rend(), id);
  if (it != recent_order_.rend()) recent_order_.erase(std::next(it).base());
}

StoreResult<std::uint64_t> EventBus::publish(Event event) {
  // The id is recorded before the append, so a watcher that reads the new row back while this call is
  // still delivering cannot deliver it a second time.
  const uuid::Uuid id = event.id;
  // Secrets never reach the log or a subscriber; stored rows are never rewritten, so this is the
  // one place an event's texts can be masked.
  mask_payload(event.kind, *text::registered_secrets());
  const bool recorded_here = record(id);
  auto sequence = store_->append(event);
  if (!sequence) {
    // Only an id this call recorded is forgotten: a repeated publish must not erase the first record.
    if (recorded_here) forget(id);
    note_failed_append(event, sequence.error());
    return std::unexpected(std::move(sequence.error()));
  }
  fan_out(std::make_shared<const Event>(std::move(event)));
  return *sequence;
}

void EventBus::note_failed_append(const Event& event, const StoreError& error) {
  if (!event.correlation_id) return;
  std::lock_guard<std::mutex> lock(watches_mutex_);
  for (const auto& weak : watches_) {
    auto state = weak.lock();
    if (!state || state->correlation != *event.correlation_id) continue;
    std::lock_guard<std::mutex> g(state->mutex);
    if (!state->first) state->first = error.to_string();
  }
}

AppendWatch EventBus::watch_appends(const uuid::Uuid& correlation_id) {
  auto state = std::make_shared<AppendWatch::State>();
  state->correlation = correlation_id;
  std::lock_guard<std::mutex> lock(watches_mutex_);
  std::erase_if(watches_, [](const std::weak_ptr<AppendWatch::State>& w) { return w.expired(); });
  watches_.push_back(state);
  return AppendWatch(std::move(state));
}

std::optional<std::string> AppendWatch::first_failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->first;
}

std::optional<std::string> AppendWatch::before_effect() const {
  if (auto failed = first_failure()) return failed;
  auto synced = sync_before_effect();
  if (synced) return std::nullopt;
  if (!state_) return synced.error().to_string();
  std::lock_guard<std::mutex> g(state_->mutex);
  if (!state_->first) state_->first = synced.error().to_string();
  return state_->first;
}

void EventBus::deliver_persisted(SharedEvent event) {
  if (!event) return;
  {
    std::lock_guard<std::mutex> lock(recent_mutex_);
    if (recent_.contains(event->id)) return;
  }
  fan_out(event);
}

void EventBus::fan_out(const SharedEvent& event) {
  std::shared_lock<std::shared_mutex> lock(subscribers_mutex_);
  for (const auto& subscriber : subscribers_) {
    if (subscriber.filter && (!event->correlation_id || *event->correlation_id != *subscriber.filter)) continue;
    // A closed channel refuses the event; that subscriber has gone and is pruned at the next subscription.
    (void)subscriber.channel.send(event);
  }
}

Subscription EventBus::add_subscriber(std::optional<uuid::Uuid> filter) {
  task::Channel<SharedEvent> channel;
  {
    std::unique_lock<std::shared_mutex> lock(subscribers_mutex_);
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.channel.closed(); });
    subscribers_.push_back(Subscriber{channel, std::move(filter)});
  }
  return Subscription(std::move(channel));
}

Subscription EventBus::subscribe() { return add_subscriber(std::nullopt); }

Subscription EventBus::subscribe_correlation(const uuid::Uuid& correlation_id) { return add_subscriber(correlation_id); }

}  // namespace kelo::events
