/*
 * `cap_text` returns a text within the cap as it is; a longer one is cut to a UTF-8 boundary by
 * `truncate_utf8` and passed to `cut_text`, which appends the marker.
 */
#include "engine/cap_text.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace kelo::engine {

std::string cut_text(std::string_view head, std::size_t cap) {
  return fmt::format("{}...\n[truncated at {} chars]", head, cap);
}

std::string cap_text(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  return cut_text(text::truncate_utf8(text, cap), cap);
}

}  // namespace kelo::engine
