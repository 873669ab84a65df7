#pragma once
// The readers of event decoding, over the one JSON text reader. Text readers take the reader at
// (whitespace before) the value and return positioned errors; the buffered readers take an
// already-parsed value and return unpositioned errors, which the enclosing text reader places.

#include <cstddef>
#include <optional>
#include <string_view>

#include "events/event_kind.hpp"
#include "events/output_resolution.hpp"
#include "platform/json/reader.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"

namespace kelo::events {

enum class ResolutionForm : std::uint8_t { Step, AnyOf };

// The kind envelope: {"type":..,"data":..} in either order (unknown members skipped), the tag
// also as {"<Name>":null}, or the array [name, payload]. The reader ends just after it.
json::Result<EventKind> read_kind(json::Reader& r);
// The payload of kind `index` (0..31), straight from the text; it must be an object.
json::Result<EventKind> read_data(std::size_t index, json::Reader& r);
// The payload of kind `index` from a buffered value (consumed).
json::Result<EventKind> read_buffered_data(std::size_t index, json::BufferedValue payload);
// A kind name as a JSON string: its index, or "unknown variant" listing the 32 names.
json::Result<std::size_t> read_variant_name(json::Reader& r);

// An event's id-like UUID: a JSON string in one of the four UUID text forms.
json::Result<uuid::Uuid> read_uuid(json::Reader& r);
// null → nullopt, else read_uuid.
json::Result<std::optional<uuid::Uuid>> read_optional_uuid(json::Reader& r);
// An RFC 3339 text, converted to UTC.
json::Result<time::Timestamp> read_event_timestamp(json::Reader& r);
// An integer 0..4294967295 ("u32").
json::Result<std::uint32_t> read_payload_unsigned(json::Reader& r);

// `via` of OutputResolved, from text and from a buffered value.
json::Result<OutputResolutionVia> read_output_resolution(json::Reader& r);
json::Result<OutputResolutionVia> read_output_resolution(json::BufferedValue v);
// The form value: the string "step" or "any_of" (text); also 0/1 (buffered).
json::Result<ResolutionForm> read_form(json::Reader& r);
json::Result<ResolutionForm> read_buffered_form(json::BufferedValue v);
// A form name given as raw bytes (shown lossily in the error).
json::Result<ResolutionForm> output_resolution_form_name(std::string_view bytes);
// The variant pass on what was set aside next to the form (a map of the other members or a
// sequence of the other elements).
json::Result<OutputResolutionVia> read_step(json::BufferedValue rest);
json::Result<OutputResolutionVia> read_any_of(json::BufferedValue rest);

}  // namespace kelo::events
