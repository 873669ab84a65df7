#include <gtest/gtest.h>

#include <functional>

#include "events/store/event_hash.hpp"
#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_exec;
using testing::sql_value;
using testing::TempDir;

// A store holding stream "s" with three appended events.
struct ChainFixture {
  TempDir dir;
  std::shared_ptr<SqliteEventStore> store = open_store_at(dir / "events.db");
  std::vector<Event> events;

  ChainFixture() {
    for (int i = 0; i < 3; ++i) {
      Event e = make_event("s");
      EXPECT_TRUE(store->append(e).has_value());
      events.push_back(std::move(e));
    }
  }
  std::string col(const std::string& column, int seq) {
    return sql_value(dir / "events.db",
                     "SELECT " + column + " FROM events WHERE stream_id = 's' AND sequence = " + std::to_string(seq));
  }
  void set(const std::string& assignment, int seq) {
    sql_exec(dir / "events.db",
             "UPDATE events SET " + assignment + " WHERE stream_id = 's' AND sequence = " + std::to_string(seq));
  }
};

TEST(VerifyChain, CountsVerifiedAndLegacyRows) {
  ChainFixture f;
  EXPECT_EQ(*f.store->verify_chain("s"), (ChainCounts{3, 0}));
  EXPECT_EQ(*f.store->verify_chain("never-used"), (ChainCounts{0, 0}));

  // Legacy rows (no hash) before a chain: the chain starts at '' after them.
  const auto db = f.dir / "events.db";
  for (int i = 1; i <= 2; ++i) {
    Event legacy = make_event("mixed");
    sql_exec(db, "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) VALUES ('" +
                     legacy.id.to_string() + "', 'mixed', " + std::to_string(i) + ", 't', 'k', '" + legacy.to_json() +
                     "', 'x');");
  }
  EXPECT_EQ(*f.store->verify_chain("mixed"), (ChainCounts{0, 2}));
  for (int i = 0; i < 3; ++i) {
    Event e = make_event("mixed");
    ASSERT_EQ(*f.store->append(e), static_cast<std::uint64_t>(3 + i));
  }
  EXPECT_EQ(*f.store->verify_chain("mixed"), (ChainCounts{3, 2}));
}

TEST(VerifyChain, TamperingIsReportedAtTheFirstBadRow) {
  struct Case {
    const char* what;
    std::function<std::string(ChainFixture&)> tamper;  // changes the log, returns the expected error text
  };
  const std::vector<Case> cases = {
      {"data",
       [](ChainFixture& f) {
         f.set("data = replace(data, '\"source\":\"test\"', '\"source\":\"tesT\"')", 2);
         const std::string id = f.col("event_id", 2);
         const std::string computed = event_hash(id, f.col("data", 2), f.col("prev_hash", 2));
         return "Hash chain broken at event " + id + ": hash mismatch (computed '" + computed + "', stored '" +
                f.col("hash", 2) + "')";
       }},
      {"hash",
       [](ChainFixture& f) {
         const std::string stored = std::string(64, 'a');
         const std::string computed = f.col("hash", 3);
         f.set("hash = '" + stored + "'", 3);
         return "Hash chain broken at event " + f.col("event_id", 3) + ": hash mismatch (computed '" + computed +
                "', stored '" + stored + "')";
       }},
      {"prev_hash",
       [](ChainFixture& f) {
         const std::string expected = f.col("hash", 1);
         f.set("prev_hash = 'bogus'", 2);
         return "Hash chain broken at event " + f.col("event_id", 2) + ": prev_hash mismatch (expected '" + expected +
                "', got 'bogus')";
       }},
      {"first prev_hash",
       [](ChainFixture& f) {
         f.set("prev_hash = 'x'", 1);
         return "Hash chain broken at event " + f.col("event_id", 1) + ": prev_hash mismatch (expected '', got 'x')";
       }},
      {"hash cleared",
       [](ChainFixture& f) {
         // Rows without a hash only ever precede a stream's chain: one after a hashed row was stripped.
         f.set("hash = ''", 2);
         return "Hash chain broken at event " + f.col("event_id", 2) + ": hash missing after hashed events";
       }},
      {"hash cleared on the last row, its payload rewritten",
       [](ChainFixture& f) {
         f.set("hash = '', prev_hash = '', data = replace(data, '\"source\":\"test\"', '\"source\":\"tesT\"')", 3);
         return "Hash chain broken at event " + f.col("event_id", 3) + ": hash missing after hashed events";
       }},
      {"kind tag",
       [](ChainFixture& f) {
         const std::string tag = f.col("kind_tag", 3);
         f.set("kind_tag = 'workflow_started'", 3);
         return "Hash chain broken at event " + f.col("event_id", 3) + ": kind_tag mismatch (expected '" + tag +
                "', got 'workflow_started')";
       }},
      {"correlation id",
       [](ChainFixture& f) {
         f.set("correlation_id = '00000000-0000-4000-8000-000000000000'", 2);
         return "Hash chain broken at event " + f.col("event_id", 2) +
                ": correlation_id mismatch (expected null, got '00000000-0000-4000-8000-000000000000')";
       }},
      {"stream id",
       [](ChainFixture& f) {
         // The stream's first row moved away and another's put in its place: its JSON names its own stream.
         Event stranger = make_event("t");
         EXPECT_TRUE(f.store->append(stranger).has_value());
         const std::string id = f.col("event_id", 1);
         sql_exec(f.dir / "events.db", "UPDATE events SET stream_id = 'gone' WHERE event_id = '" + id + "'");
         sql_exec(f.dir / "events.db",
                  "UPDATE events SET stream_id = 's' WHERE event_id = '" + stranger.id.to_string() + "'");
         return "Hash chain broken at event " + stranger.id.to_string() +
                ": stream_id mismatch (expected 't', got 's')";
       }},
  };
  for (const auto& c : cases) {
    ChainFixture f;
    const std::string text = c.tamper(f);
    auto result = f.store->verify_chain("s");
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), StoreError::connection(text)) << c.what;
    EXPECT_EQ(result.error().to_string(), "connection error: " + text);
  }
}

TEST(VerifyChain, ColumnsTheListingsDoNotReadMayChange) {
  ChainFixture f;
  f.set("timestamp = 'x', source = 'z', causation_id = 'd', sequence = 20", 2);
  f.set("sequence = 30", 3);
  EXPECT_EQ(*f.store->verify_chain("s"), (ChainCounts{3, 0}));
}

TEST(VerifyChain, ReadColumnsMatchTheirEventsOfEveryKindAndCorrelation) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  const uuid::Uuid corr = uuid::Uuid::new_v4();
  std::vector<Event> events = {
      Event::create("r", WorkflowStarted{"pipeline: p", 2}, "engine").with_correlation(corr),
      Event::create("r", WorkflowNodeStarted{"a", "tool=read_file"}, "engine").with_correlation(corr),
      Event::create("r", WorkflowCompleted{true}, "engine"),
      Event::create("r", OutboundFailed{"log", "file_append", "why", "response_ready"}, "log").with_correlation(corr),
  };
  for (auto& e : events) ASSERT_TRUE(store->append(e).has_value());
  EXPECT_EQ(*store->verify_chain("r"), (ChainCounts{4, 0}));
  // The correlation column in capitals names the same id.
  sql_exec(dir / "events.db", "UPDATE events SET correlation_id = upper(correlation_id)");
  EXPECT_EQ(*store->verify_chain("r"), (ChainCounts{4, 0}));
}

TEST(VerifyChain, UnreadableColumnIsAConnectionError) {
  ChainFixture f;
  f.set("data = x'41'", 2);
  auto result = f.store->verify_chain("s");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StoreError::connection("Invalid column type Blob at index: 1, name: data"));
}

}  // namespace
}  // namespace kelo::events
