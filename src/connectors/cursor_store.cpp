#include "connectors/cursor_store.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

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
  explicit SqliteCursorStore(sqlite::Connection c) : conn_(std::move(c)) {}

  std::expected<std::optional<std::string>, CursorStoreError> get(const std::string& name) override {
    try {
      std::lock_guard<std::mutex> g(m_);
      auto stmt = conn_.prepare(kSelect);
      if (!stmt) return fail(stmt.error());
      if (auto b = stmt->bind_text(1, name); !b) return fail(b.error());
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<std::string>();
      auto text = stmt->column_text(0);
      if (!text) return fail(text.error());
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
      if (!stmt) return fail(stmt.error());
      if (auto b = stmt->bind_text(1, name); !b) return fail(b.error());
      if (auto b = stmt->bind_text(2, cursor); !b) return fail(b.error());
      if (auto b = stmt->bind_text(3, updated_at); !b) return fail(b.error());
      if (auto r = stmt->step(); !r) return fail(r.error());
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(CursorStoreError::io(e.what()));
    }
  }

 private:
  static std::unexpected<CursorStoreError> fail(const sqlite::Error& e) {
    return std::unexpected(CursorStoreError::connection(e.message));
  }
  std::mutex m_;
  sqlite::Connection conn_;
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
  auto conn = sqlite::Connection::open((dir / "connectors.db").string());
  if (!conn) return std::unexpected(CursorStoreError::connection(conn.error().message));
  // The busy time-out first: every later statement, the journal switch among them, waits for a lock
  // another process holds instead of failing at once.
  if (auto r = conn->set_busy_timeout(kBusyTimeoutMs); !r)
    return std::unexpected(CursorStoreError::connection(r.error().message));
  if (auto r = make_ready(*conn); !r) return std::unexpected(CursorStoreError::connection(r.error().message));
  return std::make_shared<SqliteCursorStore>(std::move(*conn));
}

}  // namespace kelo::connectors
