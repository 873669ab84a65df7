#include <gtest/gtest.h>

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "../events_store/fixture.hpp"
#include "events/store/watcher/watcher.hpp"
#include "fake_store.hpp"

namespace kelo::events {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;
using testing::make_event;
using testing::open_store_at;
using testing::TempDir;

// Receives until `n` events arrived or `timeout` passed.
std::vector<SharedEvent> receive(const Subscription& sub, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  std::vector<SharedEvent> out;
  const auto deadline = task::deadline_after(timeout);
  while (out.size() < n) {
    auto e = sub.recv(task::CancelToken::never(), deadline);
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

bool drain_empty(const Subscription& sub) { return !sub.try_recv().has_value(); }

std::vector<FakeStore::Call> reads_of(const FakeStore& store) {
  std::vector<FakeStore::Call> out;
  for (const auto& c : store.calls()) {
    if (c.op == "read") out.push_back(c);
  }
  return out;
}

// The index of the last read that started at `from` (calls.size() when there is none).
std::size_t last_read_from(const std::vector<FakeStore::Call>& calls, std::uint64_t from) {
  std::size_t found = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == "read" && calls[i].from == from) found = i;
  }
  return found;
}

// Waits (bounded) until the fake has seen at least `n` calls.
void wait_for_calls(const FakeStore& store, std::size_t n) {
  for (int i = 0; i < 2000 && store.calls().size() < n; ++i) std::this_thread::sleep_for(5ms);
}

TEST(StoreWatcher, SkipsHistoryAndReadsBacklogInBatches) {
  auto store = std::make_shared<FakeStore>();
  store->add_rows(10);  // history at the start
  auto bus = std::make_shared<EventBus>(store);
  Subscription sub = bus->subscribe();
  WatcherConfig config;
  config.poll_interval = 1s;
  auto watcher = StoreWatcher::spawn(store, bus, config);
  ASSERT_TRUE(watcher.has_value());
  wait_for_calls(*store, 2);  // the start query and a first read
  store->add_rows(300);
  auto got = receive(sub, 300);
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.front()->sequence, 11u);
  EXPECT_EQ(got.back()->sequence, 310u);
  watcher->shutdown();

  // The tick that found the rows read one full batch and, at once, the rest, then paused.
  auto calls = store->calls();
  const std::size_t first = last_read_from(calls, 10);
  ASSERT_LT(first + 1, calls.size());
  EXPECT_EQ(calls[first].limit, 256u);
  EXPECT_EQ(calls[first + 1].op, "read");
  EXPECT_EQ(calls[first + 1].from, 266u);
  EXPECT_LT(calls[first + 1].at - calls[first].at, 700ms);
  if (first + 2 < calls.size()) {
    EXPECT_GE(calls[first + 2].at - calls[first + 1].at, 900ms);
  }
  EXPECT_EQ(store->calls().front().op, "max");
  EXPECT_TRUE(drain_empty(sub));
}

TEST(StoreWatcher, LargeBacklogPausesAfterMaxBatches) {
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_shared<EventBus>(store);
  Subscription sub = bus->subscribe();
  WatcherConfig config;
  config.poll_interval = 300ms;
  auto watcher = StoreWatcher::spawn(store, bus, config);
  ASSERT_TRUE(watcher.has_value());
  wait_for_calls(*store, 2);
  store->add_rows(5000);
  auto got = receive(sub, 5000);
  ASSERT_EQ(got.size(), 5000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i]->sequence, i + 1);
  watcher->shutdown();

  // Find the tick that began at position 0 with rows: 16 full reads, one max query, then a pause.
  auto calls = store->calls();
  const std::size_t start = last_read_from(calls, 0);
  ASSERT_LT(start + 18, calls.size());
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(calls[start + i].op, "read");
    EXPECT_EQ(calls[start + i].from, 256 * i);
  }
  EXPECT_EQ(calls[start + 16].op, "max");
  EXPECT_EQ(calls[start + 17].op, "read");
  EXPECT_EQ(calls[start + 17].from, 4096u);
  EXPECT_GE(calls[start + 17].at - calls[start + 16].at, 250ms);
}

TEST(StoreWatcher, ZeroBatchSettingsBehaveAsOne) {
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_shared<EventBus>(store);
  Subscription sub = bus->subscribe();
  WatcherConfig config;
  config.poll_interval = 20ms;
  config.batch_size = 0;
  config.max_batches_per_tick = 0;
  config.lag_threshold.reset();
  auto watcher = StoreWatcher::spawn(store, bus, config);
  ASSERT_TRUE(watcher.has_value());
  wait_for_calls(*store, 2);
  store->add_rows(3);
  ASSERT_EQ(receive(sub, 3).size(), 3u);
  watcher->shutdown();
  for (const auto& r : reads_of(*store)) EXPECT_EQ(r.limit, 1u);
  auto calls = store->calls();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].op, "read");  // no lag query without a threshold
}

TEST(StoreWatcher, FailuresAreRetriedWithoutSkippingOrRepeating) {
  auto store = std::make_shared<FakeStore>();
  store->add_rows(4);
  store->fail_max(3);
  auto bus = std::make_shared<EventBus>(store);
  Subscription sub = bus->subscribe();
  WatcherConfig config;
  config.poll_interval = 20ms;
  auto watcher = StoreWatcher::spawn(store, bus, config);
  ASSERT_TRUE(watcher.has_value());
  wait_for_calls(*store, 5);
  // The start position is asked for until it is known; the history is never replayed.
  auto calls = store->calls();
  ASSERT_GE(calls.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(calls[i].op, "max");
  EXPECT_EQ(calls[4].op, "read");
  EXPECT_EQ(calls[4].from, 4u);

  store->fail_reads(2);
  store->add_rows(5);
  auto got = receive(sub, 5);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]->sequence, 5 + i);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(drain_empty(sub));
  watcher->shutdown();
}

TEST(StoreWatcher, ShutdownAndDrop) {
  auto store = std::make_shared<FakeStore>();
  auto bus = std::make_shared<EventBus>(store);
  WatcherConfig config;
  config.poll_interval = 1h;
  {
    auto watcher = StoreWatcher::spawn(store, bus, config);
    ASSERT_TRUE(watcher.has_value());
    wait_for_calls(*store, 2);
    const auto start = std::chrono::steady_clock::now();
    watcher->shutdown();  // ends the hour-long wait at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    watcher->shutdown();  // already ended
  }
  // Dropping the handle stops the watcher without waiting; it then lets go of the store.
  std::weak_ptr<FakeStore> weak = store;
  {
    auto watcher = StoreWatcher::spawn(store, bus, config);
    ASSERT_TRUE(watcher.has_value());
    store.reset();
    bus.reset();
  }
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

TEST(StoreWatcher, DeliversOtherProcessesRowsOnceBesideLocalPublishes) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  for (int i = 0; i < 5; ++i) {
    Event history = make_event("history");
    ASSERT_TRUE(store->append(history).has_value());
  }
  // The appending process is forked while this one has no other threads; it waits for the go signal.
  constexpr int kChild = 30;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(101);
    auto own = SqliteEventStore::open(db);
    if (!own) _exit(100);
    int failures = 0;
    for (int i = 0; i < kChild; ++i) {
      Event e = Event::create("remote", WorkflowCompleted{.success = true}, "child");
      if (!own->append(e)) ++failures;
    }
    _exit(failures);
  }
  close(go[0]);

  auto bus = std::make_shared<EventBus>(store);
  EventBus other_bus(store);  // another bus of this process over the same store
  Subscription sub = bus->subscribe();
  WatcherConfig config;
  config.poll_interval = 20ms;
  auto watcher = StoreWatcher::spawn(store, bus, config);
  if (!watcher) kill(child, SIGKILL);
  ASSERT_TRUE(watcher.has_value());
  // Let the watcher take its start position before anything new is appended.
  for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  constexpr int kLocal = 10;
  for (int i = 0; i < kLocal; ++i) ASSERT_TRUE(bus->publish(make_event("local")).has_value());
  ASSERT_TRUE(other_bus.publish(make_event("other-bus")).has_value());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::size_t total = kChild + kLocal + 1;
  auto got = receive(sub, total);
  ASSERT_EQ(got.size(), total);
  std::this_thread::sleep_for(200ms);  // a few more polls: nothing else may arrive
  EXPECT_TRUE(drain_empty(sub));
  watcher->shutdown();

  std::set<uuid::Uuid> ids;
  std::map<std::string, std::vector<std::uint64_t>> by_stream;
  for (const auto& e : got) {
    ids.insert(e->id);
    by_stream[e->stream_id].push_back(e->sequence);
  }
  EXPECT_EQ(ids.size(), total);
  EXPECT_EQ(by_stream.count("history"), 0u);
  std::vector<std::uint64_t> expected_remote(kChild);
  for (int i = 0; i < kChild; ++i) expected_remote[i] = i + 1;
  EXPECT_EQ(by_stream["remote"], expected_remote);  // the stored sequences, in id order
  EXPECT_EQ(by_stream["local"].size(), static_cast<std::size_t>(kLocal));
  EXPECT_EQ(by_stream["other-bus"], (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace kelo::events
