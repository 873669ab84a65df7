#include "approval/display.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace kelo::approval {

std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::decode_utf8(text, pos);
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F);
    if (control) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      text::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace kelo::approval
