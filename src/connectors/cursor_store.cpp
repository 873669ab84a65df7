#include "connectors/cursor_store.hpp"

#include <exception>
#include <mutex>
#include <system_error>

#include "platform/sqlite/sqlite.hpp"
#include "platform/task/task.hpp"
#include "platform/time/time.hpp"

namespace kelo::connectors {

std::string CursorStoreError::text() const {
  return (kind_ == Kind::Connection ? "cursor store connection: " : "cursor I/O: ") + message_;
}

namespace {

// The schema batch; its inner layout is what `sqlite_master.sql` keeps.
constexpr const char* kOpenBatch =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA busy_timeout=5000;\n"
    "CREATE TABLE IF NOT EXISTS connector_cursors (\n"
    "             name TEXT PRIMARY KEY,\n"
    "             cursor TEXT NOT NULL,\n"
    "             updated_at TEXT NOT NULL\n"
    "         );";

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
  if (auto r = conn->exec(kOpenBatch); !r) return std::unexpected(CursorStoreError::connection(r.error().message));
  return std::make_shared<SqliteCursorStore>(std::move(*conn));
}

}  // namespace kelo::connectors
