// `kelo verify`: checks the hash chain of the project's event log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/dispatcher.hpp"

namespace kelo::cli {

CommandResult verify_command(const std::optional<std::string>& stream, const std::filesystem::path& project_dir);

}  // namespace kelo::cli
