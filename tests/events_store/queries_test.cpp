/*
 * Tests the per-stream queries: last sequence, count by kind tag, the stream list, unmatched
 * correlations, and reads by kind and by stream family. The kind and family reads are compared,
 * for many starts and limits, with EventStore's own base forms called through a qualified name.
 * Together these pin down the exact results the SQLite store gives. The checkpoint test runs with
 * a second connection that holds an open read transaction. Several tests break rows with direct
 * SQL to check which rows a query decodes and how a bad one fails.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_exec;
using testing::TempDir;

using Streams = std::vector<std::pair<std::string, std::uint64_t>>;

// Builds an event counted under the tag "tool_call_completed" in the cases below, where
// make_event's rows count under "workflow_completed".
Event tool_completed(const std::string& stream) {
  return Event::create(stream, ToolCallCompleted{.call_id = "c", .result = "r", .result_preview = "r"}, "test");
}

TEST(StreamQueries, LastSequenceAndCount) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  // A stream with no rows reports 0 rather than an error.
  EXPECT_EQ(*store->last_sequence("run-1"), 0u);
  for (int i = 0; i < 2; ++i) {
    Event e = make_event("run-1");
    ASSERT_TRUE(store->append(e).has_value());
  }
  Event tool = tool_completed("run-1");
  ASSERT_TRUE(store->append(tool).has_value());
  // Differs from "run-1" only in letter case, so it must be kept apart.
  Event other = make_event("Run-1");
  ASSERT_TRUE(store->append(other).has_value());

  EXPECT_EQ(*store->last_sequence("run-1"), 3u);
  EXPECT_EQ(*store->last_sequence("Run-1"), 1u);
  // Stream ids are matched whole and case-sensitively: "run" is a prefix of both streams yet has
  // no rows.
  EXPECT_EQ(*store->last_sequence("run"), 0u);

  struct Case {
    std::string stream;
    std::optional<std::string_view> tag;
    std::uint64_t expected;
  };
  // With no tag every row of the stream counts (2 + 1 = 3 for "run-1"). A tag must equal the
  // snake_case tag exactly, so the type name "ToolCallCompleted" and the empty tag count nothing.
  const Case cases[] = {
      {"run-1", std::nullopt, 3},
      {"run-1", "workflow_completed", 2},
      {"run-1", "tool_call_completed", 1},
      {"run-1", "ToolCallCompleted", 0},
      {"run-1", "", 0},
      {"Run-1", std::nullopt, 1},
      {"unknown", std::nullopt, 0},
      {"unknown", "workflow_completed", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*store->count(c.stream, c.tag), c.expected) << c.stream << " " << c.tag.value_or("<none>");
  }
}

TEST(StreamQueries, ListStreamsInByteOrderWithLegacyRows) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  EXPECT_TRUE(store->list_streams()->empty());
  // "a" is appended twice, so its count is 2.
  for (const char* stream : {"a", "B", "run-9", "run-10", "r:step:x", "r", "a"}) {
    Event e = make_event(stream);
    ASSERT_TRUE(store->append(e).has_value());
  }
  Event legacy = make_event("r");
  // Inserts a row straight through SQL, without the hash columns and with sequence 9; it is still
  // listed under "r".
  sql_exec(dir / "events.db",
           "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) VALUES ('" +
               legacy.id.to_string() + "', 'r', 9, 't', 'k', '" + legacy.to_json() + "', 'x');");
  // Byte order puts "B" (0x42) before "a" (0x61), "r" before "r:step:x" as its prefix, and
  // "run-10" before "run-9" since '1' sorts before '9'. The 2 beside "r" is its row count,
  // although its largest sequence is 9.
  EXPECT_EQ(*store->list_streams(),
            (Streams{{"B", 1}, {"a", 2}, {"r", 2}, {"r:step:x", 1}, {"run-10", 1}, {"run-9", 1}}));
}

TEST(StreamQueries, FindUnmatched) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  const std::string requested = "workflow_completed";
  const std::string matched = "tool_call_completed";
  EXPECT_TRUE(store->find_unmatched(requested, matched)->empty());

  const Event c1 = make_event("x");  // only their ids serve as correlation ids
  const Event c2 = make_event("x");
  const Event c3 = make_event("x");
  // Returns a copy of `e` carrying `corr`'s id as its correlation id.
  auto with = [](Event e, const Event& corr) {
    e.correlation_id = corr.id;
    return e;
  };
  std::vector<Event> log = {
      make_event("s1"),                        // no correlation id: never returned
      with(make_event("s1"), c1),              // matched later in another stream
      with(make_event("s1"), c2),              // unmatched
      with(tool_completed("s2"), c3),          // a match appended before
      with(make_event("s1"), c3),              //   ... excludes this one
      with(make_event("s2"), c2),              // unmatched, same correlation as the second
      with(tool_completed("s3"), c1),
  };
  for (auto& e : log) {
    // Zero before append so the stored JSON carries sequence 0; append changes the entry's
    // sequence, which is why the comparison below resets it.
    e.sequence = 0;
    ASSERT_TRUE(store->append(e).has_value());
  }
  auto found = store->find_unmatched(requested, matched);
  ASSERT_TRUE(found.has_value());
  // Only log[2] and log[5] qualify, in append order. log[1] is matched by log[6] in stream s3
  // appended after it, log[4] by log[3] appended before it, and log[0] has no correlation id.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, log[2].id);
  EXPECT_EQ((*found)[1].id, log[5].id);
  // Returned as stored: the JSON's sequence (0), not the assigned one.
  EXPECT_EQ((*found)[0].sequence, 0u);
  EXPECT_EQ((*found)[1].sequence, 0u);
  Event expected = log[2];
  expected.sequence = 0;
  EXPECT_EQ((*found)[0], expected);

  // With matched equal to requested, every correlated candidate matches at least itself, so none
  // is returned.
  EXPECT_TRUE(store->find_unmatched(requested, requested)->empty());
  // A matched kind that no row has leaves all four correlated workflow_completed rows (log[1],
  // log[2], log[4], log[5]) unmatched.
  EXPECT_EQ(store->find_unmatched(requested, "nothing")->size(), 4u);
  EXPECT_TRUE(store->find_unmatched("nothing", matched)->empty());

  sql_exec(dir / "events.db", "UPDATE events SET data = '{}' WHERE event_id = '" + log[0].id.to_string() + "'");
  EXPECT_TRUE(store->find_unmatched(requested, matched).has_value());  // the broken row is not selected
  // log[5] would be returned, so its broken data fails the whole call with a Serialization error
  // instead of being skipped.
  sql_exec(dir / "events.db", "UPDATE events SET data = '{}' WHERE event_id = '" + log[5].id.to_string() + "'");
  auto broken = store->find_unmatched(requested, matched);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::Serialization);
}

// The kind read through the index against the interface's own form, which pages through the whole log
// and keeps the matches: the same rows, ids, streams and events for every start and bound.
TEST(StreamQueries, ReadKindsAsTheWholeLogRead) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  std::vector<Event> log;
  // 2600 events over seven streams: every fifth is a tool call, every eleventh of the rest an
  // approval request, the others make_event rows. The edits below treat global ids as i + 1, so id
  // 1 is a tool call and id 10 (i = 9) a workflow_completed row.
  for (int i = 0; i < 2600; ++i) {
    const std::string stream = "run-" + std::to_string(i % 7);
    if (i % 5 == 0) log.push_back(tool_completed(stream));
    else if (i % 11 == 0) log.push_back(Event::create(stream, ApprovalRequested{"a" + std::to_string(i), stream, "d", std::nullopt, "ops"}, "t"));
    else log.push_back(make_event(stream, i % 3 == 0));
  }
  ASSERT_TRUE(store->append_batch(log, nullptr).has_value());
  // A row whose stored stream differs from the stream its JSON names is given under the stored one.
  sql_exec(dir / "events.db", "UPDATE events SET stream_id = 'moved' WHERE id = 10");

  // Compares only global_id and event and treats two failures as equal; the stored stream is
  // checked separately below.
  auto same = [](const StoreResult<std::vector<StoredEvent>>& a, const StoreResult<std::vector<StoredEvent>>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      const auto& x = (*a)[i];
      const auto& y = (*b)[i];
      if (x.global_id != y.global_id || x.event != y.event) return false;
    }
    return true;
  };
  // The sets include a repeated kind, a kind no row has and the empty set.
  const std::vector<std::vector<std::string_view>> kind_sets = {
      {"tool_call_completed"},
      {"approval_requested", "workflow_completed"},
      {"workflow_completed", "tool_call_completed", "approval_requested", "tool_call_completed"},
      {"nothing"},
      {},
  };
  for (const auto& kinds : kind_sets) {
    // Starts cover zero, the moved row's neighbourhood, the last id 2600 and beyond it; limits run
    // from 0 to far above the row count.
    for (std::uint64_t from : {0u, 1u, 9u, 10u, 1500u, 2600u, 5000u}) {
      for (std::uint64_t limit : {0u, 1u, 3u, 1024u, 100000u}) {
        SCOPED_TRACE(::testing::Message() << kinds.size() << " kinds from " << from << " limit " << limit);
        auto indexed = store->read_kinds(kinds, from, limit);
        // The qualified call skips virtual dispatch and runs EventStore's own read_kinds.
        auto whole = store->EventStore::read_kinds(kinds, from, limit);
        ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
        EXPECT_TRUE(same(indexed, whole));
        // Rows must come out in strictly rising global id.
        for (std::size_t i = 1; i < indexed->size(); ++i) EXPECT_LT((*indexed)[i - 1].global_id, (*indexed)[i].global_id);
      }
    }
  }
  auto all_tools = store->read_kinds(std::vector<std::string_view>{"workflow_completed"}, 0, 100000);
  ASSERT_TRUE(all_tools.has_value());
  for (const auto& row : *all_tools) {
    // stream_id is the stored column, so row 10 reports "moved" while its decoded event keeps the
    // stream its JSON names.
    EXPECT_EQ(row.stream_id, row.global_id == 10 ? "moved" : row.event.stream_id);
    EXPECT_EQ(row.event.kind.kind_tag(), "workflow_completed");
  }
  EXPECT_TRUE(std::any_of(all_tools->begin(), all_tools->end(), [](const StoredEvent& r) { return r.global_id == 10; }));

  // A matching row that does not decode fails the read; one of another kind is not read.
  sql_exec(dir / "events.db", "UPDATE events SET data = '{' WHERE id = 1");  // a tool call
  EXPECT_TRUE(store->read_kinds(std::vector<std::string_view>{"workflow_completed"}, 0, 100000).has_value());
  // Adding the tool kind brings row 1 into the first ten matches, so its bad JSON fails the read
  // with a Serialization error.
  auto broken = store->read_kinds(std::vector<std::string_view>{"workflow_completed", "tool_call_completed"}, 0, 10);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::Serialization);
}

// A stream with the streams under a prefix, through the stream index, against the interface's own
// form over the whole log: the same rows for every start and bound, whatever lies around the range.
TEST(StreamQueries, ReadStreamFamilyAsTheWholeLogRead) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  // Near misses around "run:step:" (no trailing colon, "x" in place of ':', a deeper level, "ru",
  // a name ending in byte 0x7f) test where the prefix range ends.
  const std::string streams[] = {"run", "run:step:a", "run:step:b", "run:step", "run:stepx", "run-2", "ru",
                                 "run:step:a:deeper", "other", "run:step:\x7f"};
  std::vector<Event> log;
  // 7 and 10 share no factor, so (i * 7) % 10 cycles through all ten streams, 130 rows each.
  for (int i = 0; i < 1300; ++i) log.push_back(make_event(streams[(i * 7) % std::size(streams)]));
  ASSERT_TRUE(store->append_batch(log, nullptr).has_value());
  // Stricter than the read_kinds comparison: stream_id must match too, and any failure counts as a
  // difference.
  auto same = [](const StoreResult<std::vector<StoredEvent>>& a, const StoreResult<std::vector<StoredEvent>>& b) {
    if (!a || !b) return false;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
      if ((*a)[i].global_id != (*b)[i].global_id || (*a)[i].stream_id != (*b)[i].stream_id ||
          (*a)[i].event != (*b)[i].event)
        return false;
    return true;
  };
  // Pairs cover a prefix under the stream, an empty prefix, a prefix equal to the stream, a stream
  // shorter than its prefix, and prefixes ending in byte 0xff.
  const std::pair<std::string, std::string> families[] = {
      {"run", "run:step:"}, {"run", ""}, {"run:step:a", "run:step:a"}, {"ru", "run"}, {"nothing", "run:step:\xff"},
      {"other", "\xff"}};
  for (const auto& [stream, prefix] : families) {
    for (std::uint64_t from : {0u, 1u, 640u, 1300u}) {
      for (std::uint64_t limit : {0u, 1u, 5u, 256u, 100000u}) {
        SCOPED_TRACE(::testing::Message() << stream << " " << prefix << " from " << from << " limit " << limit);
        auto indexed = store->read_stream_family(stream, prefix, from, limit);
        ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
        EXPECT_TRUE(same(indexed, store->EventStore::read_stream_family(stream, prefix, from, limit)));
      }
    }
  }
  auto family = store->read_stream_family("run", "run:step:", 0, 100000);
  ASSERT_TRUE(family.has_value());
  EXPECT_FALSE(family->empty());
  // "run:step" and "run:stepx" lack the full prefix, so each row returned is "run" or lies under
  // "run:step:".
  for (const auto& row : *family) EXPECT_TRUE(row.stream_id == "run" || row.stream_id.starts_with("run:step:"));
}

TEST(StreamQueries, CheckpointSucceedsOnNewAndBusyLogs) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  EXPECT_TRUE(store->checkpoint().has_value());
  Event e = make_event("s");
  ASSERT_TRUE(store->append(e).has_value());
  // Another connection holding a read transaction does not make a passive checkpoint fail.
  auto reader = sqlite::Connection::open((dir / "events.db").string());
  ASSERT_TRUE(reader.has_value());
  // Leaves a read transaction open across the next append and checkpoint.
  ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM events;").has_value());
  Event more = make_event("s");
  ASSERT_TRUE(store->append(more).has_value());
  EXPECT_TRUE(store->checkpoint().has_value());
  ASSERT_TRUE(reader->exec("COMMIT").has_value());
  // After the reader commits, both events read back intact and in append order.
  EXPECT_EQ(*store->read_stream("s", 0), (std::vector<Event>{e, more}));
}

}  // namespace
}  // namespace kelo::events
