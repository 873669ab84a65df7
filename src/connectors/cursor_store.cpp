#include "connectors/cursor_store.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/sqlite/file_problem.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"

namespace kelo::connectors {

std::string CursorStoreError::text() const {
  return (kind_ == Kind::Connection ? "cursor store connection: " : "cursor I/O: ") + message_;
}

namespace {

// The table; its inner layout is what `sqlite_master.sql` keeps.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS connector_cursors (\n"
    "             name TEXT PRIMARY KEY,\n"
    "             cursor TEXT NOT NULL,\n"
    "             updated_at TEXT NOT NULL\n"
    "         );";

constexpr int kBusyTimeoutMs = 5000;

// How the cursor store words what a failure means for its file (`{}` is the file, or the
// NotWritable detail), after SQLite's text.
struct CauseText {
  sqlite::FileProblem problem;
  const char* text;
};
constexpr CauseText kCauses[] = {
    {sqlite::FileProblem::Directory,
     "{} is a directory, not a file: move it away, and kelo makes a new connectors.db there"},
    {sqlite::FileProblem::DiskFull, "the disk holding {} is full: free space on it, then run the command again"},
    {sqlite::FileProblem::NotWritable, "{}; make it writable, or run kelo as a user who may write there"},
    {sqlite::FileProblem::Damaged,
     "the cursor store {} is damaged (cut short or overwritten): restore it from a copy (without it the "
     "connectors start again from no cursor)"},
    {sqlite::FileProblem::NoDatabase,
     "{} is not a cursor store (no SQLite database is in it): move it away, and kelo makes a new connectors.db "
     "there"},
};

// SQLite's error on `path`, with what it means for the file after SQLite's own text.
CursorStoreError connection_failure(const sqlite::Error& e, const std::filesystem::path& path, bool writing) {
  const sqlite::FileDiagnosis d = sqlite::diagnose_file_failure(e, path, writing);
  for (const CauseText& c : kCauses) {
    if (c.problem != d.problem) continue;
    std::string subject = d.problem == sqlite::FileProblem::NotWritable ? d.detail : path.string();
    if (d.directory) subject += " (the cursor store writes connectors.db and its -wal and -shm files there)";
    return CursorStoreError::connection(e.message + ": " + fmt::format(fmt::runtime(c.text), subject));
  }
  return CursorStoreError::connection(e.message);
}

// SQLite's codes for a lock another connection holds: BUSY, LOCKED (and their extended forms).
bool is_lock_conflict(int code) {
  const int primary = code & 0xff;
  return primary == 5 || primary == 6;
}

bool table_present(sqlite::Connection& conn) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'connector_cursors'");
  if (!st) return false;
  auto row = st->step();
  return row && *row;
}

// The table, made in one write transaction, so that processes opening a new file at once neither
// fail on each other's change nor make it twice.
sqlite::Result<void> make_table(sqlite::Connection& conn) {
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r;
  auto made = conn.exec(kSchemaSql);
  if (made) made = conn.exec("COMMIT");
  if (!made && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return made;
}

// Write-ahead journal and the table, on a connection whose busy time-out is set. Switching a new
// file to write-ahead mode can meet another process's lock that the busy time-out does not wait
// for: a lock conflict is tried again, within a bound.
sqlite::Result<void> make_ready(sqlite::Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    auto ready = conn.exec("PRAGMA journal_mode=WAL");
    if (ready && !table_present(conn)) ready = make_table(conn);
    if (ready || !is_lock_conflict(ready.error().code) || std::chrono::steady_clock::now() >= deadline) return ready;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

constexpr const char* kSelect = "SELECT cursor FROM connector_cursors WHERE name = ?1";
constexpr const char* kUpsert =
    "INSERT INTO connector_cursors(name, cursor, updated_at)\n"
    "             VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(name) DO UPDATE SET cursor=excluded.cursor, updated_at=excluded.updated_at";

class SqliteCursorStore final : public CursorStore {
 public:
  SqliteCursorStore(sqlite::Connection c, std::filesystem::path path) : conn_(std::move(c)), path_(std::move(path)) {}

  std::expected<std::optional<std::string>, CursorStoreError> get(const std::string& name) override {
    try {
      std::lock_guard<std::mutex> g(m_);
      auto stmt = conn_.prepare(kSelect);
      if (!stmt) return fail(stmt.error(), false);
      if (auto b = stmt->bind_text(1, name); !b) return fail(b.error(), false);
      auto row = stmt->step();
      if (!row) return fail(row.error(), false);
      if (!*row) return std::optional<std::string>();
      auto text = stmt->column_text(0);
      if (!text) return fail(text.error(), false);
      return std::optional<std::string>(std::string(*text));
    } catch (const std::exception& e) {
      return std::unexpected(CursorStoreError::io(e.what()));
    }
  }

  std::expected<void, CursorStoreError> set(const std::string& name, const std::string& cursor) override {
    // The time of the call, not of the commit.
    const std::string updated_at = time::format_rfc3339_utc(time::Timestamp::now());
    try {
      std::lock_guard<std::mutex> g(m_);
      auto stmt = conn_.prepare(kUpsert);
      if (!stmt) return fail(stmt.error(), true);
      if (auto b = stmt->bind_text(1, name); !b) return fail(b.error(), true);
      if (auto b = stmt->bind_text(2, cursor); !b) return fail(b.error(), true);
      if (auto b = stmt->bind_text(3, updated_at); !b) return fail(b.error(), true);
      if (auto r = stmt->step(); !r) return fail(r.error(), true);
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(CursorStoreError::io(e.what()));
    }
  }

 private:
  std::unexpected<CursorStoreError> fail(const sqlite::Error& e, bool writing) const {
    return std::unexpected(connection_failure(e, path_, writing));
  }
  std::mutex m_;
  sqlite::Connection conn_;
  const std::filesystem::path path_;
};

}  // namespace

std::expected<CursorStorePtr, CursorStoreError> open_cursor_store(const std::filesystem::path& project_root,
                                                                  const events::StoreBackend& backend) {
  if (std::holds_alternative<events::StoreBackend::Postgres>(backend.location)) {
    return std::unexpected(CursorStoreError::connection(
        "Postgres cursor store not compiled in \xE2\x80\x94 this build supports SQLite stores only"));
  }
  const std::filesystem::path dir = project_root / ".kelo";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CursorStoreError::io(task::os_error_text(ec.value())));
  const std::filesystem::path path = dir / "connectors.db";
  auto conn = sqlite::Connection::open(path.string());
  if (!conn) return std::unexpected(connection_failure(conn.error(), path, true));
  // The busy time-out first: every later statement, the journal switch among them, waits for a lock
  // another process holds instead of failing at once.
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(connection_failure(r.error(), path, true));
  if (auto r = make_ready(*conn); !r) return std::unexpected(connection_failure(r.error(), path, true));
  return std::make_shared<SqliteCursorStore>(std::move(*conn), path);
}

}  // namespace kelo::connectors
