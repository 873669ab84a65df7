// The pipeline expose filter of `kelo mcp serve`: the --include and --exclude globs compiled into
// anchored matchers. In a glob `*` matches any run of characters (none included) and `?` exactly
// one character; neither matches a line feed; every other character matches itself,
// case-sensitively.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.hpp"

namespace kelo::mcp_server {

// One matcher, or "invalid pattern `{glob}`: {reason}".
std::expected<regex::Regex, std::string> compile_glob(std::string_view glob);

// The matchers of `globs` in order, or the failure of the first glob that does not compile.
std::expected<std::vector<regex::Regex>, std::string> build_pipeline_filter(std::span<const std::string> globs);

struct PipelineExposeFilter {
  std::vector<regex::Regex> include;
  std::vector<regex::Regex> exclude;

  // True when `include` is empty or one of its matchers matches the whole name, and no `exclude`
  // matcher matches it.
  bool passes(std::string_view name) const;
};

}  // namespace kelo::mcp_server
