// `kelo pipelines`: lists the pipeline files of a project, each loaded on its own.
#pragma once

#include <filesystem>

#include "cli/dispatcher.hpp"

namespace kelo::cli {

CommandResult pipelines_command(const std::filesystem::path& project_dir);

}  // namespace kelo::cli
