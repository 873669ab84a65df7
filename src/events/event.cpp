/*
 * Builds, writes and reads the JSON form of an Event. create fills in a fresh id and the current
 * time. write_json emits the eight fields in a fixed order, with absent links written as null.
 * from_json accepts either an object keyed by field name or an array of eight elements in the same
 * order. Both forms go through read_field by field index, and both reject input left after the
 * value.
 */
#include "events/event.hpp"

#include <cstdio>
#include <cstdlib>

#include "events/kind_read.hpp"
#include "events/write_support.hpp"
#include "llm/message/json_walk.hpp"
#include "platform/json/write.hpp"

namespace kelo::events {
namespace {

using json::Error;
using json::Reader;
template <class T> using Result = json::Result<T>;

// A field's index here is its bit in kRequired and the case read_field takes; bit i stands for
// kFieldNames[i]. So 0b10011111 sets bits 0 to 4 and 7, leaving correlation_id and causation_id
// optional.
constexpr std::string_view kFieldNames[] = {"id",   "stream_id",      "sequence",     "timestamp",
                                            "kind", "correlation_id", "causation_id", "source"};
// id, stream_id, sequence, timestamp, kind and source must occur.
constexpr std::uint64_t kRequired = 0b10011111;

DecodeError to_decode_error(const Error& e) { return DecodeError{e.to_string()}; }

template <class T> Result<void> assign(Result<T>&& v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result<void> read_field(Reader& r, Event& e, std::size_t i) {
  switch (i) {
    case 0: return assign(read_uuid(r), e.id);
    case 1: return llm::detail::read_text(r, e.stream_id);
    case 2: return assign(r.read_u64("u64"), e.sequence);
    case 3: return assign(read_event_timestamp(r), e.timestamp);
    case 4: return assign(read_kind(r), e.kind);
    case 5: return assign(read_optional_uuid(r), e.correlation_id);
    case 6: return assign(read_optional_uuid(r), e.causation_id);
    // The default branch covers index 7, source.
    default: return llm::detail::read_text(r, e.source);
  }
}

}  // namespace

Event Event::create(std::string stream_id, EventKind kind, std::string source) {
  Event e;
  e.id = uuid::Uuid::new_v4();
  e.timestamp = time::Timestamp::now();
  // A clock before 1970 aborts the process rather than record a negative timestamp.
  if (e.timestamp.seconds < 0) {
    std::fputs("system time before Unix epoch\n", stderr);
    std::abort();
  }
  e.stream_id = std::move(stream_id);
  e.kind = std::move(kind);
  e.source = std::move(source);
  return e;
}

void Event::write_json(std::string& out) const {
  using detail::member_key;
  json::JsonObjectWriter w = json::json_begin_object(out);
  member_key(w, "id");
  json::write_uuid(out, id.bytes());
  member_key(w, "stream_id");
  json::write_string(out, stream_id);
  member_key(w, "sequence");
  json::write_u64(out, sequence);
  member_key(w, "timestamp");
  out.push_back('"');
  time::append_rfc3339_z(out, timestamp);
  out.push_back('"');
  member_key(w, "kind");
  kind.to_json(out);
  // Both links are always written, as null when absent, so every object carries all eight keys.
  for (const auto* link : {&correlation_id, &causation_id}) {
    member_key(w, link == &correlation_id ? "correlation_id" : "causation_id");
    if (*link)
      json::write_uuid(out, (*link)->bytes());
    else
      out.append("null");
  }
  member_key(w, "source");
  json::write_string(out, source);
  json::json_end_object(w);
}

// The estimate is only a reserve size; an undercount just lets the string grow.
std::size_t Event::json_size_hint() const noexcept {
  // The envelope: id, timestamp, two links and their keys take under 200 bytes.
  return kind.json_size_hint() + stream_id.size() + source.size() + 224;
}

std::string Event::to_json() const {
  std::string out;
  out.reserve(json_size_hint());
  write_json(out);
  return out;
}

std::expected<Event, DecodeError> Event::from_json(std::string_view text) {
  Reader r(text);
  Event e;
  int c = r.peek_ws();
  Result<void> res;
  if (c < 0) {
    res = std::unexpected(r.peek_error(json::Syntax::EofWhileParsingValue));
  } else if (c == '{') {
    res = llm::detail::walk_object(
        r, kFieldNames, [&](std::size_t i) { return read_field(r, e, i); },
        [&](std::uint64_t seen) -> Result<void> {
          // Required fields are checked only after the whole object is walked. For example, an
          // object without timestamp leaves bit 3 unset in seen and fails with
          // missing_field("timestamp").
          for (std::size_t i = 0; i < 8; ++i)
            if ((kRequired >> i & 1) && !(seen >> i & 1)) return std::unexpected(Error::missing_field(kFieldNames[i]));
          return {};
        });
  } else if (c == '[') {
    // The array form must hold eight elements, read in kFieldNames order.
    res = llm::detail::walk_array(r, 8, 8, "struct Event with 8 elements",
                                  [&](std::size_t i) { return read_field(r, e, i); });
  } else {
    res = std::unexpected(r.invalid_type_here("struct Event"));
  }
  // Anything left after the value turns a successful read into an error.
  if (res) res = r.end();
  if (!res) return std::unexpected(to_decode_error(res.error()));
  return e;
}

std::expected<EventKind, DecodeError> EventKind::from_json(std::string_view text) {
  Reader r(text);
  auto kind = read_kind(r);
  if (kind) {
    // As with Event, input left after the kind makes the decode fail.
    if (auto end = r.end(); !end) kind = std::unexpected(std::move(end.error()));
  }
  if (!kind) return std::unexpected(to_decode_error(kind.error()));
  return std::move(*kind);
}

}  // namespace kelo::events
