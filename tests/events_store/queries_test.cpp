#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_exec;
using testing::TempDir;

using Streams = std::vector<std::pair<std::string, std::uint64_t>>;

Event tool_completed(const std::string& stream) {
  return Event::create(stream, ToolCallCompleted{.call_id = "c", .result = "r", .result_preview = "r"}, "test");
}

TEST(StreamQueries, LastSequenceAndCount) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  EXPECT_EQ(*store->last_sequence("run-1"), 0u);
  for (int i = 0; i < 2; ++i) {
    Event e = make_event("run-1");
    ASSERT_TRUE(store->append(e).has_value());
  }
  Event tool = tool_completed("run-1");
  ASSERT_TRUE(store->append(tool).has_value());
  Event other = make_event("Run-1");
  ASSERT_TRUE(store->append(other).has_value());

  EXPECT_EQ(*store->last_sequence("run-1"), 3u);
  EXPECT_EQ(*store->last_sequence("Run-1"), 1u);
  EXPECT_EQ(*store->last_sequence("run"), 0u);

  struct Case {
    std::string stream;
    std::optional<std::string_view> tag;
    std::uint64_t expected;
  };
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
  for (const char* stream : {"a", "B", "run-9", "run-10", "r:step:x", "r", "a"}) {
    Event e = make_event(stream);
    ASSERT_TRUE(store->append(e).has_value());
  }
  Event legacy = make_event("r");
  sql_exec(dir / "events.db",
           "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) VALUES ('" +
               legacy.id.to_string() + "', 'r', 9, 't', 'k', '" + legacy.to_json() + "', 'x');");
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
    e.sequence = 0;
    ASSERT_TRUE(store->append(e).has_value());
  }
  auto found = store->find_unmatched(requested, matched);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, log[2].id);
  EXPECT_EQ((*found)[1].id, log[5].id);
  // Returned as stored: the JSON's sequence (0), not the assigned one.
  EXPECT_EQ((*found)[0].sequence, 0u);
  EXPECT_EQ((*found)[1].sequence, 0u);
  Event expected = log[2];
  expected.sequence = 0;
  EXPECT_EQ((*found)[0], expected);

  EXPECT_TRUE(store->find_unmatched(requested, requested)->empty());
  EXPECT_EQ(store->find_unmatched(requested, "nothing")->size(), 4u);
  EXPECT_TRUE(store->find_unmatched("nothing", matched)->empty());

  sql_exec(dir / "events.db", "UPDATE events SET data = '{}' WHERE event_id = '" + log[0].id.to_string() + "'");
  EXPECT_TRUE(store->find_unmatched(requested, matched).has_value());  // the broken row is not selected
  sql_exec(dir / "events.db", "UPDATE events SET data = '{}' WHERE event_id = '" + log[5].id.to_string() + "'");
  auto broken = store->find_unmatched(requested, matched);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::Serialization);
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
  ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM events;").has_value());
  Event more = make_event("s");
  ASSERT_TRUE(store->append(more).has_value());
  EXPECT_TRUE(store->checkpoint().has_value());
  ASSERT_TRUE(reader->exec("COMMIT").has_value());
  EXPECT_EQ(*store->read_stream("s", 0), (std::vector<Event>{e, more}));
}

}  // namespace
}  // namespace kelo::events
