// `kelo fetch`: syncs the project's `.venv` from `pyproject.toml` by running `uv sync`.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/dispatcher.hpp"

namespace kelo::cli {

CommandResult fetch_command(const std::filesystem::path& project_dir);

// The first regular file named uv, uv.exe, uv.cmd or uv.bat along PATH (all names per directory).
std::optional<std::filesystem::path> find_uv();

}  // namespace kelo::cli
