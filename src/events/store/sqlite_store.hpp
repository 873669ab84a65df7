// SqliteEventStore: the event store over one SQLite database file (by default `.kelo/events.db`).
//
// The file holds one table, `events`, with twelve columns (the last two, `prev_hash` and `hash`, are added
// to older tables on open) and three indexes, in write-ahead-log mode. The store owns one connection,
// shared by copies of the store object and guarded by a first-come, first-served mutex: the operations of
// one store in one process run one at a time, in the order they asked for the connection.
//
// Appends commit in groups: appends that arrive while a transaction is being committed wait and then
// share the next BEGIN IMMEDIATE transaction, which one of their callers commits for all of them.
// Each caller's rows sit under a savepoint of their own, so a failing event fails only its own
// append; every append returns once its transaction is committed (in the log and visible to every
// process), and sequences and hash chains are assigned exactly as by appends one at a time, in
// arrival order. Commits are not synced to disk one by one (synchronous=NORMAL under the
// write-ahead log): `sync_before_effect` (effect_barrier.hpp) syncs them before anything leaves the
// process; a store that closes syncs its own. Between processes, transactions are serialised by
// SQLite's write lock, waited for up to 5000 ms. Statements are prepared afresh for every operation
// (an append transaction prepares its statements once).
#pragma once

#include <filesystem>
#include <memory>

#include "events/store/store.hpp"

namespace kelo::events {

class SqliteEventStore final : public EventStore {
 public:
  // Opens or creates the database file (its directory is not created), sets the write-ahead journal
  // (its commits synced by `sync_before_effect`; a file SQLite cannot put in that mode has every
  // commit synced) and the busy timeout, creates the table and indexes and adds the hash columns when missing. Every
  // failure is a Connection error with SQLite's message; opening a prepared file changes nothing.
  // A file SQLite cannot read as a database, at the open or at any later operation, is a
  // `damaged` error naming the file (`no_database` when it holds none at all). A failure that the
  // file explains (a directory, a full disk, a file or directory this user may not write) carries
  // that as its `cause`.
  static StoreResult<SqliteEventStore> open(const std::filesystem::path& path);

  // Opens an existing database file for reading only: nothing is created, migrated or written, and
  // every append fails. Works on a read-only file system too: when SQLite cannot open the
  // write-ahead log's index beside the file there, and the log holds nothing beyond the file (no
  // "-wal" file, or an empty one), the file is read as immutable. A file whose write-ahead log holds
  // events and has no index cannot be read there; SQLite's message says why. A table older than the
  // hash columns is opened as `open` opens it, which adds them.
  static StoreResult<SqliteEventStore> open_read_only(const std::filesystem::path& path);

  StoreResult<std::uint64_t> append(Event& event) override;
  // One transaction for all the events (in turn with other appends, like one append).
  StoreResult<void> append_batch(std::span<Event> events, std::size_t* failed_index) override;
  StoreResult<std::vector<Event>> read_stream(std::string_view stream_id, std::uint64_t from_seq) override;
  StoreResult<std::vector<Event>> read_stream_batch(std::string_view stream_id, std::uint64_t from_seq,
                                                    std::uint64_t limit) override;
  StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq, std::uint64_t limit) override;
  StoreResult<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_ids(std::uint64_t from_global_seq,
                                                                              std::uint64_t limit) override;
  StoreResult<std::vector<StoredEvent>> read_kinds(std::span<const std::string_view> kind_tags,
                                                   std::uint64_t from_global_seq, std::uint64_t limit) override;
  StoreResult<std::vector<StoredEvent>> read_stream_family(std::string_view stream_id, std::string_view prefix,
                                                           std::uint64_t from_global_seq, std::uint64_t limit) override;
  StoreResult<std::uint64_t> max_global_id() override;
  StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) override;
  StoreResult<std::uint64_t> count(std::string_view stream_id, std::optional<std::string_view> kind_tag) override;
  StoreResult<ChainCounts> verify_chain(std::string_view stream_id) override;
  StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() override;
  StoreResult<std::vector<Event>> find_unmatched(std::string_view kind_tag,
                                                 std::string_view matching_kind_tag) override;
  StoreResult<void> checkpoint() override;

  // The appends of this process waiting for a transaction (not counting those being committed),
  // whether a transaction of appends is being committed, and how many such transactions this store
  // has committed since it was opened: for diagnostics, tests and benchmarks.
  struct AppendQueueState {
    std::size_t waiting = 0;
    bool committing = false;
    std::uint64_t transactions = 0;
  };
  AppendQueueState append_queue() const;

  struct Shared;  // the connection behind its mutex

 private:
  explicit SqliteEventStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelo::events
