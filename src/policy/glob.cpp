/*
 * Turns a shell-policy glob into an anchored, case-insensitive regular expression and compiles it.
 */
#include "policy/glob.hpp"

namespace kelo::policy {

std::string glob_to_regex_text(std::string_view glob) {
  std::string out = "(?i)^";
  // Each glob character becomes at most two characters, plus the closing `$`.
  out.reserve(out.size() + glob.size() * 2 + 1);
  for (const char c : glob) {
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '?':
        out += '.';
        break;
      // Regular-expression metacharacters are escaped so they match literally: `a.b*` becomes
      // `(?i)^a\.b.*$`.
      case '$': case '(': case ')': case '+': case '.': case '[':
      case '\\': case ']': case '^': case '{': case '|': case '}':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '$';
  return out;
}

std::optional<regex::Regex> glob_to_regex(std::string_view glob) {
  return regex::Regex::compile(glob_to_regex_text(glob));
}

}  // namespace kelo::policy
