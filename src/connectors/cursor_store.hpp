// The store of polling cursors: `connectors.db` under the project's `.kelo/`, table
// `connector_cursors` (name TEXT PRIMARY KEY, cursor TEXT NOT NULL, updated_at TEXT NOT NULL).
//
//   auto store = open_cursor_store(root, backend);   // shared CursorStore or CursorStoreError
//   auto c = store->get("poller");                   // nullopt when never set
//   store->set("poller", "42");
//
// One connection per store, its statements serialised by a mutex; copies of the handle share it.
// The location depends on the project root only, whatever `store:` says about the event store.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "events/store/backend.hpp"

namespace kelo::connectors {

class CursorStoreError {
 public:
  enum class Kind { Connection, Io };
  static CursorStoreError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
  static CursorStoreError io(std::string m) { return {Kind::Io, std::move(m)}; }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "cursor store connection: {}" / "cursor I/O: {}".
  std::string text() const;

 private:
  CursorStoreError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

class CursorStore {
 public:
  virtual ~CursorStore() = default;
  virtual std::expected<std::optional<std::string>, CursorStoreError> get(const std::string& name) = 0;
  virtual std::expected<void, CursorStoreError> set(const std::string& name, const std::string& cursor) = 0;
};

using CursorStorePtr = std::shared_ptr<CursorStore>;

// Opens (creating the directory, file and table as needed) `<root>/.kelo/connectors.db`; any
// number of processes may open a new file at once (each waits for the others' locks, within a
// bound). A Postgres backend is refused: this build keeps cursors in SQLite only. A Connection
// error keeps SQLite's text and says after it what that means for the file: a directory, a full
// disk, a file this user may not write, a damaged store, or a file that holds no database.
std::expected<CursorStorePtr, CursorStoreError> open_cursor_store(const std::filesystem::path& project_root,
                                                                  const events::StoreBackend& backend);

}  // namespace kelo::connectors
