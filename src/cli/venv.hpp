// Re-running a pipeline command inside the project's own virtual environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"

namespace kelo::cli {

// The venv's own `kelo` program under a project directory.
std::filesystem::path venv_executable(const std::filesystem::path& project_dir);

// The program to hop to, or nothing when the command runs in this process.
std::optional<std::filesystem::path> venv_hop_target(const Cli& cli);

// Runs `exe` with `args` (the command line without the program name), waits, and ends the process
// with the child's exit code. Never returns.
[[noreturn]] void reexec_into_venv(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace kelo::cli
