#include "platform/tui/width.hpp"

#include <cstdio>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::tui {

int char_width(char32_t cp) noexcept {
  // The bidirectional controls (marks, embeddings, overrides, isolates) would reorder what is drawn
  // around them: they are drawn escaped, as every other listing shows them.
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
    return -1;
  return text::column_width(cp);
}

void append_escaped(std::string& out, char32_t cp) {
  if (cp < 0x20) {
    out += '^';
    out += static_cast<char>(cp + 0x40);
  } else if (cp == 0x7f) {
    out += "^?";
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(cp));
    out += buf;
  }
}

std::size_t display_width(std::string_view text) {
  std::size_t cols = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = text::decode_utf8(text, pos);
    int w = char_width(cp);
    if (w >= 0) {
      cols += static_cast<std::size_t>(w);
    } else {
      std::string esc;
      append_escaped(esc, cp);
      cols += esc.size();
    }
  }
  return cols;
}

}  // namespace kelo::tui
