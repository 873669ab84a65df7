#pragma once
// The one record of the event log.
//
// JSON text (compact, byte-exact, keys in this order):
//   {"id":"<uuid>","stream_id":"s","sequence":0,"timestamp":"2025-03-01T12:00:00.123Z",
//    "kind":{"type":"WorkflowCompleted","data":{"success":true}},
//    "correlation_id":null,"causation_id":null,"source":"t"}
// The timestamp is RFC 3339 in UTC ending in "Z", with 0, 3, 6 or 9 fraction digits.
// Reading accepts the members in any order (unknown ones skipped) or an array of the eight values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "events/decode_error.hpp"
#include "events/event_kind.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::events {

struct Event {
  uuid::Uuid id;
  std::string stream_id;
  std::uint64_t sequence = 0;  // assigned by the store on append
  time::Timestamp timestamp;
  EventKind kind;
  std::optional<uuid::Uuid> correlation_id;
  std::optional<uuid::Uuid> causation_id;
  std::string source;

  // A fresh event: random version-4 id, the current UTC time, sequence 0, no correlation or
  // causation id.
  static Event create(std::string stream_id, EventKind kind, std::string source);

  Event with_correlation(uuid::Uuid id_) && {
    correlation_id = id_;
    return std::move(*this);
  }
  Event with_causation(uuid::Uuid id_) && {
    causation_id = id_;
    return std::move(*this);
  }
  // Deep copy keeping every field (id, sequence and timestamp included).
  Event clone() const { return *this; }

  // Appends the compact JSON text.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // About the length of the JSON text (see EventKind::json_size_hint), for reserving it.
  std::size_t json_size_hint() const noexcept;
  // Reads exactly one event (whitespace may follow; nothing else).
  static std::expected<Event, DecodeError> from_json(std::string_view text);

  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace kelo::events
