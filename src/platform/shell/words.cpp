// Word values and the small decoders of shell quoting.
#include "platform/shell/syntax.hpp"

namespace kelo::shell {

namespace {

// Turns the pieces the reader produces back into plain values. It decodes bash's $'…' escapes,
// removes backquote escaping, joins a word's parts into one string with a flag saying whether the
// value is known before run time, and recognises names and assignment words. The two small
// helpers, one encoding a code point as UTF-8 and one reading a hex digit, serve only the $'…'
// decoder. Code points past U+10FFFF and surrogates are encoded as U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_name(std::string_view s) {
  if (s.empty() || !is_name_start(s[0])) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::string decode_ansi(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  // bash keeps a word's text as a C string: a NUL, however written (\0, \x00, \c@, \u0000),
  // ends the quoted text there, and the rest of the quotes is dropped.
  for (std::size_t i = 0; i < body.size() && (out.empty() || out.back() != '\0'); ++i) {
    const char c = body[i];
    // A backslash that ends the body has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': case '\'': case '"': case '?': out += e; break;
      case 'c':
        if (i + 1 < body.size()) {
          // Only the low five bits of the next byte are kept: \cA gives 1 and \c@ gives 0, which
          // then ends the text. A \c at the very end stays as written.
          out += static_cast<char>(body[++i] & 0x1F);
        } else {
          out += "\\c";
        }
        break;
      case 'x': case 'u': case 'U': {
        const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        std::size_t n = 0;
        while (n < max && i + 1 < body.size() && hex_value(body[i + 1]) >= 0) {
          v = v * 16 + static_cast<std::uint32_t>(hex_value(body[++i]));
          ++n;
        }
        if (n == 0) {
          out += '\\';
          out += e;
        } else if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          append_utf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          // The first digit plus up to two more, so at most three octal digits. \101 gives 65
          // ('A'), and \777 (511) is masked to 255.
          for (int n = 1; n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++n) {
            v = v * 8 + static_cast<std::uint32_t>(body[++i] - '0');
          }
          out += static_cast<char>(v & 0xFF);
        } else {
          // Unknown escapes such as \q keep their backslash.
          out += '\\';
          out += e;
        }
    }
  }
  // The loop stops right after the first NUL is appended, so this drops the NUL itself: "ab\x00cd"
  // gives "ab".
  if (const std::size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

std::string unescape_backticks(std::string_view body, bool in_double_quotes) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      const char n = body[i + 1];
      // Any other backslash pair is copied whole: `\n` stays a backslash and an n.
      if (n == '\\' || n == '`' || n == '$' || (in_double_quotes && n == '"')) {
        out += n;
        ++i;
        continue;
      }
    }
    out += body[i];
  }
  return out;
}

WordValue parts_value(const std::vector<Part>& parts, std::string_view source) {
  WordValue v;
  for (const Part& p : parts) {
    switch (p.kind) {
      case Part::Kind::Literal:
      case Part::Kind::Single:
      case Part::Kind::Ansi:
        v.value += p.text;
        break;
      case Part::Kind::Double: {
        WordValue inner = parts_value(p.parts, source);
        v.value += inner.value;
        v.literal = v.literal && inner.literal;
        break;
      }
      case Part::Kind::ArrayValue: {
        // The array's text is kept as written in `source`. It counts as literal only while every
        // word inside it is literal.
        v.value.append(source.substr(p.span.begin, p.span.size()));
        for (const Word& w : p.words) v.literal = v.literal && word_value(w, source).literal;
        break;
      }
      default:
        // Expansions and substitutions keep their written text from `source`, so the value is
        // marked as known only at run time.
        v.value.append(source.substr(p.span.begin, p.span.size()));
        v.literal = false;
    }
  }
  return v;
}

WordValue word_value(const Word& word, std::string_view source) { return parts_value(word.parts, source); }

// Splits the kinds as parts_value does, but only answers whether any expansion exists. It recurses
// into double quotes and array words.
bool has_expansion(const std::vector<Part>& parts) {
  for (const Part& p : parts) {
    switch (p.kind) {
      case Part::Kind::Literal:
      case Part::Kind::Single:
      case Part::Kind::Ansi:
        break;
      case Part::Kind::Double:
        if (has_expansion(p.parts)) return true;
        break;
      case Part::Kind::ArrayValue:
        for (const Word& w : p.words) {
          if (has_expansion(w.parts)) return true;
        }
        break;
      default:
        return true;
    }
  }
  return false;
}

std::optional<AssignmentShape> assignment_shape(std::string_view text) {
  if (text.empty() || !is_name_start(text[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && is_name_char(text[i])) ++i;
  AssignmentShape shape;
  shape.name = text.substr(0, i);
  // Brackets are matched by depth, so "a[b[1]]=x" gives the subscript "b[1]" and a value_offset of
  // 8. An unclosed subscript means the word is not an assignment.
  if (i < text.size() && text[i] == '[') {
    int depth = 0;
    std::size_t j = i;
    for (; j < text.size(); ++j) {
      if (text[j] == '[') ++depth;
      if (text[j] == ']' && --depth == 0) break;
    }
    if (j >= text.size()) return std::nullopt;
    shape.subscript = text.substr(i + 1, j - i - 1);
    i = j + 1;
  }
  // Allows the `+=` form: in "x+=1" the value starts at offset 3.
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  shape.value_offset = i + 1;
  return shape;
}

}  // namespace kelo::shell
