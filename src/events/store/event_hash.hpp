// The hash that links a stream's events: SHA-256 over the event id text, the event JSON text and the
// previous event's hash text, concatenated without separators, as 64 lowercase hex digits. A stream's
// first event has the empty text as its previous hash.
#pragma once

#include <string>
#include <string_view>

namespace kelo::events {

std::string event_hash(std::string_view event_id, std::string_view json, std::string_view prev_hash);

}  // namespace kelo::events
