/*
 * Tests the store's reads: whole and bounded stream reads, global reads by id, and how bad rows
 * and out-of-range bounds fail. Most tests build a LogFixture whose seven rows interleave streams
 * "a" and "b", so global ids and per-stream sequences differ. Some then damage one row with direct
 * SQL and check that the whole call fails with a given error rather than skipping the row. Bounded
 * reads are checked against unbounded ones and against EventStore's base forms.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_exec;
using testing::TempDir;

// Turns events into their sequences so cases can state expected results as plain numbers.
std::vector<std::uint64_t> sequences(const std::vector<Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

// The global order is a1 a2 b1 a3 a4 b2 a5, so rows get global ids 1 to 7 and a's third event
// (sequence 3) has global id 4.
struct LogFixture {
  TempDir dir;
  // dir is declared before store, so the directory exists when the store is opened in it.
  std::shared_ptr<SqliteEventStore> store = open_store_at(dir / "events.db");
  std::vector<Event> a;  // stream "a", sequences 1..5
  std::vector<Event> b;  // stream "b", sequences 1..2, interleaved

  LogFixture() {
    for (int i = 0; i < 5; ++i) {
      Event e = make_event("a");
      EXPECT_TRUE(store->append(e).has_value());
      a.push_back(e);
      // After a's second and fourth events (i = 1 and 3), one "b" event is appended.
      if (i % 2 == 1) {
        Event f = make_event("b");
        EXPECT_TRUE(store->append(f).has_value());
        b.push_back(f);
      }
    }
  }
};

TEST(ReadStream, BoundsAndOrder) {
  LogFixture f;
  struct Case {
    std::string stream;
    std::uint64_t from;
    std::vector<std::uint64_t> expected;
  };
  // Starts of 0 and 1 give the same rows because sequences start at 1; "A" finds nothing because
  // stream ids are case-sensitive.
  const Case cases[] = {
      {"a", 0, {1, 2, 3, 4, 5}}, {"a", 1, {1, 2, 3, 4, 5}}, {"a", 5, {5}},
      {"a", 6, {}},              {"b", 0, {1, 2}},          {"A", 0, {}},
      {"missing", 0, {}},
  };
  for (const auto& c : cases) {
    auto events = f.store->read_stream(c.stream, c.from);
    ASSERT_TRUE(events.has_value()) << events.error().to_string();
    EXPECT_EQ(sequences(*events), c.expected) << c.stream << " from " << c.from;
  }
  auto all = f.store->read_stream("a", 0);
  EXPECT_EQ(*all, f.a);  // every field round-trips
}

TEST(ReadStreamBatch, BoundedPiecesOfTheStream) {
  LogFixture f;
  struct Case {
    std::string stream;
    std::uint64_t from;
    std::uint64_t limit;
    std::vector<std::uint64_t> expected;
  };
  // A limit of 0 returns nothing; a limit larger than what remains returns the rest.
  const Case cases[] = {
      {"a", 0, 2, {1, 2}}, {"a", 1, 5, {1, 2, 3, 4, 5}}, {"a", 2, 100, {2, 3, 4, 5}}, {"a", 4, 1, {4}},
      {"a", 3, 0, {}},     {"a", 6, 3, {}},              {"b", 2, 9, {2}},            {"missing", 0, 9, {}},
  };
  for (const auto& c : cases) {
    auto batch = f.store->read_stream_batch(c.stream, c.from, c.limit);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    EXPECT_EQ(sequences(*batch), c.expected) << c.stream << " from " << c.from << " limit " << c.limit;
    // The interface's own form (read the rest, keep the first `limit`) gives the same events.
    auto fallback = f.store->EventStore::read_stream_batch(c.stream, c.from, c.limit);
    EXPECT_EQ(*fallback, *batch);
  }
  // Pieces put together are the whole stream, every field included.
  std::vector<Event> joined;
  // Each piece starts after the last sequence of the one before: {1,2}, {3,4}, {5}; the short
  // third piece ends the loop.
  for (std::uint64_t from = 1;;) {
    auto piece = *f.store->read_stream_batch("a", from, 2);
    joined.insert(joined.end(), piece.begin(), piece.end());
    if (piece.size() < 2) break;
    from = piece.back().sequence + 1;
  }
  EXPECT_EQ(joined, f.a);

  // Only the rows asked for are decoded: a bad row after the piece is not met.
  sql_exec(f.dir / "events.db", "UPDATE events SET data = 'not json' WHERE stream_id = 'a' AND sequence = 3");
  // Two rows from 1 stop before the bad sequence 3; three rows reach it and fail.
  EXPECT_EQ(sequences(*f.store->read_stream_batch("a", 1, 2)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(f.store->read_stream_batch("a", 1, 3).error().to_string(),
            "serialization error: expected ident at line 1 column 2");
  // A limit of 2^63 fails with a connection error.
  EXPECT_EQ(f.store->read_stream_batch("a", 1, std::uint64_t{1} << 63).error(),
            StoreError::connection("out of range integral type conversion attempted"));
}

TEST(ReadAll, PagesByGlobalIdInAppendOrder) {
  LogFixture f;
  auto max = f.store->max_global_id();
  ASSERT_EQ(*max, 7u);
  // The first argument is exclusive: from 0 gives ids 1 to 3, from 3 starts at id 4, and from 7,
  // or with a second argument of 0, gives nothing.
  auto first = f.store->read_all_with_ids(0, 3);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].first, 1u);
  EXPECT_EQ((*first)[2].first, 3u);
  EXPECT_EQ((*first)[1].second, f.a[1]);
  EXPECT_EQ((*first)[2].second, f.b[0]);  // appended between a's second and third
  auto rest = f.store->read_all_with_ids(3, 100);
  ASSERT_EQ(rest->size(), 4u);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, e] : *rest) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_TRUE(f.store->read_all_with_ids(7, 10)->empty());
  EXPECT_TRUE(f.store->read_all_with_ids(0, 0)->empty());

  // read_all gives the same events as read_all_with_ids, without the ids.
  auto plain = f.store->read_all(3, 100);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), rest->size());
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*plain)[i], (*rest)[i].second);
}

TEST(ReadAll, MaxGlobalIdOfNewLog) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  // An empty log reports 0 rather than an error.
  EXPECT_EQ(*store->max_global_id(), 0u);
  Event e = make_event("s");
  ASSERT_TRUE(store->append(e).has_value());
  EXPECT_EQ(*store->max_global_id(), 1u);
}

TEST(ReadEvents, SequenceComesFromTheColumn) {
  LogFixture f;
  // Changes only the column to 40; the row's JSON keeps its old sequence.
  sql_exec(f.dir / "events.db", "UPDATE events SET sequence = 40 WHERE stream_id = 'a' AND sequence = 4");
  auto stream = f.store->read_stream("a", 40);
  ASSERT_EQ(stream->size(), 1u);
  EXPECT_EQ((*stream)[0].id, f.a[3].id);
  // Both reads report the column's 40.
  EXPECT_EQ((*stream)[0].sequence, 40u);
  auto all = f.store->read_all_with_ids(0, 100);
  bool found = false;
  for (const auto& [id, e] : *all) {
    if (e.id == f.a[3].id) {
      found = true;
      EXPECT_EQ(e.sequence, 40u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(ReadEvents, BadRowsFailTheWholeCall) {
  struct Case {
    const char* update;
    std::uint64_t from_seq;   // read_stream("a", from_seq)
    const char* stream_error; // expected error of read_stream (empty: success)
    const char* all_error;    // expected error of read_all_with_ids(0, 100)
  };
  // Each case damages a's sequence 3 (global id 4). Column positions in the messages differ
  // because the two reads put data and sequence at different indexes.
  const Case cases[] = {
      {"data = 'not json'", 1, "serialization error: expected ident at line 1 column 2",
       "serialization error: expected ident at line 1 column 2"},
      {"data = 'not json'", 4, "", "serialization error: expected ident at line 1 column 2"},
      {"data = x'41'", 1, "connection error: Invalid column type Blob at index: 0, name: data",
       "connection error: Invalid column type Blob at index: 1, name: data"},
      {"data = CAST(x'c328' AS TEXT)", 1, "connection error: Invalid UTF-8 text at index: 0, name: data",
       "connection error: Invalid UTF-8 text at index: 1, name: data"},
      {"sequence = 'abc'", 0, "connection error: Invalid column type Text at index: 1, name: sequence",
       "connection error: Invalid column type Text at index: 2, name: sequence"},
      // The stream's condition (sequence >= 0) leaves the negative row out; the global read meets it.
      {"sequence = -3", 0, "", "connection error: Integer -3 out of range at index 2"},
  };
  for (const auto& c : cases) {
    LogFixture f;
    sql_exec(f.dir / "events.db",
             std::string("UPDATE events SET ") + c.update + " WHERE stream_id = 'a' AND sequence = 3");
    auto stream = f.store->read_stream("a", c.from_seq);
    // An empty expected error means the stream read must succeed without the damaged row: from 4
    // it starts past it, and at -3 the stream's condition leaves it out.
    if (*c.stream_error == '\0') {
      ASSERT_TRUE(stream.has_value()) << c.update;
      const std::vector<std::uint64_t> expected =
          c.from_seq == 4 ? std::vector<std::uint64_t>{4, 5} : std::vector<std::uint64_t>{1, 2, 4, 5};
      EXPECT_EQ(sequences(*stream), expected);
    } else {
      ASSERT_FALSE(stream.has_value()) << c.update;
      EXPECT_EQ(stream.error().to_string(), c.stream_error);
    }
    auto all = f.store->read_all_with_ids(0, 100);
    ASSERT_FALSE(all.has_value()) << c.update;
    EXPECT_EQ(all.error().to_string(), c.all_error);
    // read_all fails with exactly the same error as read_all_with_ids.
    EXPECT_EQ(f.store->read_all(0, 100).error(), all.error());
  }
}

TEST(ReadEvents, BoundsAboveSignedRangeAreRefused) {
  LogFixture f;
  // 2^63, one above the largest signed 64-bit value.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  const StoreError expected = StoreError::connection("out of range integral type conversion attempted");
  EXPECT_EQ(f.store->read_stream("a", huge).error(), expected);
  EXPECT_EQ(f.store->read_all_with_ids(huge, 1).error(), expected);
  EXPECT_EQ(f.store->read_all_with_ids(0, UINT64_MAX).error(), expected);
  EXPECT_EQ(f.store->read_all(0, huge).error(), expected);
  // One below 2^63 is accepted and returns all seven rows.
  EXPECT_EQ(f.store->read_all_with_ids(0, huge - 1)->size(), 7u);
}

}  // namespace
}  // namespace kelo::events
