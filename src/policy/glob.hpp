#pragma once
// Shell-policy globs: `*` is any run of characters, `?` any one character (neither crosses a line
// feed), everything else stands for itself; a rule matches a whole segment, ignoring letter case.
#include <optional>
#include <string>
#include <string_view>

#include "platform/regex/regex.hpp"

namespace kelo::policy {

// The regular-expression text built from a glob: "(?i)^" + translated pattern + "$".
std::string glob_to_regex_text(std::string_view glob);

// The compiled case-insensitive matcher of a glob, or nothing when the expression does not compile.
std::optional<regex::Regex> glob_to_regex(std::string_view glob);

}  // namespace kelo::policy
