#pragma once
// Unicode helpers for the policy's scans over the text layer: UTF-8 stepping, White_Space trimming
// and splitting, and lowercasing. Ill-formed UTF-8 reads as U+FFFD, never as white space.
#include <string>
#include <string_view>
#include <vector>

namespace kelo::policy {

// Decodes the character starting at `pos` (U+FFFD for ill-formed bytes) and its byte length.
char32_t decode_char(std::string_view text, size_t pos, size_t* length);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// The words of `text` separated by runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// A copy with the ASCII letters A-Z lowered.
std::string ascii_lower(std::string_view text);

// Unicode lowercase as far as the policy's ASCII needles can tell: ASCII letters lowered, KELVIN
// SIGN to "k" and LATIN CAPITAL I WITH DOT to "i" + COMBINING DOT ABOVE; other characters kept
// (their lowercase forms are never ASCII).
std::string unicode_lower(std::string_view text);

}  // namespace kelo::policy
