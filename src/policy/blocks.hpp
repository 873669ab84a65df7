#pragma once
// Built-in command blocks: fixed detectors for segments that destroy the machine or escape a
// container. No configuration can allow such a segment. They are plain text tests on one segment
// and know a command only by its first word.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::policy {

// One segment read as a simple command (words split at Unicode white space; quotes have no meaning).
struct ParsedCommand {
  std::string name;               // first word, ASCII-lowercased; empty without words
  std::vector<std::string> args;  // the other non-option words, ASCII-lowercased
  std::set<char32_t> flags;       // option characters met (short options lowered; `R` from --recursive of chmod/chown)
};

ParsedCommand parse_command(std::string_view segment);

// True when some argument is exactly "/" or "/*".
bool has_root_target(const std::vector<std::string>& args);

// Host paths named by -v/--volume and --mount options of a lowercased segment, in the order found.
std::vector<std::string> docker_host_sources(std::string_view lowered);

// True for the root or a protected host directory (or a path below one), after trimming white
// space and surrounding quote characters.
bool is_sensitive_host_path(std::string_view path);

// The "Blocked: ..." text of the first detector that fires on a trimmed segment, or nothing.
std::optional<std::string> hard_block_reason(std::string_view segment);

}  // namespace kelo::policy
