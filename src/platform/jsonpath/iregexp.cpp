/*
 * Translates an I-Regexp pattern into RE2 syntax with a recursive-descent Translator that reads
 * the pattern once, by position, appending to an output string, and yields nullopt on any
 * construct outside the grammar. regexp handles alternation, branch a sequence of pieces, piece an
 * atom with an optional quantifier, and atom groups, dot, classes, escapes and literals. Groups
 * become non-capturing, and every literal other than an ASCII letter or digit is written as a
 * \x{…} escape. IRegexp::compile builds two regexes from the result: one anchored for a full
 * match, one bare for a search.
 */
#include "platform/jsonpath/iregexp.hpp"

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace kelo::jsonpath {
namespace {

class Translator {
public:
  explicit Translator(std::string_view p) : p_(p) {}

  std::optional<std::string> run() {
    // Validity is checked first, so the later decoding only sees well-formed text.
    if (!text::is_valid_utf8(p_)) return std::nullopt;
    if (!regexp()) return std::nullopt;
    if (pos_ != p_.size()) return std::nullopt;  // a stray ')'
    return std::move(out_);
  }

private:
  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return at_end() ? '\0' : p_[pos_]; }

  static void literal(std::string& out, char32_t cp) {
    // E.g. '.' becomes \x{2e} and U+00E9 becomes \x{e9}.
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9'))
      out.push_back(static_cast<char>(cp));
    else
      out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(cp));
  }

  bool regexp() {
    if (!branch()) return false;
    // branch stops at '|' or ')', so regexp consumes the bars and leaves ')' for atom or run to
    // judge.
    while (peek() == '|') {
      ++pos_;
      out_.push_back('|');
      if (!branch()) return false;
    }
    return true;
  }

  bool branch() {
    // An empty branch is accepted, e.g. "a|" or "()".
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!piece()) return false;
    }
    return true;
  }

  bool piece() {
    if (!atom()) return false;
    // At most one quantifier follows an atom; a second, as in "a**", reaches atom and is rejected.
    char c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      out_.push_back(c);
    } else if (c == '{') {
      ++pos_;
      std::string lo, hi;
      bool comma = false;
      while (peek() >= '0' && peek() <= '9') lo.push_back(p_[pos_++]);
      // {,n} has no lower bound and fails; {n,} keeps the comma with hi empty and skips the order
      // check.
      if (lo.empty()) return false;
      if (peek() == ',') {
        comma = true;
        ++pos_;
        while (peek() >= '0' && peek() <= '9') hi.push_back(p_[pos_++]);
      }
      if (peek() != '}') return false;
      ++pos_;
      if (!hi.empty()) {
        // Compare as numbers without overflow: strip leading zeros, then by length and digits.
        auto strip = [](std::string s) {
          std::size_t i = 0;
          while (i + 1 < s.size() && s[i] == '0') ++i;
          return s.substr(i);
        };
        std::string a = strip(lo), b = strip(hi);
        // E.g. {10,9} fails on length 2 > 1, while {05,7} compares "5" with "7" and passes.
        if (a.size() > b.size() || (a.size() == b.size() && a > b)) return false;
      }
      out_ += "{" + lo + (comma ? "," : "") + hi + "}";
    }
    return true;
  }

  bool atom() {
    char c = peek();
    if (c == '(') {
      ++pos_;
      out_ += "(?:";
      if (!regexp()) return false;
      if (peek() != ')') return false;
      ++pos_;
      out_.push_back(')');
      return true;
    }
    if (c == '.') {
      ++pos_;
      // Dot matches any character except newline and carriage return, written as an explicit
      // class.
      out_ += "[^\\n\\r]";
      return true;
    }
    if (c == '[') return char_class_expr();
    if (c == '\\') {
      std::string piece;
      char32_t cp;
      int kind = escape(cp, piece);
      if (kind == 0) return false;
      if (kind == 1)
        literal(out_, cp);
      else
        out_ += piece;
      return true;
    }
    // These cannot start an atom, so a quantifier with nothing before it fails here.
    if (c == '*' || c == '+' || c == '?' || c == '{' || c == '}' || c == ']' || c == ')' || c == '|') return false;
    char32_t cp = text::decode_utf8(p_, pos_);
    literal(out_, cp);
    return true;
  }

  // At '\': 1 = a single character (cp), 2 = a category class (piece), 0 = invalid.
  int escape(char32_t& cp, std::string& piece) {
    ++pos_;
    if (at_end()) return 0;
    char c = p_[pos_++];
    switch (c) {
      case '(': case ')': case '*': case '+': case '-': case '.': case '?': case '[': case '\\':
      case ']': case '^': case '{': case '|': case '}':
        // Escaped metacharacters become plain code points, so literal rewrites them as \x{..}.
        cp = static_cast<unsigned char>(c);
        return 1;
      case 'n': cp = '\n'; return 1;
      case 'r': cp = '\r'; return 1;
      case 't': cp = '\t'; return 1;
      case 'p': case 'P': {
        // Only the braced form, e.g. \p{Lu}, is accepted.
        if (peek() != '{') return 0;
        ++pos_;
        std::string prop;
        while (!at_end() && peek() != '}') prop.push_back(p_[pos_++]);
        if (at_end()) return 0;
        ++pos_;
        if (!valid_category(prop)) return 0;
        piece = fmt::format("\\{}{{{}}}", c, prop);
        return 2;
      }
      default: return 0;
    }
  }

  static bool valid_category(std::string_view s) {
    // A category is one letter or a letter plus a listed subcategory letter: L and Lu pass, Lx
    // fails.
    if (s.empty() || s.size() > 2) return false;
    std::string_view subs;
    switch (s[0]) {
      case 'L': subs = "lmotu"; break;
      case 'M': subs = "cen"; break;
      case 'N': subs = "dlo"; break;
      case 'P': subs = "cdefios"; break;
      case 'Z': subs = "lps"; break;
      case 'S': subs = "ckmo"; break;
      case 'C': subs = "cfno"; break;
      default: return false;
    }
    return s.size() == 1 || subs.find(s[1]) != std::string_view::npos;
  }

  // One class character (CCchar): a literal other than '-', '[', '\', ']' or a single-character escape.
  bool cc_char(char32_t& cp, std::string& cat, bool& is_cat) {
    is_cat = false;
    char c = peek();
    if (c == '\\') {
      int kind = escape(cp, cat);
      if (kind == 0) return false;
      is_cat = kind == 2;
      return true;
    }
    // These must be escaped inside a class; the caller handles a literal '-'.
    if (c == '[' || c == ']' || c == '-') return false;
    cp = text::decode_utf8(p_, pos_);
    return true;
  }

  bool char_class_expr() {
    ++pos_;  // '['
    out_.push_back('[');
    if (peek() == '^') {
      ++pos_;
      out_.push_back('^');
    }
    bool first = true;
    for (;;) {
      if (at_end()) return false;
      char c = peek();
      if (c == ']') {
        if (first) return false;  // "[]" and "[^]" are not I-Regexp
        ++pos_;
        out_.push_back(']');
        return true;
      }
      if (c == '-') {
        // '-' is literal only first or last.
        bool last = pos_ + 1 < p_.size() && p_[pos_ + 1] == ']';
        if (!first && !last) return false;
        ++pos_;
        // Written escaped so RE2 never reads it as a range.
        out_ += "\\-";
        first = false;
        continue;
      }
      char32_t lo;
      std::string cat;
      bool is_cat;
      if (!cc_char(lo, cat, is_cat)) return false;
      first = false;
      if (is_cat) {
        out_ += cat;
        continue;
      }
      // A dash followed by ']' is no range; the next round takes it as a trailing literal.
      if (peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        char32_t hi;
        std::string cat2;
        bool is_cat2;
        // A range end may not be a category, and a reversed range such as [z-a] fails.
        if (!cc_char(hi, cat2, is_cat2) || is_cat2 || hi < lo) return false;
        literal(out_, lo);
        out_.push_back('-');
        literal(out_, hi);
      } else {
        literal(out_, lo);
      }
    }
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> iregexp_to_re2(std::string_view pattern) { return Translator(pattern).run(); }

std::optional<IRegexp> IRegexp::compile(std::string_view pattern) {
  auto re2 = iregexp_to_re2(pattern);
  if (!re2) return std::nullopt;
  // The group keeps an alternation inside the anchors: a|b becomes \A(?:a|b)\z.
  auto full = regex::Regex::compile("\\A(?:" + *re2 + ")\\z");
  auto partial = regex::Regex::compile(*re2);
  // Both forms must compile, or nothing is returned.
  if (!full || !partial) return std::nullopt;
  return IRegexp(std::move(*full), std::move(*partial));
}

}  // namespace kelo::jsonpath
