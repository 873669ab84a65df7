/*
 * Tests EventBus against both a disk-backed store and FakeStore. A publish appends to the store
 * first and only then hands one shared event, carrying the sequence the store assigned, to every
 * matching subscriber. Correlation subscriptions filter on correlation_id, and append watches keep
 * the first failed append of their correlation. deliver_persisted accepts events read back from
 * the store, but skips ids the bus published recently; kRecentIds bounds that window. Subscriber
 * queues hold everything published after they registered, and report Closed once the bus is gone
 * and the queue is drained.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "../events_store/fixture.hpp"
#include "events/bus/bus.hpp"
#include "fake_store.hpp"

namespace kelo::events {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using testing::make_event;
using testing::open_store_at;
using testing::TempDir;

// Everything queued for a subscriber right now.
std::vector<SharedEvent> drain(const Subscription& sub) {
  // Stops at the first empty try_recv; the 100000 cap only bounds the loop, so a queue holding
  // more than that would be cut short.
  std::vector<SharedEvent> out;
  for (int i = 0; i < 100000; ++i) {
    auto e = sub.try_recv();
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

TEST(EventBus, PublishPersistsThenDeliversWithTheAssignedSequence) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  auto bus = std::make_shared<EventBus>(store);
  Subscription first = bus->subscribe();
  Subscription second = bus->subscribe();
  Event event = make_event("run");
  const Event sent = event;
  auto seq = bus->publish(std::move(event));
  ASSERT_TRUE(seq.has_value());
  // A fresh store gives the first event of a stream sequence 1.
  EXPECT_EQ(*seq, 1u);

  auto a = first.try_recv();
  auto b = second.try_recv();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compares pointers: both subscribers receive the same event object, not separate copies.
  EXPECT_EQ(a->get(), b->get());  // one shared instance
  EXPECT_EQ((*a)->sequence, 1u);
  EXPECT_EQ((*a)->id, sent.id);
  auto stored = store->read_stream("run", 0);
  ASSERT_EQ(stored->size(), 1u);
  // The delivered event must equal the stored row field for field, sequence included.
  EXPECT_EQ((*stored)[0], **a);  // delivered as the store reads it back
}

TEST(EventBus, CorrelationFilters) {
  auto store = std::make_shared<FakeStore>();
  EventBus bus(store);
  const Event c = make_event("x");
  const Event d = make_event("x");
  Subscription all = bus.subscribe();
  Subscription only_c = bus.subscribe_correlation(c.id);
  Subscription only_d = bus.subscribe_correlation(d.id);

  Event plain = make_event("s");
  Event with_c = make_event("s");
  with_c.correlation_id = c.id;
  ASSERT_TRUE(bus.publish(plain).has_value());
  ASSERT_TRUE(bus.publish(with_c).has_value());
  struct Case {
    const Subscription* sub;
    std::vector<uuid::Uuid> ids;
  };
  // `plain` has no correlation id, so only `all` gets it; `only_d` gets nothing because no event
  // carries d's id.
  const Case cases[] = {{&all, {plain.id, with_c.id}}, {&only_c, {with_c.id}}, {&only_d, {}}};
  for (const auto& cs : cases) {
    std::vector<uuid::Uuid> got;
    for (const auto& e : drain(*cs.sub)) got.push_back(e->id);
    EXPECT_EQ(got, cs.ids);
  }
}

TEST(EventBus, FailedAppendDeliversNothingAndRecordsNothing) {
  auto store = std::make_shared<FakeStore>();
  EventBus bus(store);
  Event event = make_event("s");
  Event corr = make_event("s");
  event.correlation_id = corr.id;
  Subscription all = bus.subscribe();
  Subscription filtered = bus.subscribe_correlation(corr.id);
  store->fail_appends(true);
  auto result = bus.publish(event);
  ASSERT_FALSE(result.has_value());
  // The store's error is passed through unchanged, and no subscriber, filtered or not, sees the
  // event.
  EXPECT_EQ(result.error(), StoreError::connection("append refused"));
  EXPECT_TRUE(drain(all).empty());
  EXPECT_TRUE(drain(filtered).empty());
  // The id was not kept, so the event read back from elsewhere is delivered.
  bus.deliver_persisted(std::make_shared<const Event>(event));
  // A count of 1 shows that the failed publish left no recent id behind that would suppress this
  // later delivery.
  EXPECT_EQ(drain(all).size(), 1u);
}

// A watch sees the first failed append of its correlation's events, from its start to its drop.
TEST(EventBus, AWatchKeepsTheFirstFailedAppendOfItsCorrelation) {
  auto store = std::make_shared<FakeStore>();
  EventBus bus(store);
  const uuid::Uuid mine = uuid::Uuid::new_v4();
  auto of = [](const uuid::Uuid& c, std::string stream) {
    Event e = make_event(std::move(stream));
    e.correlation_id = c;
    return e;
  };
  store->fail_appends(true);
  // A failure before the watch exists is not recorded by it.
  ASSERT_FALSE(bus.publish(of(mine, "before")).has_value());  // not watched yet
  AppendWatch watch = bus.watch_appends(mine);
  AppendWatch other = bus.watch_appends(uuid::Uuid::new_v4());
  EXPECT_EQ(watch.first_failure(), std::nullopt);
  // A failure of an event with no correlation id does not count for any watch.
  ASSERT_FALSE(bus.publish(make_event("uncorrelated")).has_value());
  EXPECT_EQ(watch.first_failure(), std::nullopt);
  store->fail_appends(false);
  ASSERT_TRUE(bus.publish(of(mine, "ok")).has_value());
  EXPECT_EQ(watch.first_failure(), std::nullopt);
  store->fail_appends(true);
  ASSERT_FALSE(bus.publish(of(mine, "lost")).has_value());
  ASSERT_FALSE(bus.publish(of(mine, "lost too")).has_value());
  // Only the first failure is kept, so the second ("lost too") changes nothing; the text is the
  // store error as a string.
  EXPECT_EQ(watch.first_failure(), "connection error: append refused");
  // Each watch sees only failures of its own correlation id.
  EXPECT_EQ(other.first_failure(), std::nullopt);
  {
    AppendWatch moved = std::move(watch);
    // Moving a watch carries its recorded failure; the moved copy is dropped at the end of this
    // block.
    EXPECT_EQ(moved.first_failure(), "connection error: append refused");
  }
  // Dropped watches cost nothing and are pruned by the next one.
  AppendWatch again = bus.watch_appends(mine);
  // A new watch on the same correlation starts empty rather than inheriting the dropped watch's
  // record.
  EXPECT_EQ(again.first_failure(), std::nullopt);
}

// Publishing the same event twice hits the disk store's unique event_id constraint, and its
// message is returned verbatim; the id from the first publish is still recent, so delivering the
// stored row is skipped.
TEST(EventBus, RepublishFailureKeepsTheFirstRecord) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  EventBus bus(store);
  Subscription sub = bus.subscribe();
  Event event = make_event("s");
  ASSERT_TRUE(bus.publish(event).has_value());
  auto again = bus.publish(event);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "UNIQUE constraint failed: events.event_id");
  EXPECT_EQ(drain(sub).size(), 1u);
  auto stored = store->read_all(0, 10);
  ASSERT_EQ(stored->size(), 1u);
  bus.deliver_persisted(std::make_shared<const Event>((*stored)[0]));
  EXPECT_TRUE(drain(sub).empty());
}

// The callback delivers the row before publish returns, so publish and deliver_persisted race for
// the same event; exactly one delivery is expected.
TEST(EventBus, RowReadBackDuringTheAppendIsNotDeliveredTwice) {
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_shared<EventBus>(store);
  // A watcher that reads the new row while publish is still appending hands it to deliver_persisted.
  store->during_append = [&](const Event& stored) { bus->deliver_persisted(std::make_shared<const Event>(stored)); };
  Subscription sub = bus->subscribe();
  Event event = make_event("s");
  ASSERT_TRUE(bus->publish(event).has_value());
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->id, event.id);
}

TEST(EventBus, RecentIdsAreForgottenAfter8192LaterPublishes) {
  auto store = std::make_shared<FakeStore>();
  EventBus bus(store);
  Subscription sub = bus.subscribe();
  Event first = make_event("s");
  ASSERT_TRUE(bus.publish(first).has_value());
  const auto shared_first = std::make_shared<const Event>(first);
  // With the first event plus 8191 more, the first is still inside the window, so the redelivery
  // below is suppressed and the drain holds exactly 8192 events.
  for (std::size_t i = 0; i < EventBus::kRecentIds - 1; ++i) ASSERT_TRUE(bus.publish(make_event("s")).has_value());
  bus.deliver_persisted(shared_first);  // still among the last 8192
  EXPECT_EQ(drain(sub).size(), EventBus::kRecentIds);
  // This publish pushes the first id out of the window, so the next deliver_persisted gets through
  // and arrives after the new event, at index 1.
  ASSERT_TRUE(bus.publish(make_event("s")).has_value());
  bus.deliver_persisted(shared_first);  // pushed out now
  auto got = drain(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]->id, first.id);
}

TEST(EventBus, SlowSubscribersLoseNothingAndGoneOnesDoNotStopPublishing) {
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_shared<EventBus>(store);
  Subscription idle = bus->subscribe();
  Subscription filtered_idle = bus->subscribe_correlation(make_event("x").id);
  Event corr = make_event("x");
  Subscription correlated = bus->subscribe_correlation(corr.id);
  {
    Subscription dropped = bus->subscribe();
  }
  for (int i = 0; i < 300; ++i) {
    Event e = make_event("s");
    e.correlation_id = corr.id;
    ASSERT_TRUE(bus->publish(e).has_value());
  }
  // Nobody reads during 300 publishes, yet every one is queued; the dropped subscription did not
  // make any publish fail.
  EXPECT_EQ(idle.pending(), 300u);
  EXPECT_EQ(correlated.pending(), 300u);
  // This subscription's correlation id is never used by a published event.
  EXPECT_EQ(filtered_idle.pending(), 0u);
  auto got = drain(idle);
  ASSERT_EQ(got.size(), 300u);
  // All events share stream "s", so sequences run 1 to 300 in publish order.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->sequence, i + 1);
  // A new subscriber only sees what is published after it registered.
  Subscription late = bus->subscribe();
  EXPECT_EQ(late.pending(), 0u);
}

TEST(EventBus, SubscribersDrainThenSeeTheEndWhenTheBusGoes) {
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_unique<EventBus>(store);
  Subscription sub = bus->subscribe();
  ASSERT_TRUE(bus->publish(make_event("s")).has_value());
  // Destroying the bus does not discard what is already queued: one event is still received, then
  // Closed.
  bus.reset();
  EXPECT_TRUE(sub.recv_for(1s).has_value());
  auto end = sub.recv_for(1s);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error(), task::RecvError::Closed);
}

TEST(EventBus, BusesOverOneStoreShareOnlyTheStore) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  EventBus one(store);
  EventBus two(store);
  Subscription on_two = two.subscribe();
  ASSERT_TRUE(one.publish(make_event("s")).has_value());
  // A second bus on the same store does not receive the first bus's publishes; only
  // deliver_persisted brings the stored row across.
  EXPECT_TRUE(drain(on_two).empty());
  auto stored = store->read_all(0, 10);
  ASSERT_EQ(stored->size(), 1u);
  two.deliver_persisted(std::make_shared<const Event>((*stored)[0]));
  EXPECT_EQ(drain(on_two).size(), 1u);
}

// Four threads publish 20 events each to their own stream, s0 to s3; each subscriber must see all
// 80 ids once.
TEST(EventBus, ConcurrentPublishersReachEverySubscriberOnce) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  EventBus bus(store);
  Subscription a = bus.subscribe();
  Subscription b = bus.subscribe();
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!bus.publish(make_event("s" + std::to_string(t)))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const Subscription* sub : {&a, &b}) {
    std::set<uuid::Uuid> ids;
    std::map<std::string, std::uint64_t> last;
    for (const auto& e : drain(*sub)) {
      ids.insert(e->id);
      // One publisher waits for each publish: its events arrive in its order.
      EXPECT_EQ(e->sequence, last[e->stream_id] + 1);
      last[e->stream_id] = e->sequence;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  }
}

}  // namespace
}  // namespace kelo::events
