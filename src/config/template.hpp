// Placeholder interpolation of configuration text: `${NAME}` replaced before decoding.
//
// Matches of "\$\{([^}]+)\}" are found leftmost-first over the whole text; the name between the
// braces is trimmed of Unicode white space. Placeholders on a comment line (its first non-blank
// character before the placeholder is "#") are left alone. Replacement values are inserted
// verbatim and never searched again; the error names the first unresolved placeholder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"

namespace kelo::config {

using Variables = std::map<std::string, std::string>;

struct PlaceholderMatch {
  std::size_t start = 0;  // byte offset of "$"
  std::size_t end = 0;    // one past "}"
  std::string_view raw;   // between the braces, untrimmed
};

std::vector<PlaceholderMatch> find_placeholders(std::string_view text);

// True when the part of the position's line before the position, with leading white space
// removed, begins with "#". Only line feeds end lines.
bool is_comment_line(std::string_view text, std::size_t position);

// The full form: `env.` names from the environment; `project.` and plain names from the variables
// map; `inputs.`, `args.` and `steps.` names stay for run time. `env_spans`, when given, receives
// where the values taken from the environment stand in the result, so that error texts can keep
// them (secrets, often) out.
std::expected<std::string, ConfigError> interpolate_template(std::string_view text, const Variables& variables,
                                                             const std::filesystem::path& file,
                                                             std::vector<TextSpan>* env_spans = nullptr);

// Only `${env.NAME}` is replaced; every other placeholder stays as written (for `project.yml`).
// `env_names`, when given, receives each NAME replaced, once, in the order of first use.
std::expected<std::string, ConfigError> interpolate_env_only(std::string_view text, const std::filesystem::path& file,
                                                             std::vector<TextSpan>* env_spans = nullptr,
                                                             std::vector<std::string>* env_names = nullptr);

}  // namespace kelo::config
