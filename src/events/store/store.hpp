// EventStore: the append-only event log as the rest of the system sees it.
//
// Held as a shared handle (`std::shared_ptr<EventStore>`); the bus, the runtime, the watcher and the
// Python objects share one store. Every operation blocks its calling thread until it is done and may be
// called from any thread, any number of times at once; an implementation serialises them itself.
// Every failure is a `StoreError` (Connection or Serialization). Nothing retries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event.hpp"
#include "events/store/store_error.hpp"

namespace kelo::events {

// Result of `verify_chain`: hash-checked events, and legacy events stored before hashes existed.
struct ChainCounts {
  std::uint64_t verified = 0;
  std::uint64_t legacy = 0;
  bool operator==(const ChainCounts&) const = default;
};

// One event as the log holds it: its global id and the stream it is stored under beside the decoded event
// (whose `sequence` is the stored one).
struct StoredEvent {
  std::uint64_t global_id = 0;
  std::string stream_id;
  Event event;
};

class EventStore {
 public:
  virtual ~EventStore() = default;

  // Stores `event` as the next event of its stream (sequence 1 for a stream's first event, else the
  // stream's highest plus 1), linked into the stream's hash chain. On success the assigned sequence is
  // written into `event.sequence` and returned; on failure `event` is unchanged and nothing is stored.
  virtual StoreResult<std::uint64_t> append(Event& event) = 0;

  // Stores `events` in order, each as `append` would (the next sequence of its stream, chained),
  // all of them or, on failure, none: the SQLite store writes them in one transaction. On success
  // every event's `sequence` holds its assigned number; on failure the events are unchanged and
  // `failed_index`, when given, names the event that failed. This fallback appends them one by one
  // and keeps those before a failure: a store that can do better overrides it.
  virtual StoreResult<void> append_batch(std::span<Event> events, std::size_t* failed_index) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (auto r = append(events[i]); !r) {
        if (failed_index) *failed_index = i;
        return std::unexpected(std::move(r.error()));
      }
    }
    return {};
  }

  // The stream's events with sequence >= from_seq, ascending. Each carries the sequence the store
  // assigned, whatever its stored JSON says.
  virtual StoreResult<std::vector<Event>> read_stream(std::string_view stream_id, std::uint64_t from_seq) = 0;

  // At most `limit` of the stream's events with sequence >= from_seq, ascending: read_stream in
  // pieces, for readers that stop early or keep memory flat on long streams. This fallback reads the
  // rest of the stream and keeps the first `limit`; stores override it with a bounded read (the
  // SQLite store refuses a bound above the signed 64-bit range, as read_all does).
  virtual StoreResult<std::vector<Event>> read_stream_batch(std::string_view stream_id, std::uint64_t from_seq,
                                                            std::uint64_t limit) {
    auto events = read_stream(stream_id, from_seq);
    if (events && events->size() > limit) events->resize(static_cast<std::size_t>(limit));
    return events;
  }

  // At most `limit` events of all streams with global id > from_global_seq, in append order.
  virtual StoreResult<std::vector<Event>> read_all(std::uint64_t from_global_seq, std::uint64_t limit) = 0;

  // The same events paired with their global ids.
  virtual StoreResult<std::vector<std::pair<std::uint64_t, Event>>> read_all_with_ids(std::uint64_t from_global_seq,
                                                                                      std::uint64_t limit) = 0;

  // At most `limit` events of the given kind tags with global id > from_global_seq, in append order:
  // what read_all_with_ids gives with the other kinds left out. The SQLite store reads them through its
  // kind index and decodes nothing else; this fallback reads the log in pages and keeps the matches.
  virtual StoreResult<std::vector<StoredEvent>> read_kinds(std::span<const std::string_view> kind_tags,
                                                           std::uint64_t from_global_seq, std::uint64_t limit) {
    return read_matching(from_global_seq, limit, [&](const Event& event) {
      return std::find(kind_tags.begin(), kind_tags.end(), event.kind.kind_tag()) != kind_tags.end();
    });
  }

  // At most `limit` events of the stream `stream_id` and of every stream whose id begins with `prefix`
  // (an empty prefix adds none), with global id > from_global_seq, in append order: what
  // read_all_with_ids gives with the other streams left out. The SQLite store reads them through its
  // stream index; this fallback reads the log in pages and keeps the matches.
  virtual StoreResult<std::vector<StoredEvent>> read_stream_family(std::string_view stream_id, std::string_view prefix,
                                                                   std::uint64_t from_global_seq, std::uint64_t limit) {
    return read_matching(from_global_seq, limit, [&](const Event& event) {
      return event.stream_id == stream_id || (!prefix.empty() && event.stream_id.starts_with(prefix));
    });
  }

  // The highest global id; 0 for an empty log.
  virtual StoreResult<std::uint64_t> max_global_id() = 0;

  // The stream's highest sequence; 0 when it has no events.
  virtual StoreResult<std::uint64_t> last_sequence(std::string_view stream_id) = 0;

  // The number of the stream's events; when `kind_tag` is given (even empty), only those of that tag.
  virtual StoreResult<std::uint64_t> count(std::string_view stream_id, std::optional<std::string_view> kind_tag) = 0;

  // Checks the stream's hash chain. A broken link, a wrong hash, a row without a hash after a hashed
  // one, or a kind, stream or correlation column that differs from its hashed event is a Connection
  // error whose text begins "Hash chain broken at event ".
  virtual StoreResult<ChainCounts> verify_chain(std::string_view stream_id) = 0;

  // Every stream with its number of events, ascending stream id (bytewise).
  virtual StoreResult<std::vector<std::pair<std::string, std::uint64_t>>> list_streams() = 0;

  // The events of `kind_tag` carrying a correlation id that no event of `matching_kind_tag` carries, in
  // append order, exactly as their stored JSON gives them (sequence included).
  virtual StoreResult<std::vector<Event>> find_unmatched(std::string_view kind_tag,
                                                         std::string_view matching_kind_tag) = 0;

  // Moves the write-ahead log into the database file; the log's content is unchanged.
  virtual StoreResult<void> checkpoint() = 0;

 protected:
  // The fallback of the filtered reads: the log in pages, keeping at most `limit` events that `keep`.
  template <class Keep>
  StoreResult<std::vector<StoredEvent>> read_matching(std::uint64_t from_global_seq, std::uint64_t limit, Keep keep) {
    constexpr std::uint64_t kPage = 1024;
    std::vector<StoredEvent> found;
    std::uint64_t after = from_global_seq;
    while (found.size() < limit) {
      auto page = read_all_with_ids(after, kPage);
      if (!page) return std::unexpected(std::move(page.error()));
      for (auto& [id, event] : *page) {
        if (found.size() >= limit) break;
        if (!keep(event)) continue;
        std::string stream = event.stream_id;
        found.push_back(StoredEvent{id, std::move(stream), std::move(event)});
      }
      if (page->size() < kPage) break;
      after = page->back().first;
    }
    return found;
  }
};

using EventStorePtr = std::shared_ptr<EventStore>;

}  // namespace kelo::events
