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
  // "file is not a database"): cut short or overwritten. `path` is the file's, once known.
  bool damaged = false;
  std::string path{};

  static StoreError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  static StoreError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }
  // `message` keeps SQLite's own text.
  static StoreError damaged_log(std::string message, std::string path = {}) {
    return {Kind::Connection, std::move(message), true, std::move(path)};
  }

  // "connection error: {}" or "serialization error: {}" with the carried text; for a damaged log
  // "the event log {path} is damaged (cut short or overwritten): restore it from a copy".
  std::string to_string() const {
    if (damaged)
      return "the event log " + (path.empty() ? std::string() : path + " ") +
             "is damaged (cut short or overwritten): restore it from a copy";
    return (kind == Kind::Connection ? "connection error: " : "serialization error: ") + message;
  }

  // `what` ("failed to open event store: ") followed by the text; a damaged log's text stands alone,
  // as it says what happened and what to do.
  std::string after(std::string_view what) const { return damaged ? to_string() : std::string(what) + to_string(); }

  bool operator==(const StoreError&) const = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace kelo::events
