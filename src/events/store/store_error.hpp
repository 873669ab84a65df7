// StoreError: the error of every event store operation and of the store factory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kelo::events {

struct StoreError {
  enum class Kind { Connection, Serialization };

  Kind kind = Kind::Connection;
  std::string message;
  // The log's file is no database SQLite can read (SQLite: "database disk image is malformed",
  // "file is not a database"): cut short or overwritten, or (`no_database`) never a database at
  // all. `path` is the file's, once known.
  bool damaged = false;
  std::string path{};
  bool no_database = false;
  // What the failure means for the file, said after the text once it is known: "{path} is a
  // directory, not a file: …", "the disk holding {path} is full: …", "{path} is read-only for this
  // user; make it writable, …".
  std::string cause{};
  // SQLite's result code and the errno under it, from which the store tells the cause.
  int sqlite_code = 0;
  int os_error = 0;

  static StoreError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  static StoreError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  // `message` keeps SQLite's own text.
  static StoreError damaged_log(std::string message, std::string path = {}) {
    return {Kind::Connection, std::move(message), true, std::move(path)};
  }

  // "connection error: {}" or "serialization error: {}" with the carried text; the cause alone once
  // known, since it says what SQLite's words ("disk I/O error" for a directory) only hint at; for a
  // damaged log "the event log {path} is damaged (cut short or overwritten): restore it
  // from a copy", for a file that holds no database "{path} is not an event log (no SQLite database
  // is in it)".
  std::string to_string() const {
    if (damaged && no_database)
      return (path.empty() ? std::string("the file") : path) + " is not an event log (no SQLite database is in it)";
    if (damaged)
      return "the event log " + (path.empty() ? std::string() : path + " ") +
             "is damaged (cut short or overwritten): restore it from a copy";
    if (!cause.empty()) return cause;
    return (kind == Kind::Connection ? "connection error: " : "serialization error: ") + message;
  }

  // `what` ("failed to open event store: ") followed by the text; a damaged log's text stands alone,
  // as it says what happened and what to do.
  std::string after(std::string_view what) const { return damaged ? to_string() : std::string(what) + to_string(); }

  // The same failure: the codes it was told from do not count.
  bool operator==(const StoreError& o) const {
    return kind == o.kind && message == o.message && damaged == o.damaged && path == o.path &&
           no_database == o.no_database && cause == o.cause;
  }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace kelo::events
