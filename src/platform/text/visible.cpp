#include "platform/text/visible.hpp"

#include <charconv>
#include <cstdint>

#include "platform/text/utf8.hpp"

namespace kelo::text {
namespace {

bool shown_escaped(char32_t c) {
  if (c < 0x20) return c != '\n' && c != '\t';
  if (c >= 0x7F && c <= 0x9F) return true;
  // Bidi_Control: the Arabic letter mark, the left-to-right and right-to-left marks, the
  // embeddings and overrides, the isolates.
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void append_visible(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII goes over in runs; only the rest is decoded.
    std::size_t run = pos;
    while (run < text.size()) {
      const auto b = static_cast<unsigned char>(text[run]);
      // A run stops at DEL, at C0 controls other than line feed and tab, and at any non-ASCII
      // byte; only these need decoding.
      if (b >= 0x80 || b == 0x7F || (b < 0x20 && b != '\n' && b != '\t')) break;
      ++run;
    }
    out.append(text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;
    const char32_t c = decode_utf8(text, pos);
    if (shown_escaped(c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out.append("\\u{");
      out.append(buf, r.ptr);
      out.push_back('}');
    } else {
      append_utf8(out, c);
    }
  }
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_visible(out, text);
  return out;
}

std::string visible_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // visible leaves only line feed and tab unescaped, so this second pass turns just those two into
  // escapes; every other byte it meets is already safe.
  for (char c : visible(text)) {
    if (c == '\n') {
      out += "\\u{a}";
    } else if (c == '\t') {
      out += "\\u{9}";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kelo::text
