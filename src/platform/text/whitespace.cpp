/*
 * Trims Unicode White_Space from either end of UTF-8 text, decoding one character at a time. The
 * returned views point into the input and own nothing.
 */
#include "platform/text/whitespace.hpp"

#include "platform/text/utf8.hpp"

namespace kelo::text {

bool is_whitespace(char32_t c) noexcept {
  // Below U+0085 the only blanks are tab through carriage return and the space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    char32_t c = decode_utf8(s, next);
    if (!is_whitespace(c)) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Start of the last character: back over at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t c = decode_utf8(s, pos);
    // If decoding from the found start does not end exactly at end (a stray continuation byte or
    // an ill-formed sequence), that character counts as no blank and trimming stops.
    if (pos != end || !is_whitespace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

}  // namespace kelo::text
