// Opening a log for reading only (read-only file systems are covered with the commands that read).
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::make_event;
using testing::open_store_at;
using testing::sql_exec;
using testing::sql_value;
using testing::TempDir;

TEST(StoreReadOnly, ReadsWithoutWritingAnything) {
  TempDir dir;
  const auto db = dir / "events.db";
  {
    auto store = open_store_at(db);
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
      Event e = make_event("s");
      ASSERT_TRUE(store->append(e));
    }
  }
  auto ro = SqliteEventStore::open_read_only(db);
  ASSERT_TRUE(ro) << ro.error().to_string();
  EXPECT_EQ(*ro->verify_chain("s"), (ChainCounts{3, 0}));
  EXPECT_EQ(ro->read_stream("s", 1)->size(), 3u);
  EXPECT_EQ(*ro->max_global_id(), 3u);
  Event refused = make_event("s");
  auto appended = ro->append(refused);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), StoreError::connection("attempt to write a readonly database"));
  EXPECT_EQ(refused.sequence, 0u);
  // A writer beside it goes on, and the reader sees what it commits.
  auto rw = open_store_at(db);
  ASSERT_TRUE(rw);
  Event more = make_event("s");
  ASSERT_EQ(*rw->append(more), 4u);
  EXPECT_EQ(*ro->last_sequence("s"), 4u);
}

TEST(StoreReadOnly, MissingFileIsNotCreated) {
  TempDir dir;
  auto ro = SqliteEventStore::open_read_only(dir / "events.db");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), StoreError::connection("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "events.db"));
}

// A table from before the hash columns cannot be read as the store reads it: it is upgraded as an
// ordinary open upgrades it.
TEST(StoreReadOnly, TableWithoutHashColumnsIsUpgraded) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto legacy = make_event("s");
  sql_exec(db,
           "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,"
           " stream_id TEXT NOT NULL, sequence INTEGER NOT NULL, timestamp TEXT NOT NULL, kind_tag TEXT NOT NULL,"
           " data TEXT NOT NULL, correlation_id TEXT, causation_id TEXT, source TEXT NOT NULL);"
           "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) VALUES ('" +
               legacy.id.to_string() + "', 's', 1, 't', 'workflow_completed', '" + legacy.to_json() + "', 'x');");
  auto ro = SqliteEventStore::open_read_only(db);
  ASSERT_TRUE(ro) << ro.error().to_string();
  EXPECT_EQ(*ro->verify_chain("s"), (ChainCounts{0, 1}));
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM pragma_table_info('events')"), "12");
}

}  // namespace
}  // namespace kelo::events
