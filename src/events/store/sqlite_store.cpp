#include "events/store/sqlite_store.hpp"

#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "events/store/event_hash.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"

namespace kelo::events {

struct SqliteEventStore::Shared {
  explicit Shared(sqlite::Connection c) : conn(std::move(c)) {}
  task::FairMutex mutex;  // waiters get the connection in the order they asked for it
  sqlite::Connection conn;
};

namespace {

constexpr const char* kJournalSql =
    "PRAGMA journal_mode=WAL;\n"
    "             PRAGMA busy_timeout=5000;";

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS events (\n"
    "                 id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                 event_id TEXT NOT NULL UNIQUE,\n"
    "                 stream_id TEXT NOT NULL,\n"
    "                 sequence INTEGER NOT NULL,\n"
    "                 timestamp TEXT NOT NULL,\n"
    "                 kind_tag TEXT NOT NULL,\n"
    "                 data TEXT NOT NULL,\n"
    "                 correlation_id TEXT,\n"
    "                 causation_id TEXT,\n"
    "                 source TEXT NOT NULL\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_stream_seq\n"
    "                 ON events(stream_id, sequence);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_correlation\n"
    "                 ON events(correlation_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_events_kind\n"
    "                 ON events(kind_tag);";

constexpr const char* kHasHashSql = "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'hash'";

constexpr const char* kMigrateSql =
    "ALTER TABLE events ADD COLUMN prev_hash TEXT NOT NULL DEFAULT '';\n"
    "                 ALTER TABLE events ADD COLUMN hash TEXT NOT NULL DEFAULT '';";

constexpr const char* kCheckpointSql = "PRAGMA wal_checkpoint(PASSIVE);";

constexpr const char* kNextSequenceSql =
    "SELECT COALESCE(MAX(sequence), 0) + 1, COALESCE(\n"
    "                            (SELECT hash FROM events WHERE stream_id = ?1 ORDER BY sequence DESC LIMIT 1),\n"
    "                            ''\n"
    "                         ) FROM events WHERE stream_id = ?1";

constexpr const char* kInsertSql =
    "INSERT INTO events (event_id, stream_id, sequence, timestamp, kind_tag, data, correlation_id, causation_id, "
    "source, prev_hash, hash)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr const char* kVerifySql =
    "SELECT event_id, data, prev_hash, hash FROM events\n"
    "                     WHERE stream_id = ?1 ORDER BY sequence ASC";

constexpr const char* kReadStreamSql =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC";

// Rows of one sequence (a hand-edited log) come in append order, so pages of them can be resumed.
constexpr const char* kReadStreamBatchSql =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC, id ASC LIMIT ?3";

constexpr const char* kReadAllSql = "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";

constexpr const char* kMaxIdSql = "SELECT COALESCE(MAX(id), 0) FROM events";

constexpr const char* kLastSequenceSql = "SELECT COALESCE(MAX(sequence), 0) FROM events WHERE stream_id = ?1";

constexpr const char* kCountSql = "SELECT COUNT(*) FROM events WHERE stream_id = ?1";

constexpr const char* kCountKindSql = "SELECT COUNT(*) FROM events WHERE stream_id = ?1 AND kind_tag = ?2";

constexpr const char* kListStreamsSql = "SELECT stream_id, COUNT(*) FROM events GROUP BY stream_id ORDER BY stream_id";

constexpr const char* kFindUnmatchedSql =
    "SELECT i.data FROM events i\n"
    "                     WHERE i.kind_tag = ?1\n"
    "                       AND i.correlation_id IS NOT NULL\n"
    "                       AND NOT EXISTS (\n"
    "                           SELECT 1 FROM events c\n"
    "                           WHERE c.kind_tag = ?2\n"
    "                             AND c.correlation_id = i.correlation_id\n"
    "                       )\n"
    "                     ORDER BY i.id ASC";

StoreError from_sqlite(sqlite::Error e) { return StoreError::connection(std::move(e.message)); }

// Shorthand: bail out of a job with the SQLite layer's message.
#define KELO_TRY(var, expr)                                                    \
  auto var = (expr);                                                           \
  if (!var) return std::unexpected(from_sqlite(std::move(var.error())))

#define KELO_TRY_VOID(expr)                                                    \
  do {                                                                         \
    auto kelo_r_ = (expr);                                                     \
    if (!kelo_r_) return std::unexpected(from_sqlite(std::move(kelo_r_.error()))); \
  } while (0)

// Runs one operation's job: takes the connection, and turns anything escaping the job into a Connection
// error, so no exception leaves the store.
template <class F>
auto run_job(SqliteEventStore::Shared& shared, F&& job) -> decltype(job(shared.conn)) {
  try {
    std::unique_lock<task::FairMutex> lock(shared.mutex);
    return job(shared.conn);
  } catch (const std::bad_alloc&) {
    return std::unexpected(StoreError::connection("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::connection(std::string("store job failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(StoreError::connection("store job failed"));
  }
}

// Decodes a stored event's JSON; undecodable text is a Serialization error with the decoder's message.
StoreResult<Event> decode_event(std::string_view data) {
  auto event = Event::from_json(data);
  if (!event) return std::unexpected(StoreError::serialization(std::move(event.error().message)));
  return std::move(*event);
}

// The owned texts of one row, made on the caller's thread before the connection is taken.
struct RowTexts {
  std::string event_id;
  std::string stream_id;
  std::string timestamp;
  std::string kind_tag;
  std::string data;
  std::optional<std::string> correlation_id;
  std::optional<std::string> causation_id;
  std::string source;
};

StoreResult<RowTexts> row_texts(const Event& event) {
  RowTexts row;
  row.event_id = event.id.to_string();
  row.stream_id = event.stream_id;
  row.timestamp = time::format_rfc3339_utc(event.timestamp);
  row.kind_tag = std::string(event.kind.kind_tag());
  row.data = event.to_json();
  if (event.correlation_id) row.correlation_id = event.correlation_id->to_string();
  if (event.causation_id) row.causation_id = event.causation_id->to_string();
  row.source = event.source;
  return row;
}

StoreResult<std::uint64_t> append_row(sqlite::Connection& conn, const RowTexts& row) {
  // A failed BEGIN leaves no transaction to roll back.
  KELO_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> StoreResult<std::uint64_t> {
    std::uint64_t sequence = 0;
    std::string prev_hash;
    {
      KELO_TRY(st, conn.prepare(kNextSequenceSql));
      KELO_TRY_VOID(st->bind_text_ref(1, row.stream_id));
      KELO_TRY(has_row, st->step());
      if (!*has_row) return std::unexpected(StoreError::connection("Query returned no rows"));
      KELO_TRY(next, st->column_u64(0));
      KELO_TRY(prev, st->column_text(1));
      sequence = *next;
      prev_hash.assign(*prev);
    }
    const std::string hash = event_hash(row.event_id, row.data, prev_hash);
    {
      KELO_TRY(st, conn.prepare(kInsertSql));
      KELO_TRY_VOID(st->bind_text_ref(1, row.event_id));
      KELO_TRY_VOID(st->bind_text_ref(2, row.stream_id));
      KELO_TRY_VOID(st->bind_u64(3, sequence));
      KELO_TRY_VOID(st->bind_text_ref(4, row.timestamp));
      KELO_TRY_VOID(st->bind_text_ref(5, row.kind_tag));
      KELO_TRY_VOID(st->bind_text_ref(6, row.data));
      KELO_TRY_VOID(st->bind_optional_text_ref(7, row.correlation_id));
      KELO_TRY_VOID(st->bind_optional_text_ref(8, row.causation_id));
      KELO_TRY_VOID(st->bind_text_ref(9, row.source));
      KELO_TRY_VOID(st->bind_text_ref(10, prev_hash));
      KELO_TRY_VOID(st->bind_text_ref(11, hash));
      KELO_TRY_VOID(st->run());
    }
    KELO_TRY_VOID(conn.exec("COMMIT"));
    return sequence;
  };
  auto result = body();
  if (!result && conn.in_transaction()) {
    // Never leave the connection inside the transaction; a failing rollback is not the error to report.
    (void)conn.exec("ROLLBACK");
  }
  return result;
}

StoreResult<std::uint64_t> single_u64(sqlite::Connection& conn, const char* sql, std::string_view text1,
                                      const std::optional<std::string_view>& text2, int params) {
  KELO_TRY(st, conn.prepare(sql));
  if (params >= 1) KELO_TRY_VOID(st->bind_text_ref(1, text1));
  if (params >= 2) KELO_TRY_VOID(st->bind_text_ref(2, *text2));
  KELO_TRY(has_row, st->step());
  if (!*has_row) return std::unexpected(StoreError::connection("Query returned no rows"));
  KELO_TRY(value, st->column_u64(0));
  return *value;
}

}  // namespace

StoreResult<SqliteEventStore> SqliteEventStore::open(const std::filesystem::path& path) {
  try {
    // SQLite takes the name as a C string: a NUL inside would silently open a file of a shorter name.
    if (path.native().find('\0') != std::string::npos)
      return std::unexpected(StoreError::connection("database path contains a NUL byte"));
    auto conn = sqlite::Connection::open(path.string());
    if (!conn) return std::unexpected(from_sqlite(std::move(conn.error())));
    KELO_TRY_VOID(conn->set_busy_timeout(5000));
    KELO_TRY_VOID(conn->exec(kJournalSql));
    KELO_TRY_VOID(conn->exec(kSchemaSql));
    bool has_hash = false;
    if (auto st = conn->prepare(kHasHashSql)) {
      // Any failure of this test only means the migration is attempted; its own failure is reported.
      if (auto row = st->step(); row && *row) {
        auto n = st->column_i64(0);
        has_hash = n && *n > 0;
      }
    }
    if (!has_hash) KELO_TRY_VOID(conn->exec(kMigrateSql));
    return SqliteEventStore(std::make_shared<Shared>(std::move(*conn)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StoreError::connection("out of memory"));
  }
}

StoreResult<std::uint64_t> SqliteEventStore::append(Event& event) {
  StoreResult<RowTexts> row;
  try {
    row = row_texts(event);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::serialization(e.what()));
  }
  if (!row) return std::unexpected(std::move(row.error()));
  auto sequence = run_job(*shared_, [&](sqlite::Connection& conn) { return append_row(conn, *row); });
  if (sequence) event.sequence = *sequence;
  return sequence;
}

namespace {

// The events of one stream from `from_seq` on, at most `limit` of them when given.
StoreResult<std::vector<Event>> read_stream_rows(SqliteEventStore::Shared& shared, std::string_view stream_id,
                                                 std::uint64_t from_seq, std::optional<std::uint64_t> limit) {
  return run_job(shared, [&](sqlite::Connection& conn) -> StoreResult<std::vector<Event>> {
    KELO_TRY(st, conn.prepare(limit ? kReadStreamBatchSql : kReadStreamSql));
    KELO_TRY_VOID(st->bind_text_ref(1, stream_id));
    KELO_TRY_VOID(st->bind_u64(2, from_seq));
    if (limit) KELO_TRY_VOID(st->bind_u64(3, *limit));
    std::vector<Event> events;
    for (;;) {
      KELO_TRY(has_row, st->step());
      if (!*has_row) break;
      KELO_TRY(data, st->column_text(0));
      KELO_TRY(sequence, st->column_u64(1));
      auto event = decode_event(*data);
      if (!event) return std::unexpected(std::move(event.error()));
      event->sequence = *sequence;
      events.push_back(std::move(*event));
    }
    return events;
  });
}

}  // namespace

StoreResult<std::vector<Event>> SqliteEventStore::read_stream(std::string_view stream_id, std::uint64_t from_seq) {
  return read_stream_rows(*shared_, stream_id, from_seq, std::nullopt);
}

StoreResult<std::vector<Event>> SqliteEventStore::read_stream_batch(std::string_view stream_id, std::uint64_t from_seq,
                                                                    std::uint64_t limit) {
  return read_stream_rows(*shared_, stream_id, from_seq, limit);
}

StoreResult<std::vector<std::pair<std::uint64_t, Event>>> SqliteEventStore::read_all_with_ids(
    std::uint64_t from_global_seq, std::uint64_t limit) {
  return run_job(*shared_, [&](sqlite::Connection& conn) -> StoreResult<std::vector<std::pair<std::uint64_t, Event>>> {
    KELO_TRY(st, conn.prepare(kReadAllSql));
    KELO_TRY_VOID(st->bind_u64(1, from_global_seq));
    KELO_TRY_VOID(st->bind_u64(2, limit));
    std::vector<std::pair<std::uint64_t, Event>> rows;
    for (;;) {
      KELO_TRY(has_row, st->step());
      if (!*has_row) break;
      KELO_TRY(id, st->column_u64(0));
      KELO_TRY(data, st->column_text(1));
      KELO_TRY(sequence, st->column_u64(2));
      auto event = decode_event(*data);
      if (!event) return std::unexpected(std::move(event.error()));
      event->sequence = *sequence;
      rows.emplace_back(*id, std::move(*event));
    }
    return rows;
  });
}

StoreResult<std::vector<Event>> SqliteEventStore::read_all(std::uint64_t from_global_seq, std::uint64_t limit) {
  auto rows = read_all_with_ids(from_global_seq, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Event> events;
  events.reserve(rows->size());
  for (auto& [id, event] : *rows) events.push_back(std::move(event));
  return events;
}

StoreResult<std::uint64_t> SqliteEventStore::max_global_id() {
  return run_job(*shared_,
                 [&](sqlite::Connection& conn) { return single_u64(conn, kMaxIdSql, {}, std::nullopt, 0); });
}

StoreResult<std::uint64_t> SqliteEventStore::last_sequence(std::string_view stream_id) {
  return run_job(*shared_, [&](sqlite::Connection& conn) {
    return single_u64(conn, kLastSequenceSql, stream_id, std::nullopt, 1);
  });
}

StoreResult<std::uint64_t> SqliteEventStore::count(std::string_view stream_id,
                                                   std::optional<std::string_view> kind_tag) {
  return run_job(*shared_, [&](sqlite::Connection& conn) {
    if (kind_tag) return single_u64(conn, kCountKindSql, stream_id, kind_tag, 2);
    return single_u64(conn, kCountSql, stream_id, std::nullopt, 1);
  });
}

StoreResult<ChainCounts> SqliteEventStore::verify_chain(std::string_view stream_id) {
  return run_job(*shared_, [&](sqlite::Connection& conn) -> StoreResult<ChainCounts> {
    KELO_TRY(st, conn.prepare(kVerifySql));
    KELO_TRY_VOID(st->bind_text_ref(1, stream_id));
    ChainCounts counts;
    std::string expected;
    for (;;) {
      KELO_TRY(has_row, st->step());
      if (!*has_row) break;
      // Views of SQLite's buffers, valid until the next step.
      KELO_TRY(event_id, st->column_text(0));
      KELO_TRY(data, st->column_text(1));
      KELO_TRY(prev_hash, st->column_text(2));
      KELO_TRY(hash, st->column_text(3));
      if (hash->empty()) {
        ++counts.legacy;
        continue;
      }
      if (*prev_hash != expected) {
        return std::unexpected(StoreError::connection("Hash chain broken at event " + std::string(*event_id) +
                                                      ": prev_hash mismatch (expected '" + expected + "', got '" +
                                                      std::string(*prev_hash) + "')"));
      }
      std::string computed = event_hash(*event_id, *data, *prev_hash);
      if (computed != *hash) {
        return std::unexpected(StoreError::connection("Hash chain broken at event " + std::string(*event_id) +
                                                      ": hash mismatch (computed '" + computed + "', stored '" +
                                                      std::string(*hash) + "')"));
      }
      expected.assign(*hash);
      ++counts.verified;
    }
    return counts;
  });
}

StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> SqliteEventStore::list_streams() {
  return run_job(*shared_,
                 [&](sqlite::Connection& conn) -> StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> {
                   KELO_TRY(st, conn.prepare(kListStreamsSql));
                   std::vector<std::pair<std::string, std::uint64_t>> streams;
                   for (;;) {
                     KELO_TRY(has_row, st->step());
                     if (!*has_row) break;
                     KELO_TRY(stream_id, st->column_text(0));
                     KELO_TRY(n, st->column_u64(1));
                     streams.emplace_back(std::string(*stream_id), *n);
                   }
                   return streams;
                 });
}

StoreResult<std::vector<Event>> SqliteEventStore::find_unmatched(std::string_view kind_tag,
                                                                 std::string_view matching_kind_tag) {
  return run_job(*shared_, [&](sqlite::Connection& conn) -> StoreResult<std::vector<Event>> {
    KELO_TRY(st, conn.prepare(kFindUnmatchedSql));
    KELO_TRY_VOID(st->bind_text_ref(1, kind_tag));
    KELO_TRY_VOID(st->bind_text_ref(2, matching_kind_tag));
    std::vector<Event> events;
    for (;;) {
      KELO_TRY(has_row, st->step());
      if (!*has_row) break;
      KELO_TRY(data, st->column_text(0));
      auto event = decode_event(*data);  // the stored JSON's own sequence is kept
      if (!event) return std::unexpected(std::move(event.error()));
      events.push_back(std::move(*event));
    }
    return events;
  });
}

StoreResult<void> SqliteEventStore::checkpoint() {
  return run_job(*shared_, [&](sqlite::Connection& conn) -> StoreResult<void> {
    KELO_TRY_VOID(conn.exec(kCheckpointSql));
    return {};
  });
}

}  // namespace kelo::events
