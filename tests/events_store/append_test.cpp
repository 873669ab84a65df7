#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kelo::events
