/*
 * Writes a text in double quotes for messages. Plain printable ASCII is copied byte by byte;
 * everything else is decoded as UTF-8 and becomes a backslash escape, its original bytes, or a
 * replacement character.
 */
#include "platform/text/quote.hpp"

#include <charconv>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::text {

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t start = i;
    // decode_utf8 advances i past the character, so each continue resumes after it.
    char32_t c = decode_utf8(s, i);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    if (is_grapheme_extended(c) || !is_printable(c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out.append("\\u{");
      out.append(buf, r.ptr);
      out.push_back('}');
    } else if (c == U'\uFFFD' && utf8_sequence_length(s, start) == 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

}  // namespace kelo::text
