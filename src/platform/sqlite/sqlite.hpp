// RAII over the SQLite C API: a connection, prepared statements, binding, stepping and typed columns.
//
// Every failure is a value: `Error` carries SQLite's (extended) result code and the text of
// `sqlite3_errmsg`, or, for the conversions this layer checks itself (a column of the wrong type, a
// negative integer read as unsigned, invalid UTF-8, an unsigned value too large to bind), code 0 and a text
// naming the column index. SQLite converts silently between column types; this layer never does.
//
// A connection is used by one thread at a time (it is opened without SQLite's own mutex by default);
// callers serialise access themselves. Statements must not outlive the connection that prepared them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kelo::sqlite {

struct Error {
  int code = 0;  // SQLite's extended result code; 0 for a conversion refused by this layer
  std::string message;
  int os_error = 0;  // the errno of the system call that failed under it (sqlite3_system_errno), else 0
};

template <class T>
using Result = std::expected<T, Error>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

// The name SQLite's documentation uses for a storage class ("Integer", "Real", "Text", "Blob", "Null").
std::string_view column_type_name(ColumnType type);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

class Statement;

// The URI filename ("file:" form) of `path` with the query `query` ("" for none), every byte of the
// path but unreserved ones and '/' percent-encoded, so that '?', '#' and '%' in a name stay part of
// it. Opened with `open_uri`.
std::string file_uri(const std::string& path, std::string_view query);

// Open flags, combinable with `|`; they map onto SQLITE_OPEN_*.
enum OpenFlags : int {
  open_readonly = 0x1,
  open_readwrite = 0x2,
  open_create = 0x4,
  open_uri = 0x40,
  open_nomutex = 0x8000,
};
inline constexpr int default_open_flags = open_readwrite | open_create | open_uri | open_nomutex;

class Connection {
 public:
  // Opens (and with `open_create` creates) the database at `path`, with extended result codes on.
  // The directory is never created. On failure the half-opened handle is closed and SQLite's message
  // (for a missing directory, "unable to open database file") is returned.
  static Result<Connection> open(const std::string& path, int flags = default_open_flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long SQLite waits for another connection's lock before it fails with "database is locked".
  Result<void> set_busy_timeout(int milliseconds);

  // Runs a batch of statements separated by semicolons, each stepped to its end; rows are ignored and
  // the first failure ends the batch.
  Result<void> exec(const std::string& sql);

  // Prepares one statement (the text after the first statement is ignored).
  Result<Statement> prepare(std::string_view sql);

  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;

  // The global id (rowid) of the last row inserted through this connection.
  std::int64_t last_insert_rowid() const;

  // Syncs the write-ahead log file the connection has open to disk (nothing when it has none), as a
  // commit under synchronous=FULL does: every frame written to it so far, by any connection to the
  // database, is then durable. The error carries SQLite's code and generic text ("disk I/O error").
  Result<void> sync_write_ahead_log();

  // The current error of the connection as SQLite reports it.
  Error last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();  // finalizes

  // Parameters are numbered from 1 (?1, ?2, ...). `bind_text` copies the bytes; `bind_text_ref` does not,
  // and the caller keeps them alive until the statement is reset or finalized. Texts are bound with their
  // byte length, so they may hold U+0000.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_text_ref(int index, std::string_view text);
  Result<void> bind_optional_text_ref(int index, const std::optional<std::string>& text);
  Result<void> bind_null(int index);
  Result<void> bind_i64(int index, std::int64_t value);
  // Fails with "out of range integral type conversion attempted" above 9223372036854775807.
  Result<void> bind_u64(int index, std::uint64_t value);

  // Steps once: true when a row is available, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement has finished, ignoring rows.
  Result<void> run();
  Result<void> reset();

  int column_count() const;
  ColumnType column_type(int index) const;
  std::string_view column_name(int index) const;

  // Typed reads of the current row; index from 0. A column of another storage class fails (no silent
  // conversion), as does a negative value read as unsigned ("Integer {} out of range at index {}").
  Result<std::int64_t> column_i64(int index) const;
  Result<std::uint64_t> column_u64(int index) const;
  // The text as a view of SQLite's buffer, valid until the next step, reset or finalize. Fails unless the
  // column holds TEXT that is valid UTF-8.
  Result<std::string_view> column_text(int index) const;
  // Like column_text, but NULL reads as an absent value.
  Result<std::optional<std::string_view>> column_optional_text(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error error_from(int rc) const;
  Error type_error(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kelo::sqlite
