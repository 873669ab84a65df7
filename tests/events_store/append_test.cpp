#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "events/store/event_hash.hpp"
#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::event_from_json;
using testing::make_event;
using testing::open_store_at;
using testing::sql_rows;
using testing::sql_value;
using testing::TempDir;

using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kFixedJson =
    "{\"id\":\"00000000-0000-4000-8000-000000000001\",\"stream_id\":\"s\",\"sequence\":0,"
    "\"timestamp\":\"2025-01-02T03:04:05Z\",\"kind\":{\"type\":\"WorkflowCompleted\",\"data\":{\"success\":true}},"
    "\"correlation_id\":null,\"causation_id\":null,\"source\":\"t\"}";
constexpr const char* kFixedHash = "8a1b180b79ae25d658213dd45c6a4afabb56554ce188f3cbd10419b10c4c1cb5";

TEST(EventHash, CoversIdJsonAndPreviousHashWithoutSeparators) {
  EXPECT_EQ(event_hash("00000000-0000-4000-8000-000000000001", kFixedJson, ""), kFixedHash);
  // Moving bytes between the parts leaves the hash unchanged: there are no separators.
  EXPECT_EQ(event_hash("ab", "cd", "ef"), event_hash("a", "bcde", "f"));
  EXPECT_NE(event_hash("ab", "cd", "ef"), event_hash("ab", "cd", ""));
}

TEST(StoreAppend, FirstEventRowMatchesItsColumns) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  ASSERT_TRUE(store);
  Event event = event_from_json(kFixedJson);
  ASSERT_EQ(event.to_json(), kFixedJson);
  auto seq = store->append(event);
  ASSERT_TRUE(seq.has_value()) << seq.error().to_string();
  EXPECT_EQ(*seq, 1u);
  EXPECT_EQ(event.sequence, 1u);
  const Rows rows = sql_rows(dir / "events.db",
                             "SELECT id, event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id,"
                             " causation_id, source, prev_hash, hash FROM events");
  const Rows expected = {{"1", "00000000-0000-4000-8000-000000000001", "s", "1", "2025-01-02T03:04:05+00:00",
                          "workflow_completed", kFixedJson, "NULL", "NULL", "t", "", kFixedHash}};
  EXPECT_EQ(rows, expected);
}

TEST(StoreAppend, SequencesChainAndGlobalIdsAcrossStreams) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  ASSERT_TRUE(store);
  // The caller's sequence never chooses the number; the stored JSON keeps what the caller had.
  Event first = make_event("a");
  first.sequence = 7;
  ASSERT_EQ(*store->append(first), 1u);
  const char* order[] = {"b", "a", "b", "a"};
  for (const char* stream : order) {
    Event e = make_event(stream);
    ASSERT_TRUE(store->append(e).has_value());
  }
  const Rows rows = sql_rows(dir / "events.db", "SELECT id, stream_id, sequence FROM events ORDER BY id");
  EXPECT_EQ(rows, (Rows{{"1", "a", "1"}, {"2", "b", "1"}, {"3", "a", "2"}, {"4", "b", "2"}, {"5", "a", "3"}}));
  EXPECT_EQ(sql_value(dir / "events.db", "SELECT json_extract(data, '$.sequence') FROM events WHERE id = 1"), "7");

  // Each row's prev_hash is its predecessor's hash in the same stream, and each hash is recomputable.
  for (const char* stream : {"a", "b"}) {
    const Rows chain = sql_rows(dir / "events.db",
                                std::string("SELECT event_id, data, prev_hash, hash FROM events WHERE stream_id = '") +
                                    stream + "' ORDER BY sequence");
    std::string prev;
    for (const auto& row : chain) {
      EXPECT_EQ(row[2], prev);
      EXPECT_EQ(row[3], event_hash(row[0], row[1], row[2]));
      prev = row[3];
    }
  }
  auto read = store->read_stream("a", 1);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].sequence, 1u);  // not the 7 inside its JSON
}

TEST(StoreAppend, TimestampColumnWidthsAndOptionalIds) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  ASSERT_TRUE(store);
  struct Case {
    std::uint32_t nanos;
    const char* column;
  };
  const Case cases[] = {
      {0, "2025-01-02T03:04:05+00:00"},
      {123000000, "2025-01-02T03:04:05.123+00:00"},
      {123456000, "2025-01-02T03:04:05.123456+00:00"},
      {123456789, "2025-01-02T03:04:05.123456789+00:00"},
      {100, "2025-01-02T03:04:05.000000100+00:00"},
  };
  const time::Timestamp base = event_from_json(kFixedJson).timestamp;
  for (const auto& c : cases) {
    Event e = make_event("ts");
    e.timestamp = time::Timestamp{base.seconds, c.nanos};
    ASSERT_TRUE(store->append(e).has_value());
    EXPECT_EQ(sql_value(dir / "events.db", "SELECT timestamp FROM events WHERE event_id = '" + e.id.to_string() + "'"),
              c.column);
  }

  Event plain = make_event("ids");
  Event linked = make_event("ids");
  linked.correlation_id = plain.id;
  linked.causation_id = plain.id;
  ASSERT_TRUE(store->append(plain).has_value());
  ASSERT_TRUE(store->append(linked).has_value());
  const Rows rows = sql_rows(dir / "events.db",
                             "SELECT correlation_id IS NULL, COALESCE(correlation_id, ''), COALESCE(causation_id, '')"
                             " FROM events WHERE stream_id = 'ids' ORDER BY sequence");
  EXPECT_EQ(rows, (Rows{{"1", "", ""}, {"0", plain.id.to_string(), plain.id.to_string()}}));
}

TEST(StoreAppend, DuplicateIdFailsAndLeavesEventAndLogUnchanged) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  ASSERT_TRUE(store);
  Event event = make_event("s");
  ASSERT_EQ(*store->append(event), 1u);
  Event again = event.clone();
  again.sequence = 42;
  auto second = store->append(again);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), StoreError::connection("UNIQUE constraint failed: events.event_id"));
  EXPECT_EQ(again.sequence, 42u);
  EXPECT_EQ(sql_value(dir / "events.db", "SELECT COUNT(*) FROM events"), "1");
  // The failed append rolled back: the connection is usable and numbering continues.
  Event next = make_event("s");
  EXPECT_EQ(*store->append(next), 2u);
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{2, 0}));
}

TEST(StoreAppend, ConcurrentAppendsInOneProcessStayGapless) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  ASSERT_TRUE(store);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Event e = make_event("s");
        if (!store->append(e)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sql_rows(dir / "events.db", "SELECT COUNT(*), COUNT(DISTINCT sequence), MIN(sequence), MAX(sequence) FROM events"),
            (Rows{{"100", "100", "1", "100"}}));
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{100, 0}));
}

// Waits (bounded) until `done` holds; false when it never did.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Appends queued while a transaction is being committed share the next one. Another connection
// holds the write lock so that they queue up in a known order behind a first append; in the
// transaction they share, an append_batch whose last event fails takes back its earlier rows, a
// single duplicate fails alone, and the others get the sequences they would have got one by one.
// The first append waits for the lock within SQLite's busy timeout: on a machine so slow that
// queueing the others outlasts it, the scenario starts again (at most three times).
bool queued_appends_scenario() {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  EXPECT_TRUE(store);
  if (!store) return true;
  Event stored = make_event("other");
  EXPECT_TRUE(store->append(stored));

  auto holder = sqlite::Connection::open(db.string());
  EXPECT_TRUE(holder && holder->exec("BEGIN IMMEDIATE"));
  if (!holder || !holder->in_transaction()) return true;

  std::vector<std::thread> threads;
  std::vector<Event> batch;
  batch.push_back(make_event("s"));
  batch.push_back(make_event("s"));
  batch.push_back(stored.clone());  // already stored: the batch fails at its third event
  batch.back().stream_id = "s";
  batch[1].sequence = 5;
  StoreResult<void> batch_result;
  std::size_t failed_index = 99;
  Event first = make_event("s");
  Event dup = stored.clone();
  Event singles[3] = {make_event("s"), make_event("s"), make_event("t")};
  StoreResult<std::uint64_t> first_result, dup_result, single_results[3];

  bool queued = true;
  // The first append takes its transaction alone and waits for the write lock.
  threads.emplace_back([&] { first_result = store->append(first); });
  queued = queued && wait_until([&] {
    auto q = store->append_queue();
    return q.committing && q.waiting == 0;
  });
  // The others queue behind it, one after another.
  auto queue_next = [&](auto job) {
    const std::size_t before = store->append_queue().waiting;
    threads.emplace_back(job);
    queued = queued && wait_until([&] { return store->append_queue().waiting == before + 1; });
  };
  queue_next([&] { batch_result = store->append_batch(batch, &failed_index); });
  queue_next([&] { single_results[0] = store->append(singles[0]); });
  queue_next([&] { dup_result = store->append(dup); });
  queue_next([&] { single_results[1] = store->append(singles[1]); });
  queue_next([&] { single_results[2] = store->append(singles[2]); });
  EXPECT_TRUE(holder->exec("ROLLBACK"));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(queued);
  if (!first_result && first_result.error() == StoreError::connection("database is locked")) return false;

  EXPECT_TRUE(first_result);
  EXPECT_EQ(first_result.value_or(0), 1u);
  EXPECT_FALSE(batch_result);
  if (!batch_result) {
    EXPECT_EQ(batch_result.error(), StoreError::connection("UNIQUE constraint failed: events.event_id"));
  }
  EXPECT_EQ(failed_index, 2u);
  EXPECT_EQ(batch[0].sequence, 0u);  // unchanged on failure
  EXPECT_EQ(batch[1].sequence, 5u);
  EXPECT_EQ(batch[2].sequence, 1u);
  EXPECT_FALSE(dup_result);
  if (!dup_result) {
    EXPECT_EQ(dup_result.error(), StoreError::connection("UNIQUE constraint failed: events.event_id"));
  }
  EXPECT_EQ(single_results[0].value_or(0), 2u);  // the batch's rows were taken back: no gap
  EXPECT_EQ(single_results[1].value_or(0), 3u);
  EXPECT_EQ(single_results[2].value_or(0), 1u);
  EXPECT_EQ(singles[1].sequence, 3u);
  EXPECT_EQ(sql_rows(db, "SELECT stream_id, sequence, event_id FROM events ORDER BY id"),
            (Rows{{"other", "1", stored.id.to_string()},
                  {"s", "1", first.id.to_string()},
                  {"s", "2", singles[0].id.to_string()},
                  {"s", "3", singles[1].id.to_string()},
                  {"t", "1", singles[2].id.to_string()}}));
  EXPECT_EQ(store->verify_chain("s").value_or(ChainCounts{}), (ChainCounts{3, 0}));
  EXPECT_EQ(store->append_queue().waiting, 0u);
  EXPECT_FALSE(store->append_queue().committing);
  return true;
}

TEST(StoreAppend, QueuedAppendsShareATransactionAndFailAlone) {
  bool ran = false;
  for (int attempt = 0; attempt < 3 && !ran; ++attempt) ran = queued_appends_scenario();
  EXPECT_TRUE(ran) << "the queue never formed within SQLite's busy timeout";
}

// A batch alone in its transaction has no savepoint of its own: one that fails halfway rolls the
// whole transaction back, small or large (a large one's pages held in a larger cache meanwhile).
TEST(StoreAppend, ALoneBatchThatFailsHalfwayLeavesNothing) {
  for (std::size_t size : {3u, 700u}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const auto db = dir / "events.db";
    auto store = open_store_at(db);
    ASSERT_TRUE(store);
    Event stored = make_event("other");
    ASSERT_TRUE(store->append(stored));
    std::vector<Event> batch;
    for (std::size_t i = 0; i + 1 < size; ++i) batch.push_back(make_event("s"));
    batch.push_back(stored.clone());  // already stored
    batch.back().stream_id = "s";
    std::size_t failed = 0;
    auto r = store->append_batch(batch, &failed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::connection("UNIQUE constraint failed: events.event_id"));
    EXPECT_EQ(failed, size - 1);
    EXPECT_EQ(sql_rows(db, "SELECT COUNT(*) FROM events"), (Rows{{"1"}}));
    // The store goes on as before: the stream starts at 1, and a batch that fits is stored whole.
    batch.pop_back();
    ASSERT_TRUE(store->append_batch(batch, &failed));
    EXPECT_EQ(batch.front().sequence, 1u);
    EXPECT_EQ(store->verify_chain("s").value_or(ChainCounts{}), (ChainCounts{size - 1, 0}));
  }
}

// append_batch stores its events in order, chained into their streams, and sets their sequences.
TEST(StoreAppend, BatchStoresAllInOrder) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  Event before = make_event("a");
  ASSERT_TRUE(store->append(before));
  std::vector<Event> events;
  for (const char* stream : {"a", "b", "a", "b", "a"}) events.push_back(make_event(stream));
  events[2].sequence = 7;  // never chooses the number
  std::size_t failed = 99;
  ASSERT_TRUE(store->append_batch(events, &failed));
  EXPECT_EQ(failed, 99u);
  std::vector<std::uint64_t> sequences;
  for (const Event& e : events) sequences.push_back(e.sequence);
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{2, 1, 3, 2, 4}));
  EXPECT_EQ(*store->verify_chain("a"), (ChainCounts{4, 0}));
  EXPECT_EQ(*store->verify_chain("b"), (ChainCounts{2, 0}));
  auto ids = sql_rows(db, "SELECT event_id FROM events WHERE id > 1 ORDER BY id");
  ASSERT_EQ(ids.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(ids[i][0], events[i].id.to_string());
  std::vector<Event> none;
  EXPECT_TRUE(store->append_batch(none, nullptr));
}

// Many threads appending one by one and in batches, to streams of their own and one they share:
// every stream numbered without gap or repeat, every chain intact, every caller told its number.
TEST(StoreAppend, ConcurrentSinglesAndBatchesAcrossStreams) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::vector<std::vector<std::pair<std::string, std::uint64_t>>> told(kThreads);  // (event id, sequence)
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        Event single = make_event(i % 2 ? own : "shared");
        if (auto r = store->append(single); r && *r == single.sequence) {
          told[t].emplace_back(single.id.to_string(), single.sequence);
        } else {
          ++failures;
        }
        std::vector<Event> pair;
        pair.push_back(make_event(own));
        pair.push_back(make_event("shared"));
        if (!store->append_batch(pair, nullptr)) ++failures;
        for (const Event& e : pair) told[t].emplace_back(e.id.to_string(), e.sequence);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& stream : sql_rows(db, "SELECT DISTINCT stream_id FROM events")) {
    auto stats = sql_rows(db, "SELECT COUNT(*), COUNT(DISTINCT sequence), MIN(sequence), MAX(sequence) FROM events "
                              "WHERE stream_id = '" + stream[0] + "'");
    EXPECT_EQ(stats[0][0], stats[0][1]) << stream[0];
    EXPECT_EQ(stats[0][2], "1") << stream[0];
    EXPECT_EQ(stats[0][3], stats[0][0]) << stream[0];
    auto counts = store->verify_chain(stream[0]);
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(std::to_string(counts->verified), stats[0][0]);
  }
  std::size_t checked = 0;
  for (const auto& list : told) {
    for (const auto& [id, seq] : list) {
      EXPECT_EQ(sql_value(db, "SELECT sequence FROM events WHERE event_id = '" + id + "'"), std::to_string(seq));
      ++checked;
    }
  }
  EXPECT_EQ(checked, static_cast<std::size_t>(kThreads * kRounds * 3));
}

}  // namespace
}  // namespace kelo::events
