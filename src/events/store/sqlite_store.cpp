#include "events/store/sqlite_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "events/store/effect_barrier.hpp"
#include "events/store/event_hash.hpp"
#include "platform/sqlite/file_problem.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/parse.hpp"

namespace kelo::events {

namespace {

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

// One caller's append waiting to be committed: one row, or the rows of append_batch, which are
// stored together or not at all. Owned by the waiting caller, filled in by the committing thread.
// Each caller waits on its own signal, so that a commit wakes its callers without them queueing
// for one lock.
struct PendingAppend {
  std::span<const RowTexts> rows;
  std::vector<std::uint64_t> sequences;  // one per row once written
  std::optional<StoreError> error;
  std::size_t failed_index = 0;  // the row that failed, with `error`

  enum class Turn { Wait, Done, Commit };
  std::mutex m;
  std::condition_variable cv;
  Turn turn = Turn::Wait;

  // Sets the turn under the lock: the waiting caller cannot return (and destroy this) before the
  // signal is complete.
  void signal(Turn t) {
    std::lock_guard<std::mutex> g(m);
    turn = t;
    cv.notify_one();
  }
  Turn await() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return turn != Turn::Wait; });
    const Turn t = turn;
    if (t == Turn::Commit) turn = Turn::Wait;  // a turn to commit is used once
    return t;
  }
};

// The largest number of callers' appends that share one transaction; more wait for the next one.
constexpr std::size_t kMaxBatch = 256;

// How long a committer waits at most for the callers of the last transaction to append again: they
// come back within microseconds, and a transaction less saves a commit's writes to the log.
constexpr std::chrono::microseconds kGatherWait{200};

}  // namespace

struct SqliteEventStore::Shared {
  Shared(sqlite::Connection c, std::filesystem::path p, bool deferred_syncs = false)
      : conn(std::move(c)), path(std::move(p)), deferred(deferred_syncs) {}
  ~Shared();
  task::FairMutex mutex;  // waiters get the connection in the order they asked for it
  sqlite::Connection conn;
  const std::filesystem::path path;  // the file's, as opened: a damaged log's error names it

  // Commits that wait for a sync (write-ahead log, synchronous=NORMAL; effect_barrier.hpp). Under
  // `mutex`: the append transactions and the file's data version (its commits by other
  // connections) as of the last sync, none before the first; and the failure of a sync, which
  // fails every later sync and append.
  const bool deferred;
  std::uint64_t synced_transactions = 0;
  std::optional<std::int64_t> synced_version;
  std::optional<StoreError> sync_failure;

  // Group commit: appends queue here; one caller at a time (the committer) takes the connection,
  // then every append queued by then, and writes them in one transaction. Appends that arrive
  // meanwhile wait for the next transaction, which one of their callers commits.
  std::mutex queue_mutex;
  std::vector<PendingAppend*> queue;  // not yet taken into a transaction, oldest first
  bool committing = false;
  std::size_t last_batch = 0;     // appends in the transaction committed last
  std::atomic<std::uint64_t> transactions{0};  // append transactions committed
  bool gathering = false;         // the committer waits on gather_cv for appends to join,
  std::size_t gather_until = 0;   // until this many are queued
  std::condition_variable gather_cv;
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

constexpr const char* kSavepointSql = "SAVEPOINT kelo_append";
constexpr const char* kReleaseSql = "RELEASE kelo_append";
constexpr const char* kRollbackToSql = "ROLLBACK TO kelo_append";

constexpr const char* kVerifySql =
    "SELECT event_id, data, prev_hash, hash, kind_tag, correlation_id FROM events\n"
    "                     WHERE stream_id = ?1 ORDER BY sequence ASC";

constexpr const char* kReadStreamSql =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC";

// Rows of one sequence (a hand-edited log) come in append order, so pages of them can be resumed.
constexpr const char* kReadStreamBatchSql =
    "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC, id ASC LIMIT ?3";

constexpr const char* kReadAllSql = "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";

// One kind in append order: a walk of the kind index, which holds the global id after the tag.
constexpr const char* kReadKindSql =
    "SELECT id, stream_id, sequence, data FROM events WHERE kind_tag = ?1 AND id > ?2 ORDER BY id ASC";

// One stream, and the streams of an id range, in append order. The "+" keeps the planner on the stream
// index (the rows are few) rather than a walk of every row from the global id on.
constexpr const char* kReadStreamRowsSql =
    "SELECT id, stream_id, sequence, data FROM events WHERE stream_id = ?1 AND +id > ?2 ORDER BY +id";
constexpr const char* kReadStreamRangeSql =
    "SELECT id, stream_id, sequence, data FROM events WHERE stream_id >= ?1 AND stream_id < ?2 AND +id > ?3 "
    "ORDER BY +id";
constexpr const char* kReadStreamRangeOpenSql =
    "SELECT id, stream_id, sequence, data FROM events WHERE stream_id >= ?1 AND +id > ?2 ORDER BY +id";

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

StoreError from_sqlite(sqlite::Error e) {
  StoreError out = sqlite::is_damage_code(e.code) ? StoreError::damaged_log(std::move(e.message))
                                                  : StoreError::connection(std::move(e.message));
  out.sqlite_code = e.code;
  out.os_error = e.os_error;
  return out;
}

// How the log words what a failure means for its file (`{}` is the file, or the NotWritable detail).
struct CauseText {
  sqlite::FileProblem problem;
  const char* text;
};
constexpr CauseText kCauses[] = {
    {sqlite::FileProblem::Directory, "{} is a directory, not a file: move it away, and kelo makes a new log there"},
    {sqlite::FileProblem::DiskFull, "the disk holding {} is full: free space on it, then run the command again"},
    {sqlite::FileProblem::NotWritable, "{}; make it writable, or run kelo as a user who may write there"},
};

// The error with its file named and, from SQLite's code, what it means for that file; once. Write
// permission is looked at only for a failure `writing`.
StoreError explained(StoreError e, const std::filesystem::path& path, bool writing) {
  if (!e.path.empty() || !e.cause.empty() || e.sqlite_code == 0) return e;
  const sqlite::FileDiagnosis d =
      sqlite::diagnose_file_failure(sqlite::Error{e.sqlite_code, e.message, e.os_error}, path, writing);
  if (d.problem == sqlite::FileProblem::Damaged || d.problem == sqlite::FileProblem::NoDatabase) {
    e.damaged = true;
    e.no_database = d.problem == sqlite::FileProblem::NoDatabase;
  }
  if (e.damaged) {
    e.path = path.string();
    return e;
  }
  for (const CauseText& c : kCauses) {
    if (c.problem != d.problem) continue;
    std::string subject = d.problem == sqlite::FileProblem::NotWritable ? d.detail : path.string();
    if (d.directory) subject += " (the log writes " + path.filename().string() + " and its -wal and -shm files there)";
    e.cause = fmt::format(fmt::runtime(c.text), subject);
  }
  return e;
}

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
    auto result = job(shared.conn);
    if (!result) result = std::unexpected(explained(std::move(result.error()), shared.path, false));
    return result;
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

// The statements of one transaction, prepared once and reset for every row.
struct AppendStatements {
  sqlite::Statement next;
  sqlite::Statement insert;
  sqlite::Statement savepoint;
  sqlite::Statement release;
  sqlite::Statement rollback_to;
  // The stream of the row written last in this transaction, its next sequence and its last hash:
  // the write lock is held, so the next row of that stream needs no query. Forgotten whenever rows
  // are taken back.
  struct Tail {
    std::string stream_id;
    std::uint64_t next = 0;
    std::string hash;
  };
  std::optional<Tail> tail;

  static StoreResult<AppendStatements> prepare(sqlite::Connection& conn) {
    KELO_TRY(next, conn.prepare(kNextSequenceSql));
    KELO_TRY(insert, conn.prepare(kInsertSql));
    KELO_TRY(savepoint, conn.prepare(kSavepointSql));
    KELO_TRY(release, conn.prepare(kReleaseSql));
    KELO_TRY(rollback_to, conn.prepare(kRollbackToSql));
    return AppendStatements{std::move(*next),    std::move(*insert),      std::move(*savepoint),
                            std::move(*release), std::move(*rollback_to), std::nullopt};
  }
};

StoreResult<void> run_reset(sqlite::Statement& st) {
  auto r = st.run();
  (void)st.reset();
  if (!r) return std::unexpected(from_sqlite(std::move(r.error())));
  return {};
}

// Writes one row inside the open transaction and returns its sequence. A failure inserts nothing
// (a failed statement undoes itself; the sequence query only reads).
StoreResult<std::uint64_t> write_row(AppendStatements& st, const RowTexts& row) {
  std::uint64_t sequence = 0;
  std::string prev_hash;
  if (st.tail && st.tail->stream_id == row.stream_id) {
    sequence = st.tail->next;
    prev_hash = std::move(st.tail->hash);
  } else {
    auto read = [&]() -> StoreResult<void> {
      KELO_TRY_VOID(st.next.bind_text_ref(1, row.stream_id));
      KELO_TRY(has_row, st.next.step());
      if (!*has_row) return std::unexpected(StoreError::connection("Query returned no rows"));
      KELO_TRY(next, st.next.column_u64(0));
      KELO_TRY(prev, st.next.column_text(1));
      sequence = *next;
      prev_hash.assign(*prev);
      return {};
    }();
    (void)st.next.reset();
    if (!read) return std::unexpected(std::move(read.error()));
  }
  const std::string hash = event_hash(row.event_id, row.data, prev_hash);
  auto written = [&]() -> StoreResult<void> {
    sqlite::Statement& ins = st.insert;
    KELO_TRY_VOID(ins.bind_text_ref(1, row.event_id));
    KELO_TRY_VOID(ins.bind_text_ref(2, row.stream_id));
    KELO_TRY_VOID(ins.bind_u64(3, sequence));
    KELO_TRY_VOID(ins.bind_text_ref(4, row.timestamp));
    KELO_TRY_VOID(ins.bind_text_ref(5, row.kind_tag));
    KELO_TRY_VOID(ins.bind_text_ref(6, row.data));
    KELO_TRY_VOID(ins.bind_optional_text_ref(7, row.correlation_id));
    KELO_TRY_VOID(ins.bind_optional_text_ref(8, row.causation_id));
    KELO_TRY_VOID(ins.bind_text_ref(9, row.source));
    KELO_TRY_VOID(ins.bind_text_ref(10, prev_hash));
    KELO_TRY_VOID(ins.bind_text_ref(11, hash));
    KELO_TRY_VOID(ins.run());
    return {};
  }();
  (void)st.insert.reset();
  st.tail.reset();
  if (!written) return std::unexpected(std::move(written.error()));
  st.tail = AppendStatements::Tail{std::string(row.stream_id), sequence + 1, hash};
  return sequence;
}

// Failed: a unit alone in its transaction failed after writing some of its rows, which the
// transaction's rollback takes back.
enum class UnitOutcome { Written, Failed, FailedAlone, TransactionLost };

// Writes one caller's rows inside the open transaction. Several rows sit under a savepoint, so that
// a failing row takes back the unit's earlier rows and nothing of the other callers' units; a single
// row needs none (a failed insert undoes itself, and the sequence query only reads), nor do the rows
// of a unit `alone` in the transaction: a failing row rolls the transaction back. (A savepoint keeps
// a copy of every page its rows change: thousands for a fork's copied events.) When SQLite has
// ended the whole transaction itself (it may on a full disk or an I/O error), or the savepoint
// cannot be rolled back to, the transaction is gone: TransactionLost.
UnitOutcome write_unit(sqlite::Connection& conn, AppendStatements& st, PendingAppend& unit, bool alone) {
  unit.sequences.clear();
  const bool guarded = unit.rows.size() > 1 && !alone;
  if (guarded) {
    if (auto r = run_reset(st.savepoint); !r) {
      unit.error = std::move(r.error());
      unit.failed_index = 0;
      return conn.in_transaction() ? UnitOutcome::Failed : UnitOutcome::TransactionLost;
    }
  }
  for (std::size_t i = 0; i < unit.rows.size(); ++i) {
    auto sequence = write_row(st, unit.rows[i]);
    if (sequence) {
      unit.sequences.push_back(*sequence);
      continue;
    }
    unit.error = std::move(sequence.error());
    unit.failed_index = i;
    unit.sequences.clear();
    if (!conn.in_transaction()) return UnitOutcome::TransactionLost;
    st.tail.reset();  // its rows are taken back
    if (guarded && (!run_reset(st.rollback_to) || !run_reset(st.release))) return UnitOutcome::TransactionLost;
    return i > 0 && !guarded ? UnitOutcome::FailedAlone : UnitOutcome::Failed;
  }
  if (!guarded) return UnitOutcome::Written;
  if (auto r = run_reset(st.release); !r) {
    // Still inside the savepoint: take the unit back.
    st.tail.reset();
    unit.error = std::move(r.error());
    unit.failed_index = unit.rows.size() - 1;
    unit.sequences.clear();
    if (!conn.in_transaction() || !run_reset(st.rollback_to) || !run_reset(st.release))
      return UnitOutcome::TransactionLost;
    return UnitOutcome::Failed;
  }
  return UnitOutcome::Written;
}

void fail_unit(PendingAppend& unit, const StoreError& error, std::size_t index) {
  unit.sequences.clear();
  unit.error = error;
  unit.failed_index = index;
}

// Writes `units` in the open transaction, in order, recording each in `tried`. Returns false when
// the transaction was lost on the way, or must be rolled back (a lone unit failed halfway); `again`
// then holds the units to write in a fresh one: those it had written (they lost their rows with it)
// and those not yet tried. The unit that met the loss keeps its error.
bool write_units(sqlite::Connection& conn, AppendStatements& st, const std::vector<PendingAppend*>& units,
                 std::vector<PendingAppend*>& tried, std::vector<PendingAppend*>& again) {
  for (std::size_t k = 0; k < units.size(); ++k) {
    tried.push_back(units[k]);
    const UnitOutcome outcome = write_unit(conn, st, *units[k], units.size() == 1);
    if (outcome == UnitOutcome::FailedAlone) return false;
    if (outcome != UnitOutcome::TransactionLost) continue;
    again.clear();
    for (PendingAppend* unit : tried) {
      if (unit == units[k] || unit->error) continue;
      unit->sequences.clear();
      again.push_back(unit);
    }
    again.insert(again.end(), units.begin() + static_cast<std::ptrdiff_t>(k) + 1, units.end());
    return false;
  }
  return true;
}

// SQLite's codes for a lock another connection holds: BUSY, LOCKED (and their extended forms).
bool is_lock_conflict(int code) {
  const int primary = code & 0xff;
  return primary == 5 || primary == 6;
}

// How many busy time-outs in a row an append waits at most while other connections keep committing.
constexpr int kBusyWaitsWhileOthersCommit = 12;

// Commits by other connections since this connection's last read; nothing when it cannot be read.
std::optional<std::int64_t> data_version(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto v = st->column_i64(0);
  if (!v) return std::nullopt;
  return *v;
}

// Syncs the store's write-ahead log when the file changed since the last sync: by this store's
// appends, or by other connections (whose events this process may act on). Under the connection
// lock. A failed sync is kept and fails every later one.
StoreResult<void> sync_changes(SqliteEventStore::Shared& shared, sqlite::Connection& conn) {
  if (shared.sync_failure) return std::unexpected(*shared.sync_failure);
  const std::uint64_t transactions = shared.transactions.load(std::memory_order_relaxed);
  const std::optional<std::int64_t> version = data_version(conn);
  if (transactions == shared.synced_transactions && version && version == shared.synced_version) return {};
  if (auto synced = conn.sync_write_ahead_log(); !synced) {
    shared.sync_failure = from_sqlite(std::move(synced.error()));
    return std::unexpected(*shared.sync_failure);
  }
  shared.synced_transactions = transactions;
  shared.synced_version = version;
  return {};
}

// BEGIN IMMEDIATE, waiting for the write lock. SQLite polls for it for the busy time-out; when that
// runs out while other connections committed meanwhile, the lock is being passed around many
// writers (dozens of kelo processes on one log), not held: the append waits on rather than lose its
// event, within a bound. A lock held through a whole time-out with no commit fails as before.
sqlite::Result<void> begin_immediate(sqlite::Connection& conn) {
  auto version = data_version(conn);
  for (int waits = 1;; ++waits) {
    auto begin = conn.exec("BEGIN IMMEDIATE");
    if (begin || !is_lock_conflict(begin.error().code) || waits == kBusyWaitsWhileOthersCommit) return begin;
    auto now = data_version(conn);
    if (!version || !now || *now == *version) return begin;
    version = now;
  }
}

// Writes the units of `batch` in one transaction and commits it once. A unit that fails gets its
// own error and leaves the others' rows in place. When SQLite ends the transaction itself halfway
// (it may on a full disk or an I/O error), the units it had written go again, with those not yet
// tried, in a fresh one: every round settles at least the unit that met the loss, so this ends.
void commit_units(sqlite::Connection& conn, const std::vector<PendingAppend*>& batch,
                  std::atomic<std::uint64_t>& transactions) {
  std::vector<PendingAppend*> todo = batch;
  while (!todo.empty()) {
    // A failed BEGIN leaves no transaction to roll back.
    if (auto begin = begin_immediate(conn); !begin) {
      const StoreError error = from_sqlite(std::move(begin.error()));
      for (PendingAppend* unit : todo) fail_unit(*unit, error, 0);
      return;
    }
    std::vector<PendingAppend*> tried;
    std::vector<PendingAppend*> again;
    bool kept = true;
    {
      auto statements = AppendStatements::prepare(conn);  // none outlives the transaction
      if (!statements) {
        for (PendingAppend* unit : todo) fail_unit(*unit, statements.error(), 0);
        (void)conn.exec("ROLLBACK");
        return;
      }
      kept = write_units(conn, *statements, todo, tried, again);
    }
    if (!kept || !conn.in_transaction()) {
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      todo = std::move(again);
      continue;
    }
    if (auto commit = conn.exec("COMMIT"); !commit) {
      // Never leave the connection inside the transaction; a failing rollback is not the error to report.
      if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
      const StoreError error = from_sqlite(std::move(commit.error()));
      for (PendingAppend* unit : tried)
        if (!unit->error) fail_unit(*unit, error, unit->rows.size() - 1);
    } else {
      transactions.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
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

namespace {

// Whether the table and its hash columns are there; any failure of the test only means the schema is
// made (under the write lock, where it is tested again).
bool schema_complete(sqlite::Connection& conn) {
  auto st = conn.prepare(kHasHashSql);
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto n = st->column_i64(0);
  return n && *n > 0;
}

// The schema and its hash columns, made in one write transaction: the test and the change see the
// same file, so processes that open a new log at once neither fail on each other's change nor
// make it twice.
sqlite::Result<void> make_schema(sqlite::Connection& conn) {
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r;
  auto made = [&]() -> sqlite::Result<void> {
    if (auto r = conn.exec(kSchemaSql); !r) return r;
    if (schema_complete(conn)) return {};
    return conn.exec(kMigrateSql);
  }();
  if (made) made = conn.exec("COMMIT");
  if (!made && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return made;
}

// The connection of `open`, ready: write-ahead journal, busy time-out, schema, hash columns. A
// lock conflict the busy time-out does not cover (switching a new file to write-ahead mode, its
// index being rebuilt by another process) is tried again, within a bound.
StoreResult<sqlite::Connection> open_writable(const std::filesystem::path& path) {
  auto fail = [&](sqlite::Error e) -> StoreResult<sqlite::Connection> {
    return std::unexpected(explained(from_sqlite(std::move(e)), path, true));
  };
  auto conn = sqlite::Connection::open(path.string());
  if (!conn) return fail(std::move(conn.error()));
  if (auto r = conn->set_busy_timeout(5000); !r) return fail(std::move(r.error()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto ready = conn->exec(kJournalSql);
    if (ready && !schema_complete(*conn)) ready = make_schema(*conn);
    if (ready) return std::move(*conn);
    if (!is_lock_conflict(ready.error().code) || std::chrono::steady_clock::now() >= deadline)
      return fail(std::move(ready.error()));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace {

// Under a write-ahead log, commits skip their sync (synchronous=NORMAL) and sync_before_effect
// makes up for it; a file in another journal mode keeps SQLite's default, every commit synced.
bool defer_syncs(sqlite::Connection& conn) {
  auto st = conn.prepare("PRAGMA journal_mode");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto mode = st->column_text(0);
  if (!mode || *mode != "wal") return false;
  return conn.exec("PRAGMA synchronous=NORMAL").has_value();
}

// The stores of this process whose commits wait for sync_before_effect. Never destroyed: a store
// may still be synced while the process ends.
struct DeferredStores {
  std::mutex mutex;
  std::vector<std::weak_ptr<SqliteEventStore::Shared>> stores;
};

DeferredStores& deferred_stores() {
  static auto* stores = new DeferredStores;
  return *stores;
}

}  // namespace

SqliteEventStore::Shared::~Shared() {
  // A store that goes leaves none of its own commits unsynced: no later barrier would find them.
  if (deferred && !sync_failure && transactions.load() != synced_transactions) (void)conn.sync_write_ahead_log();
}

StoreResult<void> sync_before_effect() {
  std::vector<std::shared_ptr<SqliteEventStore::Shared>> live;
  try {
    DeferredStores& registry = deferred_stores();
    std::lock_guard<std::mutex> g(registry.mutex);
    std::erase_if(registry.stores, [](const auto& w) { return w.expired(); });
    for (const auto& w : registry.stores)
      if (auto shared = w.lock()) live.push_back(std::move(shared));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StoreError::connection("out of memory"));
  }
  StoreResult<void> first;
  for (const auto& shared : live) {
    auto synced = run_job(*shared, [&](sqlite::Connection& conn) { return sync_changes(*shared, conn); });
    if (!synced && first) first = std::move(synced);
  }
  return first;
}

StoreResult<SqliteEventStore> SqliteEventStore::open(const std::filesystem::path& path) {
  try {
    // SQLite takes the name as a C string: a NUL inside would silently open a file of a shorter name.
    if (path.native().find('\0') != std::string::npos)
      return std::unexpected(StoreError::connection("database path contains a NUL byte"));
    auto conn = open_writable(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    const bool deferred = defer_syncs(*conn);
    auto shared = std::make_shared<Shared>(std::move(*conn), path, deferred);
    if (deferred) {
      DeferredStores& registry = deferred_stores();
      std::lock_guard<std::mutex> g(registry.mutex);
      std::erase_if(registry.stores, [](const auto& w) { return w.expired(); });  // stores that went
      registry.stores.push_back(shared);
    }
    return SqliteEventStore(std::move(shared));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StoreError::connection("out of memory"));
  }
}

namespace {

// Whether the table has its hash columns; a failing test is the query's error.
StoreResult<bool> has_hash_columns(sqlite::Connection& conn) {
  KELO_TRY(st, conn.prepare(kHasHashSql));
  KELO_TRY(row, st->step());
  if (!*row) return false;
  KELO_TRY(n, st->column_i64(0));
  return *n > 0;
}

// A read-only connection through SQLite's URI form, its first read made (SQLite opens lazily: a
// log it cannot read fails here, not at the open).
StoreResult<std::pair<sqlite::Connection, bool>> connect_read_only(const std::filesystem::path& path,
                                                                   std::string_view query) {
  auto conn = sqlite::Connection::open(sqlite::file_uri(path.string(), query),
                                       sqlite::open_readonly | sqlite::open_uri | sqlite::open_nomutex);
  if (!conn) return std::unexpected(from_sqlite(std::move(conn.error())));
  KELO_TRY_VOID(conn->set_busy_timeout(5000));
  auto hashed = has_hash_columns(*conn);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return std::pair<sqlite::Connection, bool>(std::move(*conn), *hashed);
}

// True when the write-ahead log beside `path` holds nothing: no such file, or an empty one.
bool write_ahead_log_empty(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path wal = path.string() + "-wal";
  auto status = std::filesystem::status(wal, ec);
  if (status.type() == std::filesystem::file_type::not_found) return true;
  if (ec || status.type() != std::filesystem::file_type::regular) return false;
  auto size = std::filesystem::file_size(wal, ec);
  return !ec && size == 0;
}

}  // namespace

StoreResult<SqliteEventStore> SqliteEventStore::open_read_only(const std::filesystem::path& path) {
  try {
    if (path.native().find('\0') != std::string::npos)
      return std::unexpected(StoreError::connection("database path contains a NUL byte"));
    // A reader of a log in write-ahead mode needs the log's index ("-shm") beside the file, which it
    // creates when missing. Where it cannot (a read-only directory), a file whose write-ahead log is
    // empty is complete by itself and can be read as immutable (no locks, no index): nothing can
    // write it there.
    auto conn = connect_read_only(path, "mode=ro");
    if (!conn && write_ahead_log_empty(path)) {
      if (auto immutable = connect_read_only(path, "mode=ro&immutable=1")) conn = std::move(immutable);
    }
    if (!conn) return std::unexpected(explained(std::move(conn.error()), path, false));
    if (!conn->second) return open(path);  // a table from before the hash columns
    return SqliteEventStore(std::make_shared<Shared>(std::move(conn->first), path));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StoreError::connection("out of memory"));
  }
}

namespace {

// Takes up to `room` appends from the front of the queue (queue mutex held).
std::vector<PendingAppend*> take_queued(SqliteEventStore::Shared& shared, std::size_t room) {
  if (shared.queue.size() <= room) return std::exchange(shared.queue, {});  // no allocation
  const auto n = static_cast<std::ptrdiff_t>(room);
  std::vector<PendingAppend*> taken(shared.queue.begin(), shared.queue.begin() + n);
  shared.queue.erase(shared.queue.begin(), shared.queue.begin() + n);
  return taken;
}

// Rows past which a transaction's pages get a larger cache, and the cache they get per row. The
// random event ids put each row's index entry on a page of its own: with SQLite's default cache
// (2 MiB) a fork's thousands of copied events spill changed pages to the write-ahead log in the
// middle of the transaction and read them back, writing most of them twice.
constexpr std::size_t kLargeBatchRows = 512;
constexpr std::int64_t kCacheKiBPerRow = 16;
constexpr std::int64_t kLargestCacheKiB = 256 * 1024;

// For the scope's life the connection's page cache holds the pages `rows` rows change; then it goes
// back to its size (and lets the pages go). A cache whose size cannot be read stays as it is.
class BatchCache {
 public:
  BatchCache(sqlite::Connection& conn, std::size_t rows) : conn_(conn) {
    if (rows < kLargeBatchRows) return;
    auto st = conn.prepare("PRAGMA cache_size");
    if (!st) return;
    auto row = st->step();
    if (!row || !*row) return;
    auto size = st->column_i64(0);
    if (!size) return;
    const std::int64_t kib = std::min(static_cast<std::int64_t>(rows) * kCacheKiBPerRow, kLargestCacheKiB);
    if (conn.exec(fmt::format("PRAGMA cache_size=-{}", kib))) saved_ = *size;
  }
  ~BatchCache() {
    if (saved_) (void)conn_.exec(fmt::format("PRAGMA cache_size={}", *saved_));
  }
  BatchCache(const BatchCache&) = delete;
  BatchCache& operator=(const BatchCache&) = delete;

 private:
  sqlite::Connection& conn_;
  std::optional<std::int64_t> saved_;
};

// Writes `batch` in one transaction under the connection lock; anything escaping it fails every
// unit of the batch, and the connection is left outside any transaction.
void commit_batch(SqliteEventStore::Shared& shared, const std::vector<PendingAppend*>& batch) {
  try {
    // After a failed sync the log may have lost what it shows: nothing more is written over it.
    if (shared.sync_failure) {
      for (PendingAppend* u : batch) fail_unit(*u, *shared.sync_failure, 0);
      return;
    }
    std::size_t rows = 0;
    for (const PendingAppend* u : batch) rows += u->rows.size();
    BatchCache cache(shared.conn, rows);
    commit_units(shared.conn, batch, shared.transactions);
    return;
  } catch (const std::bad_alloc&) {
    for (PendingAppend* u : batch) fail_unit(*u, StoreError::connection("out of memory"), 0);
  } catch (const std::exception& e) {
    for (PendingAppend* u : batch) fail_unit(*u, StoreError::connection(std::string("store job failed: ") + e.what()), 0);
  } catch (...) {
    for (PendingAppend* u : batch) fail_unit(*u, StoreError::connection("store job failed"), 0);
  }
  if (shared.conn.in_transaction()) (void)shared.conn.exec("ROLLBACK");
}

// Queues `unit` and returns once it is committed or failed. A caller that finds no commit in
// progress commits: it takes the connection (in turn with the store's other operations), then the
// appends queued by then, oldest first and at most kMaxBatch of them, writes them in one
// transaction and signals their callers. The oldest append still queued then gets the turn to
// commit the next transaction; a committer whose own append was not in its transaction waits for
// its turn again.
// The callers of the last transaction append again as soon as they are signalled: when fewer
// appends are queued than it carried, the committer waits up to kGatherWait for as many (a lone
// appender never waits), so that they share this transaction instead of each paying for the next.
void enqueue_and_commit(SqliteEventStore::Shared& shared, PendingAppend& unit) {
  bool commit = false;
  {
    std::lock_guard<std::mutex> g(shared.queue_mutex);
    shared.queue.push_back(&unit);
    if (!shared.committing) shared.committing = commit = true;
    if (shared.gathering && shared.queue.size() >= shared.gather_until) shared.gather_cv.notify_one();
  }
  for (;;) {
    if (!commit && unit.await() == PendingAppend::Turn::Done) return;
    commit = false;
    std::vector<PendingAppend*> batch;
    bool own = false;
    try {
      std::unique_lock<task::FairMutex> conn_lock(shared.mutex);
      {
        std::unique_lock<std::mutex> queue_lock(shared.queue_mutex);
        const std::size_t want = std::min(shared.last_batch, kMaxBatch);
        if (shared.queue.size() < want) {
          shared.gathering = true;
          shared.gather_until = want;
          shared.gather_cv.wait_for(queue_lock, kGatherWait, [&] { return shared.queue.size() >= want; });
          shared.gathering = false;
        }
        batch = take_queued(shared, kMaxBatch);
      }
      commit_batch(shared, batch);
    } catch (...) {
      // Out of memory while taking the connection or the batch, or while failing it: the units
      // taken end without their sequences, which their callers report as failed; when none was
      // taken, this caller's append fails alone. Nothing here allocates; the turn passes on below.
      std::lock_guard<std::mutex> g(shared.queue_mutex);
      shared.gathering = false;
      if (batch.empty()) {
        std::erase(shared.queue, &unit);
        unit.sequences.clear();
        own = true;
      }
    }
    for (PendingAppend* u : batch) {
      if (u == &unit) {
        own = true;
      } else {
        u->signal(PendingAppend::Turn::Done);  // `u` may be gone from here on
      }
    }
    PendingAppend* next = nullptr;
    {
      std::lock_guard<std::mutex> g(shared.queue_mutex);
      shared.last_batch = batch.size();
      if (shared.queue.empty()) {
        shared.committing = false;
      } else {
        next = shared.queue.front();  // queued, so its caller waits and it is alive
      }
    }
    if (next == &unit) {
      commit = true;
      continue;
    }
    if (next) next->signal(PendingAppend::Turn::Commit);
    if (own) return;
  }
}

}  // namespace

StoreResult<std::uint64_t> SqliteEventStore::append(Event& event) {
  StoreResult<RowTexts> row;
  try {
    row = row_texts(event);
  } catch (const std::exception& e) {
    return std::unexpected(StoreError::serialization(e.what()));
  }
  if (!row) return std::unexpected(std::move(row.error()));
  PendingAppend unit;
  unit.rows = std::span<const RowTexts>(&*row, 1);
  enqueue_and_commit(*shared_, unit);
  if (unit.error) return std::unexpected(explained(std::move(*unit.error), shared_->path, true));
  if (unit.sequences.size() != 1) return std::unexpected(StoreError::connection("store job failed"));
  event.sequence = unit.sequences[0];
  return event.sequence;
}

SqliteEventStore::AppendQueueState SqliteEventStore::append_queue() const {
  std::lock_guard<std::mutex> g(shared_->queue_mutex);
  return AppendQueueState{shared_->queue.size(), shared_->committing, shared_->transactions.load()};
}

StoreResult<void> SqliteEventStore::append_batch(std::span<Event> events, std::size_t* failed_index) {
  if (events.empty()) return {};
  std::vector<RowTexts> rows;
  try {
    rows.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto row = row_texts(events[i]);
      if (!row) {
        if (failed_index) *failed_index = i;
        return std::unexpected(std::move(row.error()));
      }
      rows.push_back(std::move(*row));
    }
  } catch (const std::exception& e) {
    if (failed_index) *failed_index = rows.size();
    return std::unexpected(StoreError::serialization(e.what()));
  }
  PendingAppend unit;
  unit.rows = rows;
  enqueue_and_commit(*shared_, unit);
  if (unit.error) {
    if (failed_index) *failed_index = unit.failed_index;
    return std::unexpected(explained(std::move(*unit.error), shared_->path, true));
  }
  if (unit.sequences.size() != events.size()) {
    if (failed_index) *failed_index = 0;
    return std::unexpected(StoreError::connection("store job failed"));
  }
  for (std::size_t i = 0; i < events.size(); ++i) events[i].sequence = unit.sequences[i];
  return {};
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

namespace {

// Queries of rows (id, stream_id, sequence, data), each in ascending global id, merged by global id.
// Each is stepped only as far as the merge takes rows from it, so no more than `limit` rows are
// decoded. `keep(query number, stream id)` passes over rows a query gives that do not belong to the answer.
template <class Keep>
StoreResult<std::vector<StoredEvent>> merge_by_global_id(std::vector<sqlite::Statement> statements,
                                                         std::uint64_t limit, Keep keep) {
  struct Walk {
    sqlite::Statement st;
    std::size_t query = 0;
    std::uint64_t id = 0;
  };
  auto advance = [&](Walk& w) -> StoreResult<bool> {
    for (;;) {
      KELO_TRY(has_row, w.st.step());
      if (!*has_row) return false;
      KELO_TRY(stream_id, w.st.column_text(1));
      if (!keep(w.query, *stream_id)) continue;
      KELO_TRY(id, w.st.column_u64(0));
      w.id = *id;
      return true;
    }
  };
  std::vector<Walk> walks;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Walk w{std::move(statements[i]), i};
    auto live = advance(w);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) walks.push_back(std::move(w));
  }
  std::vector<StoredEvent> found;
  while (found.size() < limit && !walks.empty()) {
    auto next = std::min_element(walks.begin(), walks.end(), [](const Walk& a, const Walk& b) { return a.id < b.id; });
    KELO_TRY(stream_id, next->st.column_text(1));
    KELO_TRY(sequence, next->st.column_u64(2));
    KELO_TRY(data, next->st.column_text(3));
    auto event = decode_event(*data);
    if (!event) return std::unexpected(std::move(event.error()));
    event->sequence = *sequence;
    found.push_back(StoredEvent{next->id, std::string(*stream_id), std::move(*event)});
    auto live = advance(*next);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) walks.erase(next);
  }
  return found;
}

// The least text above every text that begins with `prefix`, bytewise; none when there is no such
// text (the prefix is all 0xFF bytes).
std::optional<std::string> past_prefix(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

}  // namespace

StoreResult<std::vector<StoredEvent>> SqliteEventStore::read_kinds(std::span<const std::string_view> kind_tags,
                                                                    std::uint64_t from_global_seq,
                                                                    std::uint64_t limit) {
  return run_job(*shared_, [&](sqlite::Connection& conn) -> StoreResult<std::vector<StoredEvent>> {
    // One walk of the kind index per tag: the index holds the global id after the tag.
    std::vector<std::string_view> tags;
    for (std::string_view tag : kind_tags)
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    std::vector<sqlite::Statement> statements;
    for (std::string_view tag : tags) {
      KELO_TRY(st, conn.prepare(kReadKindSql));
      KELO_TRY_VOID(st->bind_text_ref(1, tag));
      KELO_TRY_VOID(st->bind_u64(2, from_global_seq));
      statements.push_back(std::move(*st));
    }
    return merge_by_global_id(std::move(statements), limit, [](std::size_t, std::string_view) { return true; });
  });
}

StoreResult<std::vector<StoredEvent>> SqliteEventStore::read_stream_family(std::string_view stream_id,
                                                                            std::string_view prefix,
                                                                            std::uint64_t from_global_seq,
                                                                            std::uint64_t limit) {
  return run_job(*shared_, [&](sqlite::Connection& conn) -> StoreResult<std::vector<StoredEvent>> {
    std::vector<sqlite::Statement> statements;
    KELO_TRY(own, conn.prepare(kReadStreamRowsSql));
    KELO_TRY_VOID(own->bind_text_ref(1, stream_id));
    KELO_TRY_VOID(own->bind_u64(2, from_global_seq));
    statements.push_back(std::move(*own));
    const std::optional<std::string> bound = prefix.empty() ? std::nullopt : past_prefix(prefix);
    if (!prefix.empty()) {
      KELO_TRY(range, conn.prepare(bound ? kReadStreamRangeSql : kReadStreamRangeOpenSql));
      KELO_TRY_VOID(range->bind_text_ref(1, prefix));
      if (bound) KELO_TRY_VOID(range->bind_text_ref(2, *bound));
      KELO_TRY_VOID(range->bind_u64(bound ? 3 : 2, from_global_seq));
      statements.push_back(std::move(*range));
    }
    // The stream itself may lie in the range: it is given once, by its own query.
    return merge_by_global_id(std::move(statements), limit, [&](std::size_t query, std::string_view stream) {
      return query == 0 || stream != stream_id;
    });
  });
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

namespace {

StoreError chain_broken(std::string_view event_id, std::string_view why) {
  return StoreError::connection("Hash chain broken at event " + std::string(event_id) + ": " + std::string(why));
}

std::string quoted_or_null(const std::optional<std::string_view>& text) {
  return text ? "'" + std::string(*text) + "'" : std::string("null");
}

// The columns the listings read (the kind index, the stream, the correlation) must say what the
// hashed JSON of their row says.
StoreResult<void> check_read_columns(std::string_view event_id, std::string_view data, std::string_view stream_id,
                                     std::string_view kind_tag, const std::optional<std::string_view>& correlation) {
  auto event = Event::from_json(data);
  if (!event) return std::unexpected(chain_broken(event_id, "unreadable event (" + event.error().message + ")"));
  const std::string_view tag = event->kind.kind_tag();
  if (kind_tag != tag) {
    return std::unexpected(chain_broken(event_id, "kind_tag mismatch (expected '" + std::string(tag) + "', got '" +
                                                      std::string(kind_tag) + "')"));
  }
  if (event->stream_id != stream_id) {
    return std::unexpected(chain_broken(event_id, "stream_id mismatch (expected '" + event->stream_id + "', got '" +
                                                      std::string(stream_id) + "')"));
  }
  bool same = !correlation && !event->correlation_id;
  if (correlation && event->correlation_id) {
    auto column = uuid::parse(*correlation);
    same = column && *column == *event->correlation_id;
  }
  if (!same) {
    std::optional<std::string> hashed;
    if (event->correlation_id) hashed = event->correlation_id->to_string();
    return std::unexpected(chain_broken(
        event_id, "correlation_id mismatch (expected " +
                      quoted_or_null(hashed ? std::optional<std::string_view>(*hashed) : std::nullopt) + ", got " +
                      quoted_or_null(correlation) + ")"));
  }
  return {};
}

}  // namespace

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
        // Rows stored before hashes existed can only precede a stream's chain.
        if (counts.verified != 0) return std::unexpected(chain_broken(*event_id, "hash missing after hashed events"));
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
      KELO_TRY(kind_tag, st->column_text(4));
      KELO_TRY(correlation, st->column_optional_text(5));
      if (auto checked = check_read_columns(*event_id, *data, stream_id, *kind_tag, *correlation); !checked)
        return std::unexpected(std::move(checked.error()));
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
