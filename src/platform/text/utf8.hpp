// UTF-8 helpers: validation, decoding, encoding, lossy conversion, cuts on character boundaries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::text {

// Length of the well-formed UTF-8 sequence starting at s[pos], or 0 when the bytes there start no
// well-formed sequence (overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are all ill-formed). pos must be < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept;

// Byte offset of the first byte that is not part of a well-formed sequence; nullopt when s is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept { return !first_invalid_utf8(s).has_value(); }

// Decodes the well-formed sequence at s[pos] and advances pos past it. For an ill-formed one it
// returns U+FFFD and advances over its maximal subpart (at least one byte).
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of cp (cp must be a scalar value: not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Lossy decoding: every maximal subpart of an ill-formed sequence becomes one U+FFFD, the rest is
// copied unchanged.
std::string from_utf8_lossy(std::string_view s);

// Number of characters (code points) in valid UTF-8 text.
std::size_t char_count(std::string_view s) noexcept;

// True when pos is 0, s.size(), or the offset of a byte that is not a continuation byte.
bool is_char_boundary(std::string_view s, std::size_t pos) noexcept;

// The longest prefix of s of at most max_bytes bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) noexcept;

}  // namespace kelo::text
