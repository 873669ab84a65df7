// I-Regexp (RFC 9485): the interoperable regular expression subset used by JSONPath's `match` and
// `search` functions.
//
//   auto re = IRegexp::compile("[a-z]+\\d?");   // nothing: \d is not I-Regexp
//   auto re = IRegexp::compile("a.c");          // '.' matches any character but LF and CR
//   re->full_match("abc");  re->search("xxabcxx");
//
// A pattern is first checked against the I-Regexp grammar, then translated into an equivalent RE2
// pattern (so matching runs in linear time). Patterns that are not I-Regexp, or that RE2 cannot
// compile (for example repetition counts above 1000), give nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/regex/regex.hpp"

namespace kelo::jsonpath {

// The RE2 form of an I-Regexp pattern, unanchored; nothing when `pattern` is not I-Regexp.
std::optional<std::string> iregexp_to_re2(std::string_view pattern);

class IRegexp {
public:
  static std::optional<IRegexp> compile(std::string_view pattern);
  // The whole text matches.
  bool full_match(std::string_view text) const { return full_.is_match(text); }
  // Some substring matches.
  bool search(std::string_view text) const { return partial_.is_match(text); }

private:
  IRegexp(regex::Regex full, regex::Regex partial) : full_(std::move(full)), partial_(std::move(partial)) {}
  regex::Regex full_;
  regex::Regex partial_;
};

}  // namespace kelo::jsonpath
