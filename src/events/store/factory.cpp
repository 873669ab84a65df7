/*
 * Turns a store location into an open, shared event store. A Postgres location is refused with a
 * connection error before its URL is read. A SQLite path is opened for reading and writing, or for
 * reading only.
 */
#include "events/store/factory.hpp"

#include <memory>

#include "events/store/sqlite_store.hpp"

namespace kelo::events {

namespace {

StoreResult<EventStorePtr> open_sqlite(const StoreBackend::Sqlite& location, StoreAccess access) {
  // ReadOnly selects open_read_only; any other access value opens for reading and writing.
  auto store = access == StoreAccess::ReadOnly ? SqliteEventStore::open_read_only(location.path)
                                               : SqliteEventStore::open(location.path);
  // A failed open passes its error on unchanged; an opened store is moved into a new shared
  // object.
  if (!store) return std::unexpected(std::move(store.error()));
  return std::make_shared<SqliteEventStore>(std::move(*store));
}

}  // namespace

StoreResult<EventStorePtr> open_store(StoreBackend backend, StoreAccess access) {
  if (std::holds_alternative<StoreBackend::Postgres>(backend.location)) {
    return std::unexpected(StoreError::connection(
        "Postgres backend requires async open \u2014 this build supports SQLite stores only"));
  }
  return open_sqlite(std::get<StoreBackend::Sqlite>(backend.location), access);
}

StoreResult<EventStorePtr> open_store_async(StoreBackend backend, StoreAccess access) {
  if (std::holds_alternative<StoreBackend::Postgres>(backend.location)) {
    return std::unexpected(
        StoreError::connection("Postgres backend not compiled in \u2014 this build supports SQLite stores only"));
  }
  return open_sqlite(std::get<StoreBackend::Sqlite>(backend.location), access);
}

}  // namespace kelo::events
