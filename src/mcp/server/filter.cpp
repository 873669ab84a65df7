/*
 * Compiles shell-style globs into anchored regular expressions and uses them to decide which
 * pipeline names are exposed. `compile_glob` rewrites `*` and `?`, escapes regex syntax and
 * anchors both ends; `build_pipeline_filter` compiles a list and stops at the first failure;
 * `passes` applies include, then exclude.
 */
#include "mcp/server/filter.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

namespace kelo::mcp_server {

// For example, "a*.b?" becomes "^a.*\.b.$".
std::expected<regex::Regex, std::string> compile_glob(std::string_view glob) {
  std::string pattern = "^";
  for (char c : glob) {
    switch (c) {
      case '*': pattern += ".*"; break;
      case '?': pattern += "."; break;
      case '$': case '(': case ')': case '+': case '.': case '[':
      case '\\': case ']': case '^': case '{': case '|': case '}':
        pattern.push_back('\\');
        pattern.push_back(c);
        break;
      default: pattern.push_back(c);  // bytes of a multi-byte character pass through whole
    }
  }
  // Anchoring at both ends makes a glob match the whole name, never a part of it.
  pattern += "$";
  auto re = regex::Regex::compile(pattern);
  if (!re) {
    // The wrapper keeps no reason; the engine is asked again for its own description.
    RE2::Options quiet;
    quiet.set_log_errors(false);
    RE2 probe(pattern, quiet);
    return std::unexpected(fmt::format("invalid pattern `{}`: {}", glob, probe.error()));
  }
  return std::move(*re);
}

std::expected<std::vector<regex::Regex>, std::string> build_pipeline_filter(std::span<const std::string> globs) {
  std::vector<regex::Regex> out;
  out.reserve(globs.size());
  for (const auto& g : globs) {
    auto m = compile_glob(g);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

bool PipelineExposeFilter::passes(std::string_view name) const {
  if (!include.empty()) {
    bool any = false;
    for (const auto& m : include) {
      if (m.is_match(name)) {
        any = true;
        break;
      }
    }
    // A name that matches no include is rejected before the excludes are checked; any exclude
    // match rejects even an included name.
    if (!any) return false;
  }
  for (const auto& m : exclude) {
    if (m.is_match(name)) return false;
  }
  return true;
}

}  // namespace kelo::mcp_server
