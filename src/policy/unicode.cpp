/*
 * Thin adapters over the platform text layer give the policy UTF-8 stepping, white-space tests and
 * trimming, and two lowercasers. The splitting and lowering loops walk the text one decoded
 * character at a time with decode_char, so a multi-byte character is never cut apart and its bytes
 * are copied whole.
 */
#include "policy/unicode.hpp"

#include "platform/text/utf8.hpp"
#include "platform/text/whitespace.hpp"

namespace kelo::policy {

char32_t decode_char(std::string_view text, size_t pos, size_t* length) {
  size_t next = pos;
  // decode_utf8 moves `next` past the character, so the difference is its byte length: a
  // three-byte character at pos 5 leaves next at 8 and length 3.
  const char32_t c = text::decode_utf8(text, next);
  *length = next - pos;
  return c;
}

bool is_white_space(char32_t c) { return text::is_whitespace(c); }

std::string_view trim_white_space(std::string_view s) { return text::trim(s); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  // npos means the scan is between words; a word opens at the first non-space and closes at the
  // next space, so "  a  bc " yields "a" and "bc" and no empty words.
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    size_t len = 0;
    const bool space = is_white_space(decode_char(text, pos, &len));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  // A word running to the end of the text has no closing space to emit it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    const char32_t c = decode_char(text, pos, &len);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x212A) {
      out.push_back('k');
    } else if (c == 0x130) {
      out += "i\xCC\x87";
    } else {
      out.append(text.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace kelo::policy
