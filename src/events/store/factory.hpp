// The store factory: the one place where a store location becomes an open, shared event store.
//
// Only SQLite stores exist in this build. A Postgres location is refused (the two forms give different
// texts) without reading its URL, which may carry a password. Each call opens a store with a connection
// of its own; two stores over one file meet only in SQLite's locking.
#pragma once

#include "events/store/backend.hpp"
#include "events/store/store.hpp"

namespace kelo::events {

// How a store is opened: for reading and writing (created and upgraded as needed), or for reading
// only (an existing log; nothing is written, so it works on a read-only file system).
enum class StoreAccess { ReadWrite, ReadOnly };

// Opens the store on the calling thread.
StoreResult<EventStorePtr> open_store(StoreBackend backend, StoreAccess access = StoreAccess::ReadWrite);

// The form used by asynchronous callers; it also opens on the calling thread and differs only in the
// text with which it refuses a Postgres location.
StoreResult<EventStorePtr> open_store_async(StoreBackend backend, StoreAccess access = StoreAccess::ReadWrite);

}  // namespace kelo::events
