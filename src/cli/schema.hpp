// `kelo schema`: the draft-07 JSON Schema of each kind of configuration file.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/dispatcher.hpp"
#include "platform/json/value.hpp"

namespace kelo::cli {

// The finished document of one kind ("project", "agent", "pipeline", "tool").
std::expected<json::Value, std::string> schema_command(const std::string& kind);

CommandResult schema_arm(const std::optional<std::string>& kind, bool all);

}  // namespace kelo::cli
