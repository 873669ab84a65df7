#include "platform/text/quote.hpp"

#include <algorithm>
#include <charconv>

#include "platform/text/unicode_tables.hpp"
#include "platform/text/utf8.hpp"

namespace kelo::text {
namespace {

bool in_ranges(const detail::CodeRange* table, std::size_t n, char32_t c) noexcept {
  auto it = std::upper_bound(table, table + n, static_cast<std::uint32_t>(c),
                             [](std::uint32_t v, const detail::CodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c <= it->last;
}

}  // namespace

bool is_printable(char32_t c) noexcept {
  if (c >= 0x20 && c < 0x7F) return true;
  return !in_ranges(detail::kNotPrintable, detail::kNotPrintable_size, c);
}

bool is_grapheme_extended(char32_t c) noexcept {
  if (c < 0x300) return false;
  return in_ranges(detail::kGraphemeExtend, detail::kGraphemeExtend_size, c);
}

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
