/*
 * Wraps the SQLite C API in move-only owners: Connection holds the sqlite3 handle, and Statement
 * holds a prepared sqlite3_stmt plus its connection's handle, used only to fetch error text. Every
 * call turns SQLite's return code into a Result, with connection_error choosing the message and
 * the operating-system errno. Typed column reads check the storage class, and for text the UTF-8,
 * before handing out a view of SQLite's buffer. valid_utf8 and file_uri are free helpers used by
 * these reads and by callers that build URI filenames.
 */
#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <utility>

namespace kelo::sqlite {

// These keep the header's flag values equal to SQLite's, so flags go to sqlite3_open_v2 unchanged.
static_assert(open_readonly == SQLITE_OPEN_READONLY);
static_assert(open_readwrite == SQLITE_OPEN_READWRITE);
static_assert(open_create == SQLITE_OPEN_CREATE);
static_assert(open_uri == SQLITE_OPEN_URI);
static_assert(open_nomutex == SQLITE_OPEN_NOMUTEX);

namespace {

// With a handle the text is the connection's latest message and errno; without one it is SQLite's
// generic text for rc and errno 0.
Error connection_error(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{rc, message != nullptr ? message : sqlite3_errstr(rc), db != nullptr ? sqlite3_system_errno(db) : 0};
}

ColumnType to_column_type(int type) {
  switch (type) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    // SQLITE_NULL and any other value read as Null.
    default: return ColumnType::Null;
  }
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // Reached only for a value outside the enumerators.
  return "Null";
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time: event JSON is mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The mask tests the high bit of all eight bytes; any set bit leaves the fast path so the
      // bytes are checked one at a time.
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t min;
    std::uint32_t cp;
    // The lead byte fixes the count of continuation bytes and the lowest code point that form may
    // hold; C0 80 decodes to 0, below 0x80, and is refused as overlong.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or F8 to FF, starts no character.
      return false;
    }
    // The lead byte and its continuation bytes must all fit: E2 82 at the end leaves end - p == 2
    // == extra and fails.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      unsigned char cc = p[i];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::string file_uri(const std::string& path, std::string_view query) {
  // Only RFC 3986 unreserved bytes and '/' stay as they are: "a b?" becomes "file:a%20b%3F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Each byte may grow to three characters, plus one for '?'.
  uri.reserve(uri.size() + path.size() * 3 + query.size() + 1);
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  if (!query.empty()) {
    uri += '?';
    uri += query;
  }
  return uri;
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = connection_error(db, rc);
    sqlite3_close(db);  // a failed open still hands out a handle (or null, which close accepts)
    return std::unexpected(std::move(error));
  }
  // Later errors then carry extended codes; code that needs the primary code masks the low eight
  // bits.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// The source keeps a null handle, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 lets the handle linger until statements still prepared on it are finalized.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(db_, rc));
  return {};
}

Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  // With no callback, rows are discarded; the message is SQLite's allocation and is freed on both
  // paths (freeing null does nothing).
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{rc, message != nullptr ? message : sqlite3_errmsg(db_), sqlite3_system_errno(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  sqlite3_free(message);
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // sqlite3_prepare_v2 takes an int length, so a longer text is refused before the cast could
  // wrap.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Error{SQLITE_TOOBIG, "string or blob too big"});
  }
  // The explicit length lets a view without a terminating NUL be prepared.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error error = connection_error(db_, rc);
    // Finalizing a null statement does nothing, so this is harmless when nothing was prepared.
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  if (stmt == nullptr) {
    // An empty text or one holding only a comment prepares to nothing.
    return std::unexpected(Error{SQLITE_MISUSE, "query string contains no statement"});
  }
  return Statement(db_, stmt);
}

// Autocommit is off only between BEGIN and its COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Result<void> Connection::sync_write_ahead_log() {
  sqlite3_file* wal = nullptr;
  // The journal pointer of "main" is its open journal file, which in write-ahead mode is the -wal
  // file.
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
  if (rc != SQLITE_OK) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
  if (wal == nullptr || wal->pMethods == nullptr) return {};  // no log file open: nothing was written to one
  // SQLite's own handle of the file: its first sync also syncs the directory of a new log.
  rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
  return {};
}

// Uses the extended code, matching what open turned on.
Error Connection::last_error() const { return connection_error(db_, sqlite3_extended_errcode(db_)); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held here is finalized before the other's is taken over, so it is not leaked.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::error_from(int rc) const { return connection_error(db_, rc); }

// Code 0 marks a conversion this layer refused rather than a SQLite failure.
Error Statement::type_error(int index) const {
  return Error{0, std::string("Invalid column type ") + std::string(column_type_name(column_type(index))) +
                      " at index: " + std::to_string(index) + ", name: " + std::string(column_name(index))};
}

namespace {

Result<void> bind_text_with(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text,
                            sqlite3_destructor_type lifetime) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  // The 64-bit bind takes the byte length, so embedded U+0000 bytes stay in the text.
  int rc = sqlite3_bind_text64(stmt, index, data, text.size(), lifetime, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(db, rc));
  return {};
}

}  // namespace

Result<void> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning.
  return bind_text_with(db_, stmt_, index, text, SQLITE_TRANSIENT);
}

Result<void> Statement::bind_text_ref(int index, std::string_view text) {
  // SQLITE_STATIC binds the caller's bytes without copying.
  return bind_text_with(db_, stmt_, index, text, SQLITE_STATIC);
}

Result<void> Statement::bind_optional_text_ref(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  // Binds the optional's own string, so the optional must outlive the bound statement.
  return bind_text_ref(index, *text);
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::bind_i64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

Result<void> Statement::bind_u64(int index, std::uint64_t value) {
  // 2^63 and above have no int64 form; 9223372036854775808 is refused here.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(Error{0, "out of range integral type conversion attempted"});
  }
  return bind_i64(index, static_cast<std::int64_t>(value));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Every other code, such as SQLITE_BUSY, is a failure.
  return std::unexpected(error_from(rc));
}

Result<void> Statement::run() {
  // Steps until SQLITE_DONE; the first failing step ends the loop.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

Result<void> Statement::reset() {
  // sqlite3_reset also reports the error of a failed last step.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const { return to_column_type(sqlite3_column_type(stmt_, index)); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // A null name becomes an empty view.
  return name != nullptr ? std::string_view(name) : std::string_view();
}

Result<std::int64_t> Statement::column_i64(int index) const {
  // No conversion: a REAL 1.0 or a TEXT "1" fails here.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::uint64_t> Statement::column_u64(int index) const {
  auto value = column_i64(index);
  if (!value) return std::unexpected(std::move(value.error()));
  // -1 read as unsigned fails with "Integer -1 out of range at index ...".
  if (*value < 0) {
    return std::unexpected(
        Error{0, "Integer " + std::to_string(*value) + " out of range at index " + std::to_string(index)});
  }
  return static_cast<std::uint64_t>(*value);
}

Result<std::string_view> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count is taken after the text call, so it measures the UTF-8 form that call produced.
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) {
    // Only an out-of-memory condition leaves a TEXT column without a buffer.
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) return std::unexpected(error_from(SQLITE_NOMEM));
    // Any other null buffer reads as empty text.
    return std::string_view();
  }
  std::string_view text(data, static_cast<std::size_t>(size));
  if (!valid_utf8(text)) {
    return std::unexpected(Error{0, "Invalid UTF-8 text at index: " + std::to_string(index) +
                                        ", name: " + std::string(column_name(index))});
  }
  return text;
}

Result<std::optional<std::string_view>> Statement::column_optional_text(int index) const {
  // NULL is tested first because column_text would refuse it as a type error.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string_view>();
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string_view>(*text);
}

}  // namespace kelo::sqlite
