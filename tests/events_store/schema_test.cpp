#include <gtest/gtest.h>

#include <fstream>

#include "events/store/factory.hpp"
#include "fixture.hpp"

namespace kelo::events {
namespace {

using testing::open_store_at;
using testing::sql_exec;
using testing::sql_rows;
using testing::sql_value;
using testing::TempDir;

using Rows = std::vector<std::vector<std::string>>;

// The legacy table: the first ten columns, as logs were written before events carried hashes.
constexpr const char* kLegacyTable =
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,"
    " stream_id TEXT NOT NULL, sequence INTEGER NOT NULL, timestamp TEXT NOT NULL, kind_tag TEXT NOT NULL,"
    " data TEXT NOT NULL, correlation_id TEXT, causation_id TEXT, source TEXT NOT NULL);";

TEST(StoreSchema, NewFileGetsTableIndexesAndWal) {
  TempDir dir;
  auto store = open_store_at(dir / "events.db");
  ASSERT_TRUE(store);
  const Rows columns = sql_rows(dir / "events.db",
                                "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk "
                                "FROM pragma_table_info('events') ORDER BY cid");
  const Rows expected_columns = {
      {"id", "INTEGER", "0", "NULL", "1"},        {"event_id", "TEXT", "1", "NULL", "0"},
      {"stream_id", "TEXT", "1", "NULL", "0"},    {"sequence", "INTEGER", "1", "NULL", "0"},
      {"timestamp", "TEXT", "1", "NULL", "0"},    {"kind_tag", "TEXT", "1", "NULL", "0"},
      {"data", "TEXT", "1", "NULL", "0"},         {"correlation_id", "TEXT", "0", "NULL", "0"},
      {"causation_id", "TEXT", "0", "NULL", "0"}, {"source", "TEXT", "1", "NULL", "0"},
      {"prev_hash", "TEXT", "1", "''", "0"},      {"hash", "TEXT", "1", "''", "0"},
  };
  EXPECT_EQ(columns, expected_columns);

  const Rows objects =
      sql_rows(dir / "events.db", "SELECT type, name, COALESCE(sql, 'NULL') FROM sqlite_master ORDER BY name");
  const Rows expected_objects = {
      {"table", "events",
       "CREATE TABLE events (\n                 id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
       "                 event_id TEXT NOT NULL UNIQUE,\n                 stream_id TEXT NOT NULL,\n"
       "                 sequence INTEGER NOT NULL,\n                 timestamp TEXT NOT NULL,\n"
       "                 kind_tag TEXT NOT NULL,\n                 data TEXT NOT NULL,\n"
       "                 correlation_id TEXT,\n                 causation_id TEXT,\n"
       "                 source TEXT NOT NULL\n             , prev_hash TEXT NOT NULL DEFAULT '', "
       "hash TEXT NOT NULL DEFAULT '')"},
      {"index", "idx_events_correlation", "CREATE INDEX idx_events_correlation\n                 ON events(correlation_id)"},
      {"index", "idx_events_kind", "CREATE INDEX idx_events_kind\n                 ON events(kind_tag)"},
      {"index", "idx_events_stream_seq",
       "CREATE INDEX idx_events_stream_seq\n                 ON events(stream_id, sequence)"},
      {"index", "sqlite_autoindex_events_1", "NULL"},
      {"table", "sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)"},
  };
  EXPECT_EQ(objects, expected_objects);
  EXPECT_EQ(sql_value(dir / "events.db", "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql_value(dir / "events.db", "SELECT COUNT(*) FROM events"), "0");
}

TEST(StoreSchema, ReopeningChangesNothing) {
  TempDir dir;
  auto first = open_store_at(dir / "events.db");
  ASSERT_TRUE(first);
  auto event = testing::make_event("s");
  ASSERT_TRUE(first->append(event).has_value());
  const Rows before = sql_rows(dir / "events.db", "SELECT sql FROM sqlite_master ORDER BY name");
  auto second = open_store_at(dir / "events.db");
  ASSERT_TRUE(second);
  EXPECT_EQ(sql_rows(dir / "events.db", "SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(*second->verify_chain("s"), (ChainCounts{1, 0}));
}

TEST(StoreSchema, LegacyTableGainsHashColumnsAndKeepsRows) {
  TempDir dir;
  const auto db = dir / "events.db";
  auto legacy = testing::make_event("s");
  sql_exec(db, std::string(kLegacyTable) +
                   "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, source) VALUES ('" +
                   legacy.id.to_string() + "', 's', 1, 't', 'workflow_completed', '" + legacy.to_json() + "', 'x');");
  auto store = open_store_at(db);
  ASSERT_TRUE(store);
  EXPECT_EQ(sql_rows(db, "SELECT prev_hash, hash FROM events"), (Rows{{"", ""}}));
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM pragma_table_info('events')"), "12");

  // The first hashed event after a legacy row starts the chain afresh.
  auto next = testing::make_event("s");
  ASSERT_EQ(*store->append(next), 2u);
  EXPECT_EQ(sql_value(db, "SELECT prev_hash FROM events WHERE sequence = 2"), "");
  EXPECT_EQ(*store->verify_chain("s"), (ChainCounts{1, 1}));
  auto read = store->read_stream("s", 0);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, legacy.id);
}

TEST(StoreSchema, PartialHashColumns) {
  TempDir dir;
  // With `hash` present the migration is skipped, whatever else is missing.
  sql_exec(dir / "hash.db", std::string(kLegacyTable) + "ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';");
  EXPECT_TRUE(SqliteEventStore::open(dir / "hash.db").has_value());
  EXPECT_EQ(sql_value(dir / "hash.db", "SELECT COUNT(*) FROM pragma_table_info('events')"), "11");

  // With only `prev_hash`, the migration runs and fails on it.
  sql_exec(dir / "prev.db",
           std::string(kLegacyTable) + "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';");
  auto prev = SqliteEventStore::open(dir / "prev.db");
  ASSERT_FALSE(prev.has_value());
  EXPECT_EQ(prev.error().to_string(), "connection error: duplicate column name: prev_hash");
}

TEST(StoreSchema, OpenFailures) {
  TempDir dir;
  auto missing = SqliteEventStore::open(dir / "nope" / "events.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StoreError::connection("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));

  EXPECT_EQ(missing.error().after("failed to open event store: "),
            "failed to open event store: connection error: unable to open database file");

  // A file SQLite cannot read, named whichever way it is opened: a log whose start was overwritten
  // (binary, whole pages) is damaged; a file that never held a database is said to be none.
  const std::string binary(8192, '\xa5');
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // with {} for the file
  } cases[] = {
      {"overwritten.db", binary, "the event log {} is damaged (cut short or overwritten): restore it from a copy"},
      {"text.db", std::string(2048, 'j'), "{} is not an event log (no SQLite database is in it)"},
      {"odd.db", binary.substr(0, 1000), "{} is not an event log (no SQLite database is in it)"},
  };
  for (const Case& c : cases) {
    const auto path = dir / c.name;
    { std::ofstream(path, std::ios::binary) << c.bytes; }
    std::string expected = c.text;
    expected.replace(expected.find("{}"), 2, path.string());
    auto writable = SqliteEventStore::open(path);
    ASSERT_FALSE(writable.has_value()) << c.name;
    EXPECT_TRUE(writable.error().damaged) << c.name;
    EXPECT_EQ(writable.error().message, "file is not a database");
    EXPECT_EQ(writable.error().to_string(), expected);
    EXPECT_EQ(writable.error().after("failed to open event store: "), expected);
    auto read_only = SqliteEventStore::open_read_only(path);
    ASSERT_FALSE(read_only.has_value()) << c.name;
    EXPECT_EQ(read_only.error().to_string(), expected);
  }

  // A directory where the file should be: what it is and what to do, without SQLite's text.
  std::filesystem::create_directory(dir / "dir.db");
  const std::string is_dir = (dir / "dir.db").string() + " is a directory, not a file: move it away, and kelo makes a new log there";
  auto writable = SqliteEventStore::open(dir / "dir.db");
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error().to_string(), is_dir);
  auto read_only = SqliteEventStore::open_read_only(dir / "dir.db");
  ASSERT_FALSE(read_only.has_value());
  EXPECT_EQ(read_only.error().to_string(), is_dir);
}

// A log whose pages of events were overwritten still opens (its schema is whole) and fails, naming
// the file, at the first read of such a page.
TEST(StoreSchema, OverwrittenPagesAreDamageAtTheRead) {
  TempDir dir;
  const auto path = dir / "events.db";
  {
    auto store = SqliteEventStore::open(path);
    ASSERT_TRUE(store);
    std::vector<Event> batch;
    for (int i = 0; i < 400; ++i) {
      ToolCallCompleted done;
      done.call_id = "c" + std::to_string(i);
      done.result = std::string(500, 'x');
      batch.push_back(Event::create("s", std::move(done), "test"));
    }
    ASSERT_TRUE(store->append_batch(batch, nullptr));
  }
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 16 * 4096u);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    const std::string junk(8192, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto store = SqliteEventStore::open_read_only(path);
  ASSERT_TRUE(store) << store.error().to_string();
  auto read = store->read_all(0, 1000);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().damaged);
  EXPECT_EQ(read.error().path, path.string());
}

// A name with a NUL inside must not open (and create) the file named by the part before the NUL.
TEST(StoreSchema, PathWithNulIsRefused) {
  TempDir dir;
  std::string name = (dir / "a.db").string();
  name += std::string("\0b.db", 5);
  auto store = SqliteEventStore::open(name);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), StoreError::connection("database path contains a NUL byte"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.db"));
}

TEST(StoreFactory, RefusesPostgresAndOpensSqlite) {
  TempDir dir;
  const std::string url = "postgres://user:secret@localhost/db";
  struct Case {
    bool async;
    const char* text;
  };
  const Case cases[] = {
      {false, "connection error: Postgres backend requires async open \u2014 this build supports SQLite stores only"},
      {true, "connection error: Postgres backend not compiled in \u2014 this build supports SQLite stores only"},
  };
  for (const auto& c : cases) {
    StoreBackend backend{StoreBackend::Postgres{url}};
    auto store = c.async ? open_store_async(backend) : open_store(backend);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), c.text);
  }

  auto missing = open_store(StoreBackend{StoreBackend::Sqlite{dir / "no" / "events.db"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "unable to open database file");

  // Two stores over one file see each other's committed appends.
  auto a = open_store(StoreBackend{StoreBackend::Sqlite{dir / "events.db"}});
  auto b = open_store_async(StoreBackend{StoreBackend::Sqlite{dir / "events.db"}});
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto event = testing::make_event("shared");
  ASSERT_EQ(*(*a)->append(event), 1u);
  auto seen = (*b)->read_stream("shared", 0);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], event);
  auto again = testing::make_event("shared");
  EXPECT_EQ(*(*b)->append(again), 2u);
  EXPECT_EQ(*(*a)->last_sequence("shared"), 2u);
}

TEST(StoreError, Display) {
  EXPECT_EQ(StoreError::connection("database is locked").to_string(), "connection error: database is locked");
  EXPECT_EQ(StoreError::serialization("expected value at line 1 column 1").to_string(),
            "serialization error: expected value at line 1 column 1");
}

}  // namespace
}  // namespace kelo::events
