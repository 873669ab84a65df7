#pragma once
// Reading UUIDs from text.
//
// Accepted forms (hexadecimal digits in either case):
//   simple     32 digits
//   hyphenated 8-4-4-4-12 digits joined by '-'
//   braced     the hyphenated form between '{' and '}'
//   URN        "urn:uuid:" (lower case) followed by the hyphenated form
// Version and variant bits are not checked. On failure the reason names the first fault, e.g.
// "invalid character: found `g` at 3" (1-based byte position over the whole text),
// "invalid length: expected length 32 for simple format, found 4",
// "invalid group count: expected 5, found 1",
// "invalid group length in group 1: expected 4, found 3".

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/uuid/uuid.hpp"

namespace kelo::uuid {

using UuidBytes = std::array<std::uint8_t, 16>;

std::expected<UuidBytes, std::string> parse_uuid_bytes(std::string_view text);
std::expected<Uuid, std::string> parse(std::string_view text);

}  // namespace kelo::uuid
