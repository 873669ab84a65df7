#pragma once
// Linear-time regular expressions over RE2.
//
// A `Regex` is an immutable compiled pattern, cheap to copy (shared) and safe to use from any
// number of threads at once. Patterns use RE2 syntax (flags such as `(?i)` or `(?s)` go inside the
// pattern); texts and patterns are UTF-8. Without `(?m)`, `^` and `$` anchor the whole text; without
// `(?s)`, `.` matches any character except a line feed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kelo::regex {

class Regex {
 public:
  // Compiles `pattern`; nothing when it does not compile (too large, bad syntax). Prints nothing.
  static std::optional<Regex> compile(std::string_view pattern);

  // True when the pattern matches somewhere in `text` (use `^…$` in the pattern for a whole match).
  bool is_match(std::string_view text) const;

  // The first (leftmost) match: element 0 is the whole match, element i the capture group i;
  // a group that took no part in the match is nothing. Views point into `text`.
  std::optional<std::vector<std::optional<std::string_view>>> find(std::string_view text) const;

  // The pattern text as it was compiled.
  const std::string& pattern() const { return pattern_; }

 private:
  Regex(std::shared_ptr<const re2::RE2> re, std::string pattern)
      : re_(std::move(re)), pattern_(std::move(pattern)) {}
  std::shared_ptr<const re2::RE2> re_;
  std::string pattern_;
};

}  // namespace kelo::regex
