// `kelo run`: runs one pipeline of the project in the foreground and prints a summary.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/dispatcher.hpp"
#include "config/loader.hpp"

namespace kelo::cli {

CommandResult run_pipeline_command(const std::string& pipeline, const std::vector<std::string>& inputs,
                                   const std::optional<std::string>& approval,
                                   const std::optional<std::string>& callback_url,
                                   const std::filesystem::path& project_dir);

// The names of the Python tools the bindings discover, for validating a project before its runtime.
config::PythonToolDiscovery python_tool_names();

// KEY=VALUE words split at their first "="; the last occurrence of a key wins.
std::expected<std::map<std::string, std::string>, std::string> parse_inputs(const std::vector<std::string>& words);

}  // namespace kelo::cli
