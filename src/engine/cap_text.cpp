#include "engine/cap_text.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace kelo::engine {

std::string cap_text(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  return fmt::format("{}...\n[truncated at {} chars]", text::truncate_utf8(text, cap), cap);
}

}  // namespace kelo::engine
