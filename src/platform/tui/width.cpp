#include "platform/tui/width.hpp"

#include <locale.h>
#include <wchar.h>

#include <cstdio>

#include "platform/text/utf8.hpp"

namespace kelo::tui {
namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Used only when no UTF-8 locale exists: the wide blocks of East Asian scripts and the common
// combining blocks.
int fallback_width(char32_t cp) {
  if ((cp >= 0x300 && cp <= 0x36f) || (cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x1dc0 && cp <= 0x1dff) ||
      (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe20 && cp <= 0xfe2f) || cp == 0x200b || cp == 0x200d)
    return 0;
  if ((cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) || (cp >= 0xac00 && cp <= 0xd7a3) ||
      (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
      (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) || (cp >= 0x1f900 && cp <= 0x1f9ff) ||
      (cp >= 0x20000 && cp <= 0x3fffd))
    return 2;
  return 1;
}

}  // namespace

int char_width(char32_t cp) noexcept {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return -1;
  if (cp < 0x7f) return 1;
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return fallback_width(cp);
  locale_t old = uselocale(loc);
  int w = wcwidth(static_cast<wchar_t>(cp));
  uselocale(old);
  return w < 0 ? -1 : (w > 2 ? 2 : w);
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
